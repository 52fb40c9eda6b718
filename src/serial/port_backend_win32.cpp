#include "serial/port_backend_win32.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/win32_text.h"
#include "serial/port_enumeration_win32.h"

namespace kpx::serial {
namespace {

static_assert(kEventReceived == EV_RXCHAR && kEventFlagCharacter == EV_RXFLAG && kEventOutputEmpty == EV_TXEMPTY &&
              kEventCts == EV_CTS && kEventDsr == EV_DSR && kEventCarrier == EV_RLSD && kEventBreak == EV_BREAK &&
              kEventLineError == EV_ERR && kEventRing == EV_RING);
static_assert(kModemCts == MS_CTS_ON && kModemDsr == MS_DSR_ON && kModemRing == MS_RING_ON &&
              kModemCarrier == MS_RLSD_ON);

// How long a cancelled request may take to end before the port is closed over it.
constexpr DWORD kCancelWaitMs = 1'000;
// Beyond the write time-outs, which the driver applies itself: a driver that does not is still
// not waited on for ever.
constexpr DWORD kWriteGraceMs = 1'000;

HANDLE ManualEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// The one way a system error code becomes a result.
PortResult ResultOf(DWORD code) {
  if (code == ERROR_SUCCESS) return {};
  const PortResult::Outcome outcome = code == ERROR_TIMEOUT || code == ERROR_SEM_TIMEOUT ? PortResult::TimedOut
                                      : code == ERROR_OPERATION_ABORTED                  ? PortResult::Cancelled
                                                                                         : PortResult::Failed;
  return {outcome, static_cast<int>(code), SystemErrorText(static_cast<int>(code))};
}

PortResult LastResult() { return ResultOf(::GetLastError()); }

PortResult Checked(BOOL succeeded) { return succeeded ? PortResult{} : LastResult(); }

}  // namespace

Win32PortBackend::Win32PortBackend() : stopEvent(ManualEvent()), transmitEvent(ManualEvent()) {
  readRequest.hEvent = ManualEvent();
  waitRequest.hEvent = ManualEvent();
  writeRequest.hEvent = ManualEvent();
}

Win32PortBackend::~Win32PortBackend() {
  Close();
  for (HANDLE event : {stopEvent, transmitEvent, readRequest.hEvent, waitRequest.hEvent, writeRequest.hEvent}) {
    ::CloseHandle(event);
  }
}

void Win32PortBackend::RequestStop() { ::SetEvent(stopEvent); }
void Win32PortBackend::ClearStop() { ::ResetEvent(stopEvent); }
void Win32PortBackend::RequestTransmit() { ::SetEvent(transmitEvent); }
void Win32PortBackend::ClearTransmit() { ::ResetEvent(transmitEvent); }

PortResult Win32PortBackend::Open(const std::string& name) {
  Close();
  // Share mode 0: the driver refuses every other opener while we hold the port.
  port = ::CreateFileA(OpenablePathOf(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) return LastResult();
  readPending = waitPending = false;
  heldStart = heldEnd = 0;
  deviceWatched = true;
  lostError = 0;
  ::ResetEvent(readRequest.hEvent);
  ::ResetEvent(waitRequest.hEvent);
  return {};
}

PortResult Win32PortBackend::SetTimeouts(const CommTimeouts& value) {
  timeouts = value;
  COMMTIMEOUTS applied{value.readInterval, value.readTotalPerByte, value.readTotalConstant, value.writeTotalPerByte,
                       value.writeTotalConstant};
  return Checked(::SetCommTimeouts(port, &applied));
}

PortResult Win32PortBackend::SetEventMask(std::uint32_t mask) {
  eventMask = mask;
  return Checked(::SetCommMask(port, mask));
}

PortResult Win32PortBackend::SetQueueSizes(std::uint32_t size) {
  readBuffer.assign(std::max<std::uint32_t>(size, 1), 0);
  return Checked(::SetupComm(port, size, size));
}

PortResult Win32PortBackend::ReadLineSettings() {
  line = DCB{};
  line.DCBlength = sizeof line;
  return Checked(::GetCommState(port, &line));
}

PortResult Win32PortBackend::WriteLineSettings(const LineSettings& settings) {
  DCB wanted = line;
  wanted.BaudRate = settings.baudRate;
  wanted.ByteSize = settings.byteSize;
  wanted.Parity = settings.parity;
  wanted.StopBits = settings.stopBits;
  wanted.fDtrControl = DTR_CONTROL_ENABLE;
  wanted.fRtsControl = RTS_CONTROL_ENABLE;
  // Frames carry every byte value: no handshake may hold bytes back, no character may be
  // replaced or stripped, and a line error must not stall the port until it is cleared.
  wanted.fBinary = TRUE;
  wanted.fParity = settings.parity != 0;
  wanted.fOutxCtsFlow = wanted.fOutxDsrFlow = wanted.fDsrSensitivity = FALSE;
  wanted.fOutX = wanted.fInX = wanted.fErrorChar = wanted.fNull = wanted.fAbortOnError = FALSE;
  if (::SetCommState(port, &wanted) == FALSE) return LastResult();
  line = wanted;
  return {};
}

void Win32PortBackend::ClearErrors() {
  DWORD errors = 0;
  COMSTAT status{};
  if (port != INVALID_HANDLE_VALUE) ::ClearCommError(port, &errors, &status);
}

void Win32PortBackend::PurgeInput() {
  if (port == INVALID_HANDLE_VALUE) return;
  // Not every driver ends the outstanding read on a purge (Wine does not), and none can end one
  // that has completed but is not yet collected: either way its bytes were received before the
  // purge, and a client would take them for the answer to what it sends next.
  DropRead();
  ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR);
  heldStart = heldEnd = 0;
}

void Win32PortBackend::DropRead() {
  if (!readPending) return;
  ::CancelIoEx(port, &readRequest);
  // A driver that ignores the cancel keeps the request, which then must not be armed again.
  if (::WaitForSingleObject(readRequest.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) return;
  DWORD ignored = 0;
  ::GetOverlappedResult(port, &readRequest, &ignored, FALSE);
  readPending = false;
  ::ResetEvent(readRequest.hEvent);
}

void Win32PortBackend::Close() {
  if (port == INVALID_HANDLE_VALUE) return;
  // An outstanding line-event wait ends only when the mask is cleared: a cancel alone leaves
  // it pending on some systems, and the port cannot be closed over a request that never ends.
  if (waitPending) ::SetCommMask(port, 0);
  ::CancelIoEx(port, nullptr);
  if (readPending) ::WaitForSingleObject(readRequest.hEvent, kCancelWaitMs);
  if (waitPending) ::WaitForSingleObject(waitRequest.hEvent, kCancelWaitMs);
  ::CloseHandle(port);
  port = INVALID_HANDLE_VALUE;
  readPending = waitPending = false;
  heldStart = heldEnd = 0;
  deviceWatched = false;
}

bool Win32PortBackend::ArmRead() {
  if (readPending) return true;
  if (!deviceWatched || lostError != 0) return false;
  // The outstanding read is the only writer of the buffer, so held bytes must be taken first.
  if (heldStart < heldEnd) return true;
  heldStart = heldEnd = 0;
  readPending = true;
  if (::ReadFile(port, readBuffer.data(), static_cast<DWORD>(readBuffer.size()), nullptr, &readRequest) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    return true;
  }
  readPending = false;
  lostError = ::GetLastError();
  return false;
}

void Win32PortBackend::ArmLineWait() {
  if (waitPending || !deviceWatched || lostError != 0 || eventMask == 0) return;
  ::SetLastError(ERROR_SUCCESS);
  lineEvents = 0;
  if (::WaitCommEvent(port, &lineEvents, &waitRequest)) {
    // Done at once: the request record says so, and its event is up for the wait below.
    waitPending = true;
    ::SetEvent(waitRequest.hEvent);
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) {
    waitPending = true;
  } else if (error != ERROR_INVALID_PARAMETER) {
    // 87 means a wait is already outstanding, which is no fault. Anything else is a line that
    // can no longer be watched: the tone, then one report instead of one per pass.
    ::Beep(2'000, 50);
    lostError = error;
  }
}

bool Win32PortBackend::ReadCompleted() const { return readPending && HasOverlappedIoCompleted(&readRequest); }

PortBackend::Wake Win32PortBackend::WaitForWork(const OutputWait& output) {
  // The rest of a write is due at once: the write waits for room itself (see WriteSome).
  if (output.due || output.roomUntil) return heldStart < heldEnd || ReadCompleted() ? Wake::Received : Wake::Transmit;
  for (;;) {
    ArmRead();
    ArmLineWait();
    if (heldStart < heldEnd || lostError != 0) return Wake::Received;
    DWORD limit = INFINITE;
    if (output.releaseAt) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*output.releaseAt - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Wake::Transmit;
      limit = static_cast<DWORD>(std::min<std::int64_t>(left, INFINITE - 1));
    }
    HANDLE watched[4] = {stopEvent, transmitEvent};
    DWORD count = 2;
    const DWORD readIndex = readPending ? count++ : MAXDWORD;
    if (readPending) watched[readIndex] = readRequest.hEvent;
    const DWORD waitIndex = waitPending ? count++ : MAXDWORD;
    if (waitPending) watched[waitIndex] = waitRequest.hEvent;
    const DWORD result = ::WaitForMultipleObjects(count, watched, FALSE, limit);
    const DWORD woken = result - WAIT_OBJECT_0;
    if (woken == 0) return Wake::Stop;
    // Checked after any wake, not only the read's own: some drivers signal a received
    // character as a line event before the read's completion is seen.
    if (ReadCompleted()) return Wake::Received;
    // A block queued by another thread, or the time of held bytes.
    if (woken == 1 || result == WAIT_TIMEOUT) return Wake::Transmit;
    if (woken == waitIndex && HasOverlappedIoCompleted(&waitRequest)) {
      waitPending = false;
      ::ResetEvent(waitRequest.hEvent);
      return Wake::LineEvent;
    }
    if (woken >= count) ::Sleep(20);  // a failed wait: never spin on it
  }
}

bool Win32PortBackend::CollectRead() {
  DWORD received = 0;
  const BOOL done = ::GetOverlappedResult(port, &readRequest, &received, TRUE);
  readPending = false;
  ::ResetEvent(readRequest.hEvent);
  if (done) {
    heldStart = 0;
    heldEnd = received;
    return true;
  }
  const DWORD error = ::GetLastError();
  // Purged or cancelled: the bytes are meant to be gone. Some drivers (Wine's) end a read that
  // timed out with nothing as a failure rather than as an empty read.
  if (error == ERROR_OPERATION_ABORTED) return true;
  if (error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT) {
    heldEnd = received;
    return true;
  }
  lostError = error;
  return false;
}

ReadResult Win32PortBackend::LoseLine(DWORD error) {
  // Failed requests fail again at once: the device is left alone from here on, as after a
  // pulled adapter, so that the reader reports once and never spins. A read still outstanding
  // would fail later and report the loss again.
  DropRead();
  lostError = 0;
  deviceWatched = false;
  return {ReadStatus::HungUp, 0, ResultOf(error)};
}

ReadResult Win32PortBackend::Read(std::uint8_t* buffer, std::uint32_t size) {
  if (heldStart == heldEnd && (lostError != 0 || !ArmRead() || !CollectRead())) {
    if (lostError != 0) return LoseLine(lostError);
    return {ReadStatus::Failed, 0, ResultOf(ERROR_INVALID_HANDLE)};
  }
  const std::uint32_t count = std::min(size, static_cast<std::uint32_t>(heldEnd - heldStart));
  if (count == 0) return {ReadStatus::Nothing, 0, {}};
  std::memcpy(buffer, readBuffer.data() + heldStart, count);
  heldStart += count;
  return {ReadStatus::Data, count, {}};
}

bool Win32PortBackend::WaitForData(std::chrono::milliseconds limit) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max<std::int64_t>(limit.count(), 0));
  for (;;) {
    if (heldStart < heldEnd || lostError != 0) return true;
    if (!ArmRead()) return lostError != 0;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    if (::WaitForSingleObject(readRequest.hEvent, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) return false;
    // A read that ended empty by its time-outs is armed again until the limit.
    if (!CollectRead()) return true;
  }
}

PortResult Win32PortBackend::Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  if (::WriteFile(port, data, count, nullptr, &writeRequest) == FALSE && ::GetLastError() != ERROR_IO_PENDING) {
    return LastResult();
  }
  const std::uint64_t allowed =
      std::uint64_t{timeouts.writeTotalPerByte} * count + timeouts.writeTotalConstant + kWriteGraceMs;
  const auto limit = static_cast<DWORD>(std::min<std::uint64_t>(allowed, INFINITE - 1));
  // A stop request ends the wait: the owner must not wait out a peer that has stopped reading.
  HANDLE watched[2] = {writeRequest.hEvent, stopEvent};
  const DWORD woken = ::WaitForMultipleObjects(2, watched, FALSE, limit);
  if (woken != WAIT_OBJECT_0) {
    ::CancelIoEx(port, &writeRequest);
    ::WaitForSingleObject(writeRequest.hEvent, kCancelWaitMs);
  }
  DWORD sent = 0;
  const BOOL done = ::GetOverlappedResult(port, &writeRequest, &sent, FALSE);
  const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
  written = sent;
  if (written == count) return {};
  if (woken == WAIT_OBJECT_0 + 1) return ResultOf(ERROR_OPERATION_ABORTED);
  // The driver's time-outs ended it, or ours did with a cancel.
  if (done || error == ERROR_OPERATION_ABORTED || error == ERROR_SEM_TIMEOUT) return ResultOf(ERROR_TIMEOUT);
  return ResultOf(error);
}

// The driver times every write by the write time-outs and cannot say beforehand whether there is
// room: the write waits, and a stop ends it as in Write.
PortResult Win32PortBackend::WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  return Write(data, count, written);
}

bool Win32PortBackend::ModemStatus(std::uint32_t& bits) {
  DWORD status = 0;
  if (port == INVALID_HANDLE_VALUE || ::GetCommModemStatus(port, &status) == FALSE) return false;
  bits = status & (kModemCts | kModemDsr | kModemRing | kModemCarrier);
  return true;
}

std::unique_ptr<PortBackend> MakePortBackend() { return std::make_unique<Win32PortBackend>(); }

PortProblem ProblemOf(const PortResult& result) {
  if (result.Ok()) return PortProblem::None;
  switch (static_cast<DWORD>(result.code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT: return PortProblem::Missing;
    // A COM port held by another program refuses the open as access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return PortProblem::Busy;
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE: return PortProblem::Gone;
    default: return PortProblem::Other;
  }
}

std::string SystemErrorText(int code) { return platform::SystemMessage(static_cast<DWORD>(code)); }

void RaiseThreadPriority(bool realTime) {
  ::SetThreadPriority(::GetCurrentThread(), realTime ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_HIGHEST);
}

void SetWindowThreadPriority(WindowThreadPriority priority) {
  ::SetThreadPriority(::GetCurrentThread(),
                      priority == WindowThreadPriority::Lowest ? THREAD_PRIORITY_LOWEST : THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace kpx::serial
