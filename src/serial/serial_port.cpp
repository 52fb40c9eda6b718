#include "serial/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "texts/kept_texts.h"

namespace kpx::serial {
namespace {

// A report is one log entry, however long the system's or a device server's text in it: bounded
// in characters, as the operator reads it, so that a Cyrillic text is cut no shorter than a Latin
// one.
constexpr std::size_t kReportCharacters = 511;

// The first `most` characters of UTF-8 `text`: a cut inside a character would leave the log and
// the standard output invalid UTF-8.
std::string FirstCharacters(std::string text, std::size_t most) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool starts = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (starts && characters++ == most) {
      text.resize(at);
      break;
    }
  }
  return text;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string ReportText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measured;
  va_copy(measured, args);
  const int length = std::vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return FirstCharacters(std::move(text), kReportCharacters);
}

// Paced bytes go out this many at a time: a wake-up for every byte would cost more than it shows.
constexpr std::uint32_t kPaceSlice = 8;

// Line events reported on every signal, in this order.
constexpr std::uint32_t kSignalEvents[] = {kEventBreak, kEventLineError, kEventFlagCharacter, kEventOutputEmpty,
                                           kEventReceived};

}  // namespace

CSerialPort::CSerialPort(std::unique_ptr<PortBackend> portBackend)
    : backend(std::move(portBackend)), txBuffer(kTransmitCapacity) {
  CalcTimeouts();
  backend->ReportNoticesTo(this);
}

CSerialPort::~CSerialPort() {
  StopReader();
  CloseDevice();
  backend->ReportNoticesTo(nullptr);
}

namespace {

// One start bit, the data bits, the stop-bit code and one more bit without parity: 10 for 8N1.
double CharacterMilliseconds(const LineSettings& settings) {
  const unsigned bits = 1u + settings.byteSize + settings.stopBits + (settings.parity == 0 ? 1u : 0u);
  return bits * 1000.0 / static_cast<double>(std::max<std::uint32_t>(settings.baudRate, 1));
}

}  // namespace

void CSerialPort::CalcTimeouts() {
  charTimeMs = static_cast<float>(CharacterMilliseconds({baudRate, parity, byteSize, stopBits}));
  const auto perChar = static_cast<std::uint32_t>(std::ceil(charTimeMs));
  const auto burst = static_cast<float>(charTimeMs * 4 + 0.5);
  timeouts.readInterval = perChar;
  timeouts.readTotalPerByte = perChar;
  timeouts.readTotalConstant = static_cast<std::uint32_t>(std::ceil(burst));
  timeouts.writeTotalPerByte = 1;
  timeouts.writeTotalConstant = 10;
}

bool CSerialPort::OpenPort() {
  StopReader();
  CloseDevice();
  {
    // A drop that the last reader never finished ends with it.
    std::scoped_lock guard(dropLock);
    dropState = DropState::None;
    dropAsked.store(false, std::memory_order_relaxed);
  }
  PortResult reason;
  if (!SetupPort(reason)) {
    // The fixed text first, as operators know it; the system's own reason tells a missing device
    // from a busy one.
    OnPortError({PortError::Kind::CannotOpen, reason,
                 ReportText(text::kPortCannotOpen, portName.c_str(), reason.text.c_str())});
    return false;
  }
  if (!IsOpen()) {
    CloseDevice();
    return false;
  }
  backend->ClearStop();
  stopRequested.store(false, std::memory_order_release);
  try {
    readerThread = std::thread(&CSerialPort::ReaderThread, this);
  } catch (const std::system_error&) {
    CloseDevice();
    return false;
  }
  return true;
}

bool CSerialPort::SetupPort(PortResult& openFailure) {
  CloseDevice();
  {
    std::scoped_lock guard(portLock);
    txLength = 0;
    txEventRaised = false;
    outputWaiting = false;
    schedule.clear();
    backend->ClearTransmit();
    if (!OpenConfigured(openFailure)) return false;
  }
  OnPortOpened();
  return true;
}

bool CSerialPort::OpenConfigured(PortResult& openFailure) {
  if (const PortResult opened = backend->Open(portName); !opened.Ok()) {
    openFailure = opened;
    return false;
  }
  deviceOpen.store(true, std::memory_order_release);
  pacing = paceOutput && backend->VirtualLine();
  byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(charTimeMs));

  // Each step only while the ones before it succeeded.
  PortResult step = backend->SetTimeouts(timeouts);
  if (step.Ok()) step = backend->SetEventMask(eventMask);
  if (step.Ok()) step = backend->SetQueueSizes(bufferSize);
  if (step.Ok()) step = backend->ReadLineSettings();
  if (step.Ok()) step = backend->WriteLineSettings({baudRate, parity, byteSize, stopBits});
  if (!step.Ok()) {
    OnPortError({PortError::Kind::SetupFailed, step,
                 ReportText(text::kPortSetupFailed, portName.c_str(), step.text.c_str())});
  }
  backend->ClearErrors();
  // The only purge while a line is served, and it cannot touch a request: the reader is not
  // reading, so whatever waits was sent before the line was served (or while it was away) and
  // nobody awaits its reply. Once the reader reads, every byte received is read; a purge before a
  // reply would throw away the next request whenever it arrives as the reply starts to leave.
  backend->PurgeInput();
  return true;
}

bool CSerialPort::CloseDevice() {
  {
    std::scoped_lock guard(portLock);
    // Also for a device that a drop has closed: the port is closed for good from here.
    deviceOpen.store(false, std::memory_order_release);
    if (!backend->IsOpen()) return false;
    backend->PurgeInput();
    backend->ClearErrors();
    backend->Close();
  }
  OnPortClosed();
  return true;
}

void CSerialPort::StopReader() {
  if (!readerThread.joinable()) return;
  stopRequested.store(true, std::memory_order_release);
  backend->RequestStop();
  {
    // Under the lock, so that a DropLine about to wait cannot miss the stop.
    std::scoped_lock guard(dropLock);
  }
  dropChanged.notify_all();
  // The reader asking for its own end (a callback closing the port) cannot wait for it: the
  // thread ends once the callback returns, and the owner joins it at its next stop or open.
  if (readerId.load() == std::this_thread::get_id()) return;
  readerThread.join();
  readerId.store(std::thread::id{});
  std::uint32_t dropped = 0;
  {
    std::scoped_lock guard(portLock);
    backend->ClearTransmit();
    txEventRaised = false;
    dropped = std::exchange(droppedBlocks, 0);
  }
  if (dropped > 0) OnBlocksDropped(dropped);
}

void CSerialPort::SendBlock(const std::uint8_t* data, std::uint32_t count, std::chrono::milliseconds hold) {
  OnSend(data, count);
  if (count > kTransmitCapacity) return;  // no frame comes near; a caller's error
  std::scoped_lock guard(portLock);
  if (txLength + count > kTransmitCapacity && readerId.load() == std::this_thread::get_id() && IsOpen()) {
    WritePending();
  }
  if (txLength + count > kTransmitCapacity) [[unlikely]] {
    // The queue is full of blocks held back, paced or refused by the device: the newest is
    // dropped whole, as a full device queue refuses a write, since cutting into a block already
    // begun would put part of a frame on the line. The capture keeps what never left.
    ++droppedBlocks;
    if (trafficRecorder != nullptr) trafficRecorder->Record(TrafficRecorder::Direction::Dropped, data, count);
    return;
  }
  std::memcpy(txBuffer.data() + txLength, data, count);
  txLength += count;
  if (pacing || hold.count() > 0 || !schedule.empty()) [[unlikely]] {
    Schedule(count, hold);
  }
  // The reader looks at the queue before it waits again; only other threads need the signal.
  if (readerId.load() == std::this_thread::get_id()) return;
  if (!txEventRaised) {
    backend->RequestTransmit();
    txEventRaised = true;
  }
}

void CSerialPort::Schedule(std::uint32_t count, std::chrono::milliseconds hold) {
  const auto now = Clock::now();
  // A peer that sets the line's rate (a client over RFC 2217) is paced at its rate from the next
  // block that finds the line idle; the blocks on their way keep the pace they started with.
  if (pacing && schedule.empty()) {
    if (const std::optional<LineSettings> asked = backend->PeerLineSettings()) {
      byteTime = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double, std::milli>(CharacterMilliseconds(*asked)));
    }
  }
  // A block leaves once the one before it is through the line; what was dropped is not.
  const auto lineFree = schedule.empty() ? now : WireEnd(schedule.back());
  // Blocks queued before the first held one are due at once.
  if (schedule.empty() && txLength > count) schedule.push_back({txLength - count, 0, now});
  schedule.push_back({count, 0, std::max(now + hold, lineFree)});
}

CSerialPort::Clock::time_point CSerialPort::WireEnd(const Scheduled& block) const {
  return block.start + (pacing ? byteTime * block.count : Clock::duration::zero());
}

std::uint32_t CSerialPort::Released(Clock::time_point now) const {
  std::uint32_t released = 0;
  for (const Scheduled& block : schedule) {
    if (now < block.start) break;
    const std::uint32_t due =
        pacing ? static_cast<std::uint32_t>(std::min<std::int64_t>(block.count, (now - block.start) / byteTime))
               : block.count;
    released += due - block.sent;
    if (due < block.count) break;
  }
  return released;
}

CSerialPort::Clock::time_point CSerialPort::NextRelease(Clock::time_point now) const {
  for (const Scheduled& block : schedule) {
    if (!pacing) {
      if (now < block.start) return block.start;
      continue;
    }
    const std::int64_t due = now < block.start ? 0 : (now - block.start) / byteTime;
    if (due >= block.count) continue;
    return block.start + byteTime * std::min<std::int64_t>(block.count, due + kPaceSlice);
  }
  return now;
}

void CSerialPort::Sent(std::uint32_t count) {
  while (count > 0 && !schedule.empty()) {
    Scheduled& front = schedule.front();
    const std::uint32_t taken = std::min(count, front.count - front.sent);
    front.sent += taken;
    count -= taken;
    if (front.sent == front.count) schedule.pop_front();
  }
}

PortBackend::OutputWait CSerialPort::Output() {
  std::scoped_lock guard(portLock);
  if (outputWaiting) return {false, outputDeadline, std::nullopt};
  if (schedule.empty()) [[likely]] {
    return {txLength > 0, std::nullopt, std::nullopt};
  }
  const auto now = Clock::now();
  if (Released(now) > 0) return {true, std::nullopt, std::nullopt};
  return {false, std::nullopt, NextRelease(now)};
}

bool CSerialPort::WritePending() {
  std::unique_lock guard(portLock);
  if (!backend->IsOpen()) {
    // Dropped with its signal: a callback may close the port and leave the reader running until
    // it returns, and a block that stayed due would be reported again on every pass. Reports are
    // made without the lock: the owner's handler may wait for a thread that wants it.
    txLength = 0;
    outputWaiting = false;
    schedule.clear();
    if (txEventRaised) backend->ClearTransmit();
    txEventRaised = false;
    guard.unlock();
    PortError closed{PortError::Kind::WriteWhileClosed, PortResult{}, std::string(text::kWriteWhileClosed)};
    OnPortError(closed);
    return false;
  }
  if (txEventRaised) {
    backend->ClearTransmit();
    txEventRaised = false;
  }
  const std::uint32_t queued = schedule.empty() ? txLength : Released(Clock::now());
  if (queued == 0 && !schedule.empty()) return true;  // held bytes, not yet due
  const bool starting = !outputWaiting;
  std::uint32_t written = 0;
  // A write that ran out of time or was ended by a stop request is a short one, not a failure.
  const PortResult write = queued == 0 ? PortResult{} : backend->WriteSome(txBuffer.data(), queued, written);
  const bool made = write.outcome != PortResult::Failed;
  if (written > 0) {
    if (trafficRecorder != nullptr) trafficRecorder->Record(TrafficRecorder::Direction::Sent, txBuffer.data(), written);
    OnWritten(written);
  }
  std::memmove(txBuffer.data(), txBuffer.data() + written, txLength - written);
  txLength -= written;
  Sent(written);
  const bool complete = written == queued;
  outputWaiting = false;
  if (made && !complete) {
    // The device took part (a peer that does not read): the rest waits for room while the reader
    // goes on reading, and is dropped unreported when the write's time is up. Only a write that
    // cannot be made at all is a port error.
    const auto now = std::chrono::steady_clock::now();
    if (starting) {
      outputDeadline = now + std::chrono::milliseconds(std::uint64_t{timeouts.writeTotalPerByte} * queued +
                                                       timeouts.writeTotalConstant);
    }
    outputWaiting = now < outputDeadline;
  }
  if (!outputWaiting && !complete) {
    txLength = 0;
    schedule.clear();
  }
  // An overflow ends when the queue has emptied: one report for the whole of it, not one for
  // every block that a paced queue refuses between two that leave.
  const std::uint32_t dropped = txLength == 0 ? std::exchange(droppedBlocks, 0) : 0;
  guard.unlock();
  if (dropped > 0) OnBlocksDropped(dropped);
  if (!made && written == 0) OnPortError({PortError::Kind::WriteFailed, write, text::kWriteFailed});
  return complete;
}

void CSerialPort::DropQueuedOutput() {
  std::scoped_lock guard(portLock);
  if (txLength > 0 && trafficRecorder != nullptr) {
    trafficRecorder->Record(TrafficRecorder::Direction::Dropped, txBuffer.data(), txLength);
  }
  txLength = 0;
  schedule.clear();
  outputWaiting = false;
  if (txEventRaised) backend->ClearTransmit();
  txEventRaised = false;
}

void CSerialPort::DeliverReceived(std::uint32_t count, const std::uint8_t* data) {
  if (count == 0 || data == nullptr) return;
  // Before the frames are executed, so that a request's record comes before its reply's.
  if (trafficRecorder != nullptr) trafficRecorder->Record(TrafficRecorder::Direction::Received, data, count);
  OnReceive(data, count);
}

void CSerialPort::ReportLineEvent() {
  std::uint32_t modem = 0;
  backend->ModemStatus(modem);
  for (const std::uint32_t code : kSignalEvents) {
    if (eventMask & code) OnCommEvent(code);
  }
  struct Line {
    std::uint32_t event;
    std::uint32_t modemBit;
    std::uint32_t& state;
  };
  const Line lines[] = {{kEventCts, kModemCts, ctsState},
                        {kEventDsr, kModemDsr, dsrState},
                        {kEventRing, kModemRing, ringState},
                        {kEventCarrier, kModemCarrier, rlsdState}};
  for (const Line& line : lines) {
    const std::uint32_t now = (modem & line.modemBit) ? 1 : 0;
    if ((eventMask & line.event) && now != line.state) {
      line.state = now;
      OnCommEvent(line.event);
    }
  }
}

void CSerialPort::ReaderThread() {
  readerId.store(std::this_thread::get_id());
  RaiseThreadPriority(realTimeReader);
  ctsState = dsrState = rlsdState = ringState = 0;
  // No purge here: SetupPort purged just before this thread started, and a second purge would
  // throw away whatever the peer sent as soon as OpenPort returned.
  std::vector<std::uint8_t> readBuffer(bufferSize == 0 ? 1 : bufferSize);
  while (!StopRequested()) {
    if (dropAsked.load(std::memory_order_acquire)) [[unlikely]] {
      SitOutDrop(readBuffer);
      continue;
    }
    switch (backend->WaitForWork(Output())) {
      case PortBackend::Wake::Stop: return;
      case PortBackend::Wake::PeerChanged:
        if (backend->PeerTakesItsOutput()) DropQueuedOutput();
        OnPeerChanged();
        break;
      case PortBackend::Wake::Received: {
        const ReadResult result = backend->Read(readBuffer.data(), static_cast<std::uint32_t>(readBuffer.size()));
        // Bytes read once a drop is asked for are the dropped line's: lost.
        if (result.status == ReadStatus::Data && !dropAsked.load(std::memory_order_acquire)) {
          DeliverReceived(result.count, readBuffer.data());
        } else if (result.status == ReadStatus::HungUp) {
          ReportLineLost(result);
        }
        break;
      }
      case PortBackend::Wake::Transmit: WritePending(); break;
      case PortBackend::Wake::LineEvent: ReportLineEvent(); break;
    }
  }
}

void CSerialPort::ReportLineLost(const ReadResult& result) {
  // The line is gone (adapter pulled, other end of a pty closed), reported as the failed
  // line-event wait that it is on other systems; the backend stops watching it.
  OnLineLost();
  OnPortError(
      {PortError::Kind::LineLost, result.problem, ReportText(text::kLineWaitFailed, result.problem.text.c_str())});
}

bool CSerialPort::DropLine(std::chrono::milliseconds span) {
  std::unique_lock guard(dropLock);
  if (!IsOpen() || StopRequested()) return false;
  const auto until = Clock::now() + span;
  if (dropState == DropState::None) {
    dropUntil = until;
    dropState = DropState::Asked;
    dropAsked.store(true, std::memory_order_release);
    // Wakes the reader; it clears the signal as it takes the drop up.
    backend->RequestTransmit();
  } else {
    dropUntil = std::max(dropUntil, until);
  }
  dropChanged.wait(guard, [&] { return dropState != DropState::Asked || StopRequested(); });
  return true;
}

void CSerialPort::SitOutDrop(std::vector<std::uint8_t>& readBuffer) {
  DropQueuedOutput();
  const bool staysOpen = backend->StaysOpenWhenDropped();
  OnLineDropped();
  {
    std::scoped_lock guard(portLock);
    backend->ClearTransmit();
    txEventRaised = false;
    if (!staysOpen) backend->Close();
  }
  Clock::time_point until;
  {
    std::scoped_lock guard(dropLock);
    dropState = DropState::Away;
    until = dropUntil;
  }
  dropChanged.notify_all();
  for (;;) {
    // A closed device wakes the wait for nothing but a stop and the signals.
    switch (backend->WaitForWork({false, std::nullopt, until})) {
      case PortBackend::Wake::Stop: return;
      case PortBackend::Wake::PeerChanged: OnPeerChanged(); break;
      case PortBackend::Wake::Received:
        if (staysOpen) {
          const ReadResult result = backend->Read(readBuffer.data(), static_cast<std::uint32_t>(readBuffer.size()));
          if (result.status == ReadStatus::HungUp) {
            ReportLineLost(result);
            return;
          }
        }
        break;
      case PortBackend::Wake::Transmit: {
        std::scoped_lock guard(portLock);
        backend->ClearTransmit();
        txEventRaised = false;
        break;
      }
      case PortBackend::Wake::LineEvent: break;
    }
    if (StopRequested()) return;
    std::scoped_lock guard(dropLock);
    if (Clock::now() >= dropUntil) {
      dropState = DropState::None;
      dropAsked.store(false, std::memory_order_release);
      break;
    }
    until = dropUntil;
  }
  if (!staysOpen) {
    PortResult reason;
    bool opened = false;
    {
      std::scoped_lock guard(portLock);
      opened = OpenConfigured(reason);
    }
    if (!opened) {
      OnPortError({PortError::Kind::CannotOpen, reason,
                   ReportText(text::kPortCannotOpen, portName.c_str(), reason.text.c_str())});
      return;
    }
    // A setting that failed has had the port closed.
    if (StopRequested()) return;
  }
  OnLineBack();
}

}  // namespace kpx::serial
