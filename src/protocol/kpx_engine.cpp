#include "protocol/kpx_engine.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "memory/native_file.h"
#include "serial/port_enumeration.h"
#include "texts/kept_texts.h"

namespace kpx {
namespace {

// Replies with data are built in a buffer of one default block: the largest read answer.
constexpr std::uint8_t kMaxReadLength = KPX_DEFAULT_BLOCK;
constexpr std::uint32_t kHeadLength = 5;  // sync, code, L
// Silence after which an unfinished frame is given up. A whole frame of 261 bytes takes 23 ms at
// 115,200 baud, and a USB adapter's latency timer splits one by 16 ms at most by default.
constexpr auto kFrameGap = std::chrono::milliseconds(100);

// Byte `index` of the request's data, or 0 where the frame carries fewer bytes: nothing is ever
// read beyond the frame.
std::uint8_t PayloadByte(const std::uint8_t* payload, std::uint8_t length, std::uint8_t index) {
  return index < length ? payload[index] : 0;
}

}  // namespace

CKpxEngine::CKpxEngine(const std::filesystem::path& imageFolder, LogSink& sink,
                       std::unique_ptr<serial::PortBackend> portBackend)
    : CSerialPort(std::move(portBackend)), logSink(sink) {
  if (!memory.Open(imageFolder)) {
    throw MemoryUnavailable(memory.LastError() + "\n" + KPX_IMAGES_REQUIRED_TEXT);
  }
}

// The reader executes frames on the memory and the receive buffer: it must have ended before
// they go, whether or not the port counts as open.
CKpxEngine::~CKpxEngine() { StopServing(); }

void CKpxEngine::StopServing() {
  std::scoped_lock control(portControl);
  CloseSteps();
  portOpen = false;
}

void CKpxEngine::CloseSteps() {
  StopReader();
  CloseDevice();
}

void CKpxEngine::OpenNamedPort(const std::string& name) {
  std::scoped_lock control(portControl);
  ClosePort();
  if (imagesLost.load(std::memory_order_acquire)) {
    PostLog(LOG_FAULT, "%s", LostImage().c_str());
    return;
  }
  portName = name;
  baudRate = 115'200;
  parity = 0;
  byteSize = 8;
  stopBits = 0;
  eventMask = serial::kServedEventMask;
  CalcTimeouts();
  bufferSize = 1'024;
  if (OpenPort()) {
    const auto timer = serial::DescribePort(name).latencyTimerMs;
    if (timer && *timer > serial::kSlowLatencyTimerMs) {
      PostLog(LOG_FAULT, "%s", serial::SlowLatencyTimerText(name, *timer).c_str());
    }
  }
  portOpen = true;
}

void CKpxEngine::ClosePort() {
  std::scoped_lock control(portControl);
  if (portOpen) CloseSteps();
  portOpen = false;
}

bool CKpxEngine::CheckImages() {
  std::string fault;
  if (!imagesLost.load(std::memory_order_acquire) && !memory.Intact(fault)) LoseImages(fault);
  if (!imagesLost.load(std::memory_order_acquire)) return true;
  ClosePort();
  return false;
}

std::string CKpxEngine::LostImage() const {
  std::scoped_lock guard(lostLock);
  return lostImage;
}

void CKpxEngine::LoseImages(const std::string& fault) {
  {
    std::scoped_lock guard(lostLock);
    if (imagesLost.load(std::memory_order_relaxed)) return;
    lostImage = fault + ". Обслуживание линии остановлено.";
    imagesLost.store(true, std::memory_order_release);
  }
  PostLog(LOG_FAULT, "%s", LostImage().c_str());
}

void CKpxEngine::OnPortOpened() {
  std::scoped_lock guard(receiveBuffer.Lock());
  receiveBuffer.Consume(receiveBuffer.Count());
}

void CKpxEngine::OnPortError(const char* format, ...) {
  std::array<char, 512> text;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  {
    // On the reader thread the owner may hold the control lock: either to wait for this very
    // reader, having asked it to stop (then the owner closes), or for the short rest of an open
    // (then the lock comes free). Waiting for the lock outright could deadlock in the first case.
    std::unique_lock control(portControl, std::defer_lock);
    while (!control.try_lock() && !StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (control.owns_lock()) {
      if (portOpen) CloseSteps();
      portOpen = false;
    }
  }
  PostLog(LOG_FAULT, "%s", text.data());
}

void CKpxEngine::OnBlocksDropped(std::uint32_t blocks) {
  PostLog(LOG_FAULT, "Очередь передачи переполнена: ответов отброшено: %u", blocks);
}

void CKpxEngine::OnReceive(const std::uint8_t* data, std::uint32_t count) {
  std::scoped_lock guard(receiveBuffer.Lock());
  const auto now = std::chrono::steady_clock::now();
  if (receiveBuffer.Count() > 0 && now - lastReceived > kFrameGap) DropUnfinishedFrame("после паузы на линии");
  lastReceived = now;
  while (count > 0) {
    // After a scan at most one incomplete frame stays buffered, so every round takes bytes.
    const std::uint32_t taken = receiveBuffer.Append(data, count);
    data += taken;
    count -= taken;
    ScanFrames();
  }
}

void CKpxEngine::OnPeerChanged() {
  std::scoped_lock guard(receiveBuffer.Lock());
  if (receiveBuffer.Count() > 0) DropUnfinishedFrame("программа на другом конце линии сменилась");
}

void CKpxEngine::DropUnfinishedFrame(const char* why) {
  const std::uint32_t count = receiveBuffer.Count();
  PostLog(
      LOG_FAULT, "Незавершённый кадр отброшен (%s), байт: %u %s", why, count,
      FormatHexBytes(receiveBuffer.Bytes(), static_cast<std::uint8_t>(std::min<std::uint32_t>(count, 255))).c_str());
  receiveBuffer.Consume(count);
}

void CKpxEngine::ScanFrames() {
  for (;;) {
    const FrameCut cut = CutFrame(receiveBuffer.Bytes(), receiveBuffer.Count());
    switch (cut.kind) {
      case FrameCut::Incomplete: return;
      case FrameCut::Noise: break;
      case FrameCut::Valid:
        if (imagesLost.load(std::memory_order_relaxed)) break;
        if (faults) [[unlikely]] {
          ProcessWithFaults(receiveBuffer.Bytes());
        } else {
          ProcessFrame(receiveBuffer.Bytes());
        }
        break;
      case FrameCut::BadChecksum: PostLog(LOG_FAULT, "%s", text::kBadChecksum); break;
    }
    receiveBuffer.Consume(cut.length);
  }
}

void CKpxEngine::SendFrame(std::uint8_t length, std::uint8_t status, const std::uint8_t* data) {
  // An access to an image cut short underneath read or stored zeros of the process's own: a reply
  // would pass them off as the device's memory, or acknowledge a store that never reached a file.
  if (native::ViewFaults() != 0) {
    std::string fault;
    if (!memory.Intact(fault)) {
      LoseImages(fault);
      return;
    }
  }
  std::array<std::uint8_t, KPX_MAX_FRAME> frame;
  const std::uint32_t count = BuildFrame(status, data, length, frame.data());
  // Every reply is sent while its request is served: one that faults hit goes through them.
  if (faults && faults->Hit()) [[unlikely]] {
    std::chrono::milliseconds hold{};
    const auto line = faults->Damage(frame.data(), count, hold);
    if (!line.empty()) SendBlock(line.data(), static_cast<std::uint32_t>(line.size()), hold);
    return;
  }
  SendBlock(frame.data(), count);
}

void CKpxEngine::PostLog(LogLevel level, const char* format, ...) {
  std::array<char, 256> buffer;
  va_list args;
  va_start(args, format);
  va_list retry;
  va_copy(retry, args);
  const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  std::string text;
  if (needed > 0 && static_cast<std::size_t>(needed) < buffer.size()) {
    text.assign(buffer.data(), static_cast<std::size_t>(needed));
  } else if (needed > 0) {
    text.resize(static_cast<std::size_t>(needed));
    std::vsnprintf(text.data(), text.size() + 1, format, retry);
  }
  va_end(retry);
  logSink.Post(level, std::move(text));
}

void CKpxEngine::ReplyOutcome(bool succeeded) {
  if (succeeded) {
    SendFrame(0, KPX_REPLY_OK, nullptr);
    PostLog(LOG_OK, "OK");
  } else {
    SendFrame(0, KPX_REPLY_ERROR, nullptr);
    PostLog(LOG_ERROR, "ERROR");
  }
}

void CKpxEngine::ReadAndReply(std::uint8_t requested, bool repeat) {
  // More than one reply buffer cannot be answered; refusing moves no cursor.
  if (requested > kMaxReadLength) {
    ReplyOutcome(false);
    return;
  }
  const std::uint8_t length = requested == 0 ? kMaxReadLength : requested;
  // Zeroed, so that the bytes after a wrap at the end of the area are 0x00, not stale data.
  std::array<std::uint8_t, kMaxReadLength> reply{};
  MemoryArea& area = memory.Current();
  if (repeat) area.RewindRead();
  if (!area.ReadBlock(reply.data(), length)) {
    ReplyOutcome(false);
    return;
  }
  SendFrame(length, KPX_REPLY_DATA, reply.data());
  PostLog(LOG_OK, "OK+DATA L=%d D=%s", length, FormatHexBytes(reply.data(), length).c_str());
}

void CKpxEngine::WriteAndReply(std::uint8_t length, const std::uint8_t* payload, bool repeat) {
  MemoryArea& area = memory.Current();
  if (repeat) area.RewindWrite();
  ReplyOutcome(area.WriteBlock(length, payload));
}

void CKpxEngine::ProcessFrame(const std::uint8_t* frame) {
  if (PostCommand(frame)) Execute(frame);
}

void CKpxEngine::ProcessWithFaults(const std::uint8_t* frame) {
  faults->Begin(frame[3]);
  if (!faults->Hit()) {
    ProcessFrame(frame);
    return;
  }
  const bool known = PostCommand(frame);
  if (faults->RequestRefused()) {
    SendFrame(0, KPX_REPLY_ERROR, nullptr);
  } else if (known && !faults->RequestLost()) {
    Execute(frame);
  }
  if (!faults->Said().empty()) PostLog(LOG_FAULT, "Помеха: %s", faults->Said().c_str());
}

bool CKpxEngine::PostCommand(const std::uint8_t* frame) {
  const std::uint8_t code = frame[3];
  const std::uint8_t length = frame[4];
  const std::uint8_t* payload = frame + kHeadLength;
  switch (code) {
    case KPX_CMD_JSTART: PostLog(LOG_COMMAND, "KPX_CMD_JSTART"); return true;
    case KPX_CMD_RDBLOCK: PostLog(LOG_COMMAND, "KPX_CMD_RDBLOCK L=%d", length); return true;
    case KPX_CMD_RDREPEAT: PostLog(LOG_COMMAND, "KPX_CMD_RDREPEAT L=%d", length); return true;
    case KPX_CMD_WRBLOCK:
      PostLog(LOG_COMMAND, "KPX_CMD_WRBLOCK L=%d D=%s", length, FormatHexBytes(payload, length).c_str());
      return true;
    case KPX_CMD_WRREPEAT:
      PostLog(LOG_COMMAND, "KPX_CMD_WRREPEAT L=%d D=%s", length, FormatHexBytes(payload, length).c_str());
      return true;
    case KPX_CMD_FINISHWR: PostLog(LOG_COMMAND, "KPX_CMD_FINISHWR"); return true;
    case KPX_CMD_COLDSTART: PostLog(LOG_COMMAND, "KPX_CMD_COLDSTART"); return true;
    case KPX_CMD_RD_RTC: PostLog(LOG_COMMAND, "KPX_CMD_RD_RTC"); return true;
    case KPX_CMD_GETVERSION: PostLog(LOG_COMMAND, "KPX_CMD_GETVERSION"); return true;
    case KPX_CMD_FSTART: PostLog(LOG_COMMAND, "KPX_CMD_FSTART"); return true;
    case KPX_CMD_ERASE: PostLog(LOG_COMMAND, "KPX_CMD_ERASE"); return true;
    case KPX_CMD_USTART: PostLog(LOG_COMMAND, "KPX_CMD_USTART"); return true;
    case KPX_CMD_PING: PostLog(LOG_COMMAND, "KPX_CMD_PING"); return true;
    default: PostLog(LOG_FAULT, text::kUnknownCommand, code); return false;
  }
}

void CKpxEngine::Execute(const std::uint8_t* frame) {
  const std::uint8_t code = frame[3];
  const std::uint8_t length = frame[4];
  const std::uint8_t* payload = frame + kHeadLength;

  switch (code) {
    case KPX_CMD_JSTART:
      memory.StartJ();
      ReplyOutcome(true);
      break;
    case KPX_CMD_RDBLOCK: ReadAndReply(length, false); break;
    case KPX_CMD_RDREPEAT: ReadAndReply(length, true); break;
    case KPX_CMD_WRBLOCK: WriteAndReply(length, payload, false); break;
    case KPX_CMD_WRREPEAT: WriteAndReply(length, payload, true); break;
    case KPX_CMD_FINISHWR: {
      // Once a journal is acknowledged the controller may let go of it: never when the image that
      // holds it is no longer the file on the disk.
      std::string fault;
      if (!memory.Intact(fault)) {
        LoseImages(fault);
        ReplyOutcome(false);
        break;
      }
      ReplyOutcome(memory.FinishWrite());
      break;
    }
    case KPX_CMD_COLDSTART:
      // Acknowledged in the log only: the controller expects no reply.
      PostLog(LOG_OK, "OK");
      break;
    case KPX_CMD_RD_RTC: {
      const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
      const std::array<std::uint8_t, 4> clock{
          static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(seconds >> 8),
          static_cast<std::uint8_t>(seconds >> 16), static_cast<std::uint8_t>(seconds >> 24)};
      SendFrame(clock.size(), KPX_REPLY_DATA, clock.data());
      PostLog(LOG_OK, "OK+DATA D=%s", FormatHexBytes(clock.data(), clock.size()).c_str());
      break;
    }
    case KPX_CMD_GETVERSION: {
      const std::uint8_t* firmware = memory.AreaF().data;
      const std::array<std::uint8_t, 4> version{firmware[0], firmware[1], firmware[2], KPX_VERSION_TAIL};
      SendFrame(version.size(), KPX_REPLY_DATA, version.data());
      PostLog(LOG_OK, "OK+DATA D=%s", FormatHexBytes(version.data(), version.size()).c_str());
      break;
    }
    case KPX_CMD_FSTART:
      memory.StartF();
      ReplyOutcome(true);
      break;
    case KPX_CMD_ERASE: ReplyOutcome(memory.EraseJ()); break;
    case KPX_CMD_USTART:
      memory.StartU(PayloadByte(payload, length, 0));
      ReplyOutcome(true);
      break;
    case KPX_CMD_PING: {
      const std::array<std::uint8_t, 4> echo{static_cast<std::uint8_t>(~PayloadByte(payload, length, 0)),
                                             static_cast<std::uint8_t>(~PayloadByte(payload, length, 1)), 0, 0};
      SendFrame(echo.size(), KPX_REPLY_PING, echo.data());
      PostLog(LOG_OK, "OK");
      break;
    }
    default: break;
  }
}

void CKpxEngine::SimulateLine(const FaultOptions& lineFaults, bool pace) {
  std::scoped_lock guard(receiveBuffer.Lock());
  faults = lineFaults.rules.empty() ? nullptr : std::make_unique<FaultPlan>(lineFaults.rules, lineFaults.seed);
  simulation = DescribeLine(lineFaults, pace);
  paceOutput = pace;
}

void CKpxEngine::LogSimulation() {
  if (!simulation.empty()) PostLog(faults ? LOG_FAULT : LOG_OK, "%s", simulation.c_str());
}

ImageOutcome CKpxEngine::LoadFirmwareFile(const std::filesystem::path& chosen) {
  const FirmwareFile file = ReadFirmwareFile(chosen);
  if (!file.bytes.empty()) {
    WithMemory([&](MemoryStore& store) { StoreFirmware(store, file.bytes); });
  }
  return file.outcome;
}

ImageOutcome CKpxEngine::LoadJournalFile(const std::filesystem::path& chosen) {
  const JournalFile file = ReadJournalFile(chosen);
  if (file.outcome.status == ImageStatus::Done) {
    WithMemory([&](MemoryStore& store) { StoreJournal(store, file.slotImage); });
  }
  return file.outcome;
}

void CKpxEngine::EraseMemory() {
  WithMemory([](MemoryStore& store) { store.EraseJ(); });
}

}  // namespace kpx
