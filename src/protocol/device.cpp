#include "protocol/device.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "memory/native_file.h"
#include "texts/kept_texts.h"

namespace kpx {
namespace {

// Replies with data are built in a buffer of one default block: the largest read answer.
constexpr std::uint8_t kMaxReadLength = KPX_DEFAULT_BLOCK;
// Silence after which an unfinished frame is given up. A whole frame of 261 bytes takes 23 ms at
// 115,200 baud, and a USB adapter's latency timer splits one by 16 ms at most by default.
constexpr auto kFrameGap = std::chrono::milliseconds(100);
// Silence after which a controller's transfer that has not come to rest is taken for given up: a
// controller asks again after a lost reply within its reply time-out, far shorter than this.
constexpr auto kTransferStall = std::chrono::seconds(5);

bool IsBlockRequest(std::uint8_t code) {
  return code == KPX_CMD_RDBLOCK || code == KPX_CMD_RDREPEAT || code == KPX_CMD_WRBLOCK || code == KPX_CMD_WRREPEAT ||
         code == KPX_CMD_FINISHWR;
}

bool IsReadRequest(std::uint8_t code) { return code == KPX_CMD_RDBLOCK || code == KPX_CMD_RDREPEAT; }

std::string AreaName(AreaId area) {
  switch (area) {
    case AreaId::F: return "F";
    case AreaId::U: return "U";
    case AreaId::J: break;
  }
  return "J";
}

// The device's own reply, kept off the line while a recorded one goes instead.
class WithheldReply : public ReplySink {
 public:
  void Reply(const std::uint8_t* bytes, std::uint32_t count, std::chrono::milliseconds) override {
    frame.assign(bytes, bytes + count);
  }
  std::vector<std::uint8_t> frame;
};

// A recorded reply as the log shows the device's: its status, length and data, where it is a frame.
std::string RecordedReplyText(std::span<const std::uint8_t> reply) {
  if (reply.empty()) return "нет ответа";
  if (reply.size() < KPX_FRAME_OVERHEAD || reply.size() != reply[KPX_LENGTH_OFFSET] + KPX_FRAME_OVERHEAD) {
    return "обрывок кадра, байт: " + std::to_string(reply.size());
  }
  const FrameView frame{reply.data()};
  return "код " + std::to_string(frame.Code()) + " L=" + std::to_string(frame.Length()) +
         " D=" + FormatHexBytes(frame.Data(), frame.Length());
}

}  // namespace

Device::Device(const std::filesystem::path& imageFolder, LogSink& log, ReplySink& replies)
    : logSink(log), replySink(&replies), secondsNow([] { return static_cast<std::int64_t>(std::time(nullptr)); }) {
  if (!memory.Open(imageFolder)) {
    throw MemoryUnavailable(memory.LastError() + "\n" + KPX_IMAGES_REQUIRED_TEXT);
  }
}

bool Device::CheckImages() {
  std::string fault;
  if (!ImagesLost() && !memory.Intact(fault)) LoseImages(fault);
  return !ImagesLost();
}

std::string Device::LostImage() const {
  std::scoped_lock guard(lostLock);
  return lostImage;
}

void Device::LoseImages(const std::string& fault) {
  {
    std::scoped_lock guard(lostLock);
    if (imagesLost.load(std::memory_order_relaxed)) return;
    lostImage = fault + ". Обслуживание линии остановлено.";
    imagesLost.store(true, std::memory_order_release);
  }
  PostLog(LOG_FAULT, "%s", LostImage().c_str());
}

void Device::OnLineOpened() {
  std::scoped_lock guard(receiveBuffer.Lock());
  receiveBuffer.Consume(receiveBuffer.Count());
}

void Device::OnReceive(const std::uint8_t* data, std::uint32_t count, Clock::time_point when) {
  std::scoped_lock guard(receiveBuffer.Lock());
  if (receiveBuffer.Count() > 0 && when - lastReceived > kFrameGap) DropUnfinishedFrame("после паузы на линии");
  lastReceived = when;
  while (count > 0) {
    // After a scan at most one incomplete frame stays buffered, so every round takes bytes.
    const std::uint32_t taken = receiveBuffer.Append(data, count);
    data += taken;
    count -= taken;
    ScanFrames();
  }
}

void Device::OnPeerChanged() {
  std::scoped_lock guard(receiveBuffer.Lock());
  if (receiveBuffer.Count() > 0) DropUnfinishedFrame("программа на другом конце линии сменилась");
}

void Device::DropUnfinishedFrame(const char* why) {
  // Noise before a frame's beginning, or with none in it (a pty's other end opening or closing
  // leaves some), was never a frame: it goes without a word.
  const std::uint32_t held = receiveBuffer.Count();
  const std::uint32_t start = FrameStartIn(receiveBuffer.Bytes(), held);
  if (const std::uint32_t count = held - start; count > 0) {
    const std::uint8_t* frame = receiveBuffer.Bytes() + start;
    PostLog(LOG_FAULT, "Незавершённый кадр отброшен (%s), байт: %u %s", why, count,
            FormatHexBytes(frame, static_cast<std::uint8_t>(std::min<std::uint32_t>(count, 255))).c_str());
    counters.FramesDropped(1);
  }
  receiveBuffer.Consume(held);
}

void Device::ScanFrames() {
  for (;;) {
    const FrameCut cut = CutFrame(receiveBuffer.Bytes(), receiveBuffer.Count());
    switch (cut.kind) {
      case FrameCut::Incomplete: return;
      case FrameCut::Noise: break;
      case FrameCut::Valid:
        if (ImagesLost()) break;
        if (replay != nullptr) [[unlikely]] {
          if (Replayed(receiveBuffer.Bytes())) break;
        }
        if (faults || observer) [[unlikely]] {
          ProcessWithFaults(receiveBuffer.Bytes());
        } else {
          ProcessFrame(receiveBuffer.Bytes());
        }
        break;
      case FrameCut::BadChecksum:
        PostLog(LOG_FAULT, "%s", text::kBadChecksum);
        counters.FramesDropped(1);
        if (observer) [[unlikely]] observer->OnBadChecksum(lastReceived);
        break;
    }
    receiveBuffer.Consume(cut.length);
  }
}

void Device::SendFrame(std::uint8_t length, std::uint8_t status, const std::uint8_t* data) {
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
  if (servedPlan) [[unlikely]] {
    std::chrono::milliseconds hold{};
    const auto line = servedPlan->Damage(frame.data(), count, hold);
    if (!servedPlan->Applied(FaultRule::Kind::LoseReply)) counters.Reply(status);
    if (!line.empty()) replySink->Reply(line.data(), static_cast<std::uint32_t>(line.size()), hold);
    return;
  }
  counters.Reply(status);
  replySink->Reply(frame.data(), count, {});
}

void Device::PostLog(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PostLogV(logSink, level, format, args);
  va_end(args);
}

void Device::ReplyOutcome(bool succeeded) {
  if (succeeded) {
    SendFrame(0, KPX_REPLY_OK, nullptr);
    PostLog(LOG_OK, "OK");
  } else {
    SendFrame(0, KPX_REPLY_ERROR, nullptr);
    PostLog(LOG_ERROR, "ERROR");
  }
}

void Device::ReadAndReply(std::uint8_t requested, bool repeat) {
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

void Device::WriteAndReply(std::uint8_t length, const std::uint8_t* payload, bool repeat) {
  MemoryArea& area = memory.Current();
  if (repeat) area.RewindWrite();
  if (!area.WriteBlock(length, payload)) {
    ReplyOutcome(false);
    return;
  }
  // The write that completes a U block, or F to its end, is the last the controller is told of.
  const std::uint32_t writePos = area.header->writePos;
  const bool completes = (memory.CurrentId() == AreaId::U && writePos % KPX_UBLOCK_SIZE == 0) ||
                         (memory.CurrentId() == AreaId::F && writePos >= area.size);
  const bool sync = syncMode == SyncMode::EveryWrite || (syncMode == SyncMode::Acknowledged && completes);
  ReplyOutcome(!sync || SyncArea(area));
}

bool Device::SyncArea(MemoryArea& area) {
  std::string fault;
  if (area.Sync(fault)) return true;
  PostLog(LOG_FAULT, "%s", fault.c_str());
  return false;
}

bool Device::FinishDurably() {
  MemoryArea& area = memory.Current();
  if (syncMode == SyncMode::Off) return memory.FinishWrite();
  // The journal's data on the disk before the header that counts it: a power cut in between
  // loses the journal, never counts one that is not there.
  std::string fault;
  if (area.SyncData(fault)) {
    const AreaHeader before = *area.header;
    const bool journalEnd = area.journalEnd;
    memory.FinishWrite();
    if (area.SyncHeader(fault)) return true;
    // Not finished, as the controller is told: its FINISHWR again must not move the ring by two.
    *area.header = before;
    area.journalEnd = journalEnd;
  }
  PostLog(LOG_FAULT, "%s", fault.c_str());
  return false;
}

void Device::ProcessFrame(const std::uint8_t* frame) {
  const FrameView request{frame};
  if (PostCommand(request)) Execute(request);
}

void Device::ProcessWithFaults(const std::uint8_t* frame) {
  const FrameView request{frame};
  FaultPlan* plan = nullptr;
  if (observer) {
    // Before the device's own faults are looked at: the observer may change them.
    if (FaultPlan* observed = observer->OnRequest(Observed(request))) {
      observed->Begin(request.Code());
      if (observed->Hit()) plan = observed;
    }
  }
  // Drawn even when the observer's plan took the request, so that a seed repeats its run alike.
  if (faults) {
    faults->Begin(request.Code());
    if (!plan && faults->Hit()) plan = faults.get();
  }
  if (plan == nullptr) {
    ProcessFrame(frame);
    return;
  }
  servedPlan = plan;
  const bool known = PostCommand(request);
  if (plan->RequestRefused()) {
    SendFrame(0, KPX_REPLY_ERROR, nullptr);
  } else if (known && !plan->RequestLost()) {
    Execute(request);
  }
  servedPlan = nullptr;
  if (!plan->Said().empty()) PostLog(LOG_FAULT, "Помеха: %s", plan->Said().c_str());
  for (std::size_t kind = 0; kind < kFaultKindCount; ++kind) {
    if (plan->Applied(static_cast<FaultRule::Kind>(kind))) counters.Fault(static_cast<FaultRule::Kind>(kind));
  }
}

ObservedRequest Device::Observed(const FrameView& request) {
  ObservedRequest seen;
  seen.code = request.Code();
  seen.area = memory.CurrentId();
  seen.data = request.Data();
  seen.dataLength = request.Length();
  seen.when = lastReceived;
  const AreaHeader& h = *memory.Current().header;
  switch (seen.code) {
    case KPX_CMD_RDBLOCK:
    case KPX_CMD_RDREPEAT:
      seen.offset = seen.code == KPX_CMD_RDBLOCK ? h.readPos : h.readStart;
      seen.length = request.Length() == 0 ? kMaxReadLength : request.Length();
      break;
    case KPX_CMD_WRBLOCK:
    case KPX_CMD_WRREPEAT:
      seen.offset = seen.code == KPX_CMD_WRBLOCK ? h.writePos : h.writeStart;
      seen.length = request.Length();
      break;
    default: break;
  }
  return seen;
}

bool Device::PostCommand(const FrameView& request) {
  const CommandInfo* command = FindCommand(request.Code());
  if (command == nullptr) {
    PostLog(LOG_FAULT, text::kUnknownCommand, request.Code());
    counters.FramesDropped(1);
    return false;
  }
  counters.Request(request.Code());
  // Put together without printf: every request logs this line, and most log nothing else but
  // their outcome.
  std::string line = command->name;
  if (command->logs != CommandLog::Name) {
    line += " L=";
    line += std::to_string(request.Length());
  }
  if (command->logs == CommandLog::LengthAndData) {
    line += " D=";
    line += FormatHexBytes(request.Data(), request.Length());
  }
  logSink.Post(LOG_COMMAND, std::move(line));
  return true;
}

bool Device::TransferGoesOn(const FrameView& request) {
  if (!transfer || !transfer->ended || !IsBlockRequest(request.Code())) return true;
  if (!transfer->refusalTold) {
    transfer->refusalTold = true;
    PostLog(LOG_FAULT, "Память области %s изменена оператором во время обмена: запросы отклоняются до новой команды начала области",
            AreaName(transfer->area).c_str());
  }
  ReplyOutcome(false);
  return false;
}

void Device::NoteTransferStep(std::uint8_t code, std::uint32_t readBefore, std::uint32_t writeBefore) {
  const AreaId area = memory.CurrentId();
  if (code == KPX_CMD_FSTART || code == KPX_CMD_JSTART || code == KPX_CMD_USTART) {
    transfer = Transfer{area, lastReceived};
    return;
  }
  if (!transfer || !IsBlockRequest(code)) return;
  transfer->lastRequest = lastReceived;
  const AreaHeader& h = *memory.Current().header;
  switch (area) {
    case AreaId::F:
      // A reading of the whole area ends at its last byte; one that goes on wraps to the start.
      transfer->passedEnd = transfer->passedEnd || h.readPos < readBefore || h.writePos < writeBefore;
      transfer->resting = transfer->passedEnd || h.readPos >= KPX_AREA_F_SIZE || h.writePos >= KPX_AREA_F_SIZE;
      break;
    case AreaId::J:
      transfer->resting =
          code == KPX_CMD_FINISHWR || (IsReadRequest(code) && h.readPos == JournalStart(h.readJournal));
      break;
    case AreaId::U: transfer->resting = false; break;
  }
}

ImageOutcome Device::AdmitChange(AreaId area, Clock::time_point now) {
  if (!transfer || transfer->ended || transfer->area != area) return {};
  if (!transfer->resting && now - transfer->lastRequest < kTransferStall) {
    return {ImageStatus::TransferUnderWay, {}, AreaName(area)};
  }
  transfer->ended = true;
  return {};
}

void Device::Execute(const FrameView& request) {
  if (!TransferGoesOn(request)) return;
  const AreaHeader& before = *memory.Current().header;
  const std::uint32_t readBefore = before.readPos;
  const std::uint32_t writeBefore = before.writePos;
  ExecuteCommand(request);
  NoteTransferStep(request.Code(), readBefore, writeBefore);
}

void Device::ExecuteCommand(const FrameView& request) {
  switch (request.Code()) {
    case KPX_CMD_JSTART:
      memory.StartJ();
      ReplyOutcome(true);
      break;
    case KPX_CMD_RDBLOCK: ReadAndReply(request.Length(), false); break;
    case KPX_CMD_RDREPEAT: ReadAndReply(request.Length(), true); break;
    case KPX_CMD_WRBLOCK: WriteAndReply(request.Length(), request.Data(), false); break;
    case KPX_CMD_WRREPEAT: WriteAndReply(request.Length(), request.Data(), true); break;
    case KPX_CMD_FINISHWR: {
      // Once a journal is acknowledged the controller may let go of it: never when the image that
      // holds it is no longer the file on the disk.
      std::string fault;
      if (!memory.Intact(fault)) {
        LoseImages(fault);
        ReplyOutcome(false);
        break;
      }
      const bool finished = FinishDurably();
      ReplyOutcome(finished);
      if (finished && observer) [[unlikely]] observer->OnJournalFinished(lastReceived);
      break;
    }
    case KPX_CMD_COLDSTART:
      // Acknowledged in the log only: the controller expects no reply.
      PostLog(LOG_OK, "OK");
      break;
    case KPX_CMD_RD_RTC: {
      // Its low 32 bits: a time past 2106, or before 1970, wraps as the PC's own clock's would.
      const auto seconds = static_cast<std::uint32_t>(secondsNow());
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
      memory.StartU(request.DataByte(0));
      ReplyOutcome(true);
      break;
    case KPX_CMD_PING: {
      const std::array<std::uint8_t, 4> echo{static_cast<std::uint8_t>(~request.DataByte(0)),
                                             static_cast<std::uint8_t>(~request.DataByte(1)), 0, 0};
      SendFrame(echo.size(), KPX_REPLY_PING, echo.data());
      PostLog(LOG_OK, "OK");
      break;
    }
    default: break;
  }
}

void Device::ReplayFrom(ReplyScript* script) {
  std::scoped_lock guard(receiveBuffer.Lock());
  replay = script;
}

bool Device::Replayed(const std::uint8_t* frame) {
  const auto recorded = replay->ReplyTo(FrameView{frame});
  if (!recorded) return false;
  WithheldReply own;
  ReplySink* line = std::exchange(replySink, &own);
  ProcessFrame(frame);
  replySink = line;
  if (!recorded->empty()) replySink->Reply(recorded->data(), static_cast<std::uint32_t>(recorded->size()), {});
  if (!std::ranges::equal(own.frame, *recorded)) {
    PostLog(LOG_OK, "Ответ из захвата вместо ответа устройства: %s", RecordedReplyText(*recorded).c_str());
  }
  return true;
}

void Device::SetClock(std::function<std::int64_t()> secondsSince1970) {
  std::scoped_lock guard(receiveBuffer.Lock());
  secondsNow = std::move(secondsSince1970);
}

void Device::SimulateFaults(const FaultOptions& lineFaults) {
  std::scoped_lock guard(receiveBuffer.Lock());
  faults = lineFaults.rules.empty() ? nullptr : std::make_unique<FaultPlan>(lineFaults.rules, lineFaults.seed);
  faultsOn = faults != nullptr;
}

void Device::ObserveRequests(RequestObserver* watcher) {
  std::scoped_lock guard(receiveBuffer.Lock());
  observer = watcher;
}

void Device::StopObserving(const RequestObserver* watcher) {
  std::scoped_lock guard(receiveBuffer.Lock());
  if (observer == watcher) observer = nullptr;
}

RequestObserver* Device::Observer() {
  std::scoped_lock guard(receiveBuffer.Lock());
  return observer;
}

ImageOutcome Device::LoadFirmwareFile(const std::filesystem::path& chosen, Clock::time_point now) {
  return Store(ReadFirmwareFile(chosen), now);
}

ImageOutcome Device::LoadJournalFile(const std::filesystem::path& chosen, Clock::time_point now) {
  return Store(ReadJournalFile(chosen), now);
}

ImageOutcome Device::LoadFirmware(std::span<const std::uint8_t> content, Clock::time_point now) {
  return Store(FirmwareFromBytes(content), now);
}

ImageOutcome Device::LoadJournal(std::span<const std::uint8_t> content, Clock::time_point now) {
  return Store(JournalFromBytes(content), now);
}

void Device::SetSync(SyncMode mode) {
  std::scoped_lock guard(receiveBuffer.Lock());
  syncMode = mode;
}

ImageOutcome Device::OnDisk(MemoryArea& area, ImageOutcome done) {
  std::string fault;
  if (syncMode == SyncMode::Off || area.Sync(fault)) return done;
  PostLog(LOG_FAULT, "%s", fault.c_str());
  return {ImageStatus::NotOnDisk, {}, fault};
}

ImageOutcome Device::Store(const FirmwareFile& file, Clock::time_point now) {
  if (file.bytes.empty()) return file.outcome;
  return WithMemory([&](MemoryStore& store) {
    ImageOutcome change = AdmitChange(AreaId::F, now);
    if (change.status != ImageStatus::Done) return change;
    StoreFirmware(store, file.bytes);
    return OnDisk(store.AreaF(), file.outcome);
  });
}

ImageOutcome Device::Store(const JournalFile& file, Clock::time_point now) {
  if (file.outcome.status != ImageStatus::Done) return file.outcome;
  return WithMemory([&](MemoryStore& store) {
    ImageOutcome change = AdmitChange(AreaId::J, now);
    if (change.status != ImageStatus::Done) return change;
    // As a controller's journal: on the disk before the header counts it.
    WriteJournalSlot(store, file.slotImage);
    MemoryArea& area = store.AreaJ();
    std::string fault;
    if (syncMode != SyncMode::Off && !area.SyncData(fault)) {
      PostLog(LOG_FAULT, "%s", fault.c_str());
      return ImageOutcome{ImageStatus::NotOnDisk, {}, fault};
    }
    store.FinishJ();
    return OnDisk(area, file.outcome);
  });
}

ImageOutcome Device::EraseMemory(Clock::time_point now) {
  return WithMemory([&](MemoryStore& store) {
    ImageOutcome change = AdmitChange(AreaId::J, now);
    if (change.status != ImageStatus::Done) return change;
    store.EraseJ();
    return OnDisk(store.AreaJ(), change);
  });
}

SavedJournals Device::SaveJournals(const std::filesystem::path& folder) {
  const std::vector<HeldJournal> journals = WithMemory(CopyJournals);
  if (journals.empty()) return {{ImageStatus::NoJournal, {}, {}}, folder, {}};
  return WriteJournalFiles(folder, journals);
}

ImageOutcome Device::SaveNewestJournal(const std::filesystem::path& chosen) {
  const std::vector<HeldJournal> journals = WithMemory(CopyJournals);
  if (journals.empty()) return {ImageStatus::NoJournal, {}, {}};
  return WriteJournalFile(chosen, journals.front().slotImage);
}

ImageOutcome Device::SaveFirmware(const std::filesystem::path& chosen) {
  return WriteFirmwareFile(chosen, WithMemory(CopyFirmware));
}

std::vector<std::vector<std::uint8_t>> Device::JournalFiles() {
  std::vector<std::vector<std::uint8_t>> files;
  for (const HeldJournal& journal : WithMemory(CopyJournals))
    files.push_back(SwapJournalRecordOrder(journal.slotImage));
  return files;
}

}  // namespace kpx
