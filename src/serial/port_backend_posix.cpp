#include "serial/port_backend_posix.h"

#include <fcntl.h>
#include <linux/major.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kpx::serial {
namespace {

using Clock = std::chrono::steady_clock;

// The serial settings' flags are a signed int.
constexpr int kLowLatency = ASYNC_LOW_LATENCY;

// How often modem lines are sampled: TIOCMIWAIT blocks and cannot join the poll.
constexpr int kModemPollMs = 20;
constexpr auto kModemPoll = std::chrono::milliseconds(kModemPollMs);

void Signal(int event) {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is still signalled.
  [[maybe_unused]] const ssize_t ignored = ::write(event, &one, sizeof one);
}

void Drain(int event) {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t ignored = ::read(event, &count, sizeof count);
}

speed_t SpeedCode(std::uint32_t baudRate) {
  switch (baudRate) {
    case 1'200: return B1200;
    case 2'400: return B2400;
    case 4'800: return B4800;
    case 9'600: return B9600;
    case 19'200: return B19200;
    case 38'400: return B38400;
    case 57'600: return B57600;
    case 115'200: return B115200;
    case 230'400: return B230400;
    case 460'800: return B460800;
    case 921'600: return B921600;
    default: return 0;
  }
}

tcflag_t SizeFlag(std::uint8_t byteSize) {
  switch (byteSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// The one way errno becomes a result.
PortResult ResultOf(int code) {
  if (code == 0) return {};
  const PortResult::Outcome outcome = code == ETIMEDOUT   ? PortResult::TimedOut
                                      : code == ECANCELED ? PortResult::Cancelled
                                                          : PortResult::Failed;
  return {outcome, code, SystemErrorText(code)};
}

PortResult LastResult() { return ResultOf(errno); }

// Either end of a pseudo-terminal, new style or old.
bool IsPseudoTerminal(int descriptor) {
  struct stat device {};
  if (::fstat(descriptor, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
  const unsigned kind = major(device.st_rdev);
  return (kind >= UNIX98_PTY_MASTER_MAJOR && kind < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
         kind == PTY_MASTER_MAJOR || kind == PTY_SLAVE_MAJOR ||
         (kind == TTYAUX_MAJOR && minor(device.st_rdev) == 2);  // a master opened through /dev/ptmx
}

}  // namespace

PosixPortBackend::PosixPortBackend()
    : stopEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), transmitEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PosixPortBackend::~PosixPortBackend() {
  Close();
  ::close(stopEvent);
  ::close(transmitEvent);
}

void PosixPortBackend::RequestStop() { Signal(stopEvent); }
void PosixPortBackend::ClearStop() { Drain(stopEvent); }
void PosixPortBackend::RequestTransmit() { Signal(transmitEvent); }
void PosixPortBackend::ClearTransmit() { Drain(transmitEvent); }

int PosixPortBackend::OpenDescriptor(const std::string& name) {
  int descriptor;
  do {
    descriptor = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

bool PosixPortBackend::TakeExclusiveUse(int descriptor) {
  // TIOCEXCL keeps out other users but not root, and tests run as root; flock keeps out every
  // opener that asks for the lock, as serial tools do.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    // "Resource temporarily unavailable" would not tell the operator that another program has it.
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return false;
  }
  ::ioctl(descriptor, TIOCEXCL);
  return true;
}

PortResult PosixPortBackend::Open(const std::string& name) {
  Close();
  const int descriptor = OpenDescriptor(name);
  if (descriptor < 0) return LastResult();
  if (!::isatty(descriptor)) {
    ::close(descriptor);
    return ResultOf(ENOTTY);
  }
  if (!TakeExclusiveUse(descriptor)) {
    const PortResult refused = LastResult();
    ::close(descriptor);
    return refused;
  }
  fd = descriptor;
  inputDrained = false;
  virtualLine = IsPseudoTerminal(descriptor);
  LowerLatency();
  deviceWatched = true;
  std::uint32_t bits = 0;
  hasModemLines = ModemStatus(bits);
  lastModemBits = bits;
  return {};
}

// Linux has no driver time-outs to set: reads never wait (poll tells when bytes are there) and
// Write applies the write time-outs itself.
PortResult PosixPortBackend::SetTimeouts(const CommTimeouts& value) {
  timeouts = value;
  return {};
}

// Line events are found by polling, which looks at the mask itself.
PortResult PosixPortBackend::SetEventMask(std::uint32_t mask) {
  eventMask = mask;
  return {};
}

// The kernel sizes its tty queues itself.
PortResult PosixPortBackend::SetQueueSizes(std::uint32_t /*size*/) { return {}; }

PortResult PosixPortBackend::ReadLineSettings() { return ::tcgetattr(fd, &line) == 0 ? PortResult{} : LastResult(); }

PortResult PosixPortBackend::WriteLineSettings(const LineSettings& settings) {
  const speed_t speed = SpeedCode(settings.baudRate);
  if (speed == 0) return ResultOf(EINVAL);
  termios wanted = line;
  // cfmakeraw leaves the modem-control, stop-bit and some flow-control flags as they were.
  ::cfmakeraw(&wanted);
  wanted.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  wanted.c_cflag |= SizeFlag(settings.byteSize) | CLOCAL | CREAD | HUPCL;
  switch (settings.parity) {
    case 1: wanted.c_cflag |= PARENB | PARODD; break;
    case 2: wanted.c_cflag |= PARENB; break;
    case 3: wanted.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: wanted.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (settings.stopBits != 0) wanted.c_cflag |= CSTOPB;
  // VMIN 1 with O_NONBLOCK: a read without data says EAGAIN, so a read of 0 always means that
  // the line hung up. Timing comes from poll, never from VTIME.
  wanted.c_cc[VMIN] = 1;
  wanted.c_cc[VTIME] = 0;
  ::cfsetispeed(&wanted, speed);
  ::cfsetospeed(&wanted, speed);
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return LastResult();

  // tcsetattr succeeds when any one change took; only reading back tells that all did.
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0) return LastResult();
  constexpr tcflag_t kCheckedControl = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  constexpr tcflag_t kCheckedInput = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP;
  if ((applied.c_cflag & kCheckedControl) != (wanted.c_cflag & kCheckedControl) ||
      (applied.c_iflag & kCheckedInput) != 0 || (applied.c_lflag & (ICANON | ECHO | ISIG)) != 0 ||
      (applied.c_oflag & OPOST) != 0 || ::cfgetospeed(&applied) != speed) {
    return ResultOf(EINVAL);
  }
  line = applied;

  // A pty has no modem lines; there is nothing to raise.
  int raised = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &raised);
  return {};
}

// Linux keeps no error state on a tty that would block the line until cleared.
void PosixPortBackend::ClearErrors() {}

void PosixPortBackend::PurgeInput() {
  if (fd >= 0) ::tcflush(fd, TCIFLUSH);
}

void PosixPortBackend::WatchPeersOf(const std::string& device) {
  peerWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (peerWatch >= 0 && ::inotify_add_watch(peerWatch, device.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0) {
    ::close(peerWatch);
    peerWatch = -1;
  }
}

bool PosixPortBackend::PeerChanged() {
  bool changed = false;
  alignas(inotify_event) char events[4096];
  while (::read(peerWatch, events, sizeof events) > 0) changed = true;
  return changed;
}

bool PosixPortBackend::ReadSerialSettings(int descriptor, serial_struct& settings) {
  return ::ioctl(descriptor, TIOCGSERIAL, &settings) == 0;
}

bool PosixPortBackend::WriteSerialSettings(int descriptor, const serial_struct& settings) {
  return ::ioctl(descriptor, TIOCSSERIAL, &settings) == 0;
}

void PosixPortBackend::LowerLatency() {
  // The settings go back as they were read but for the one flag: a driver refuses a struct whose
  // other fields a user may not change.
  serial_struct settings{};
  if (!ReadSerialSettings(fd, settings) || (settings.flags & kLowLatency) != 0) return;
  settings.flags |= kLowLatency;
  latencyLowered = WriteSerialSettings(fd, settings);
}

void PosixPortBackend::RestoreLatency() {
  if (!latencyLowered) return;
  latencyLowered = false;
  serial_struct settings{};
  if (!ReadSerialSettings(fd, settings)) return;  // unplugged: the flag is gone with the adapter
  settings.flags &= ~kLowLatency;
  WriteSerialSettings(fd, settings);
}

void PosixPortBackend::Close() {
  if (peerWatch >= 0) ::close(peerWatch);
  peerWatch = -1;
  if (fd < 0) return;
  RestoreLatency();
  // Never retried on EINTR: Linux releases the descriptor whatever close reports.
  ::close(fd);
  fd = -1;
  deviceWatched = false;
}

bool PosixPortBackend::ModemLinesWatched() const {
  return deviceWatched && hasModemLines && (eventMask & kModemLineEvents) != 0;
}

PortBackend::Wake PosixPortBackend::WaitForWork(const OutputWait& output) {
  if (output.due) {
    // The reader's own replies are due. Bytes that came meanwhile go first; where the last read
    // emptied the queue, they are the next request's and wait for the poll after the write. A stop
    // request has been looked for already: the port raises its stop flag before the signal.
    int waiting = 0;
    if (!inputDrained && deviceWatched && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return Wake::Received;
    return Wake::Transmit;
  }
  inputDrained = false;
  // Whichever comes first counts as Transmit.
  std::optional<Clock::time_point> until = output.roomUntil;
  if (output.releaseAt && (!until || *output.releaseAt < *until)) until = output.releaseAt;
  for (;;) {
    // Held bytes are due to the microsecond: a paced reply's bytes are 87 us apart.
    std::optional<Clock::duration> limit;
    if (ModemLinesWatched()) limit = kModemPoll;
    if (until) {
      const Clock::duration left = *until - Clock::now();
      if (left <= Clock::duration::zero()) return Wake::Transmit;
      if (!limit || left < *limit) limit = left;
    }
    timespec wait{};
    if (limit) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*limit);
      wait.tv_sec = static_cast<std::time_t>(seconds.count());
      wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(*limit - seconds).count());
    }
    const short deviceEvents = static_cast<short>(POLLIN | (output.roomUntil ? POLLOUT : 0));
    pollfd watched[4] = {{stopEvent, POLLIN, 0},
                         {deviceWatched ? fd : -1, deviceEvents, 0},
                         {transmitEvent, POLLIN, 0},
                         {peerWatch, POLLIN, 0}};
    const int ready = ::ppoll(watched, 4, limit ? &wait : nullptr, nullptr);
    if (ready < 0) {
      if (errno != EINTR) ::usleep(kModemPollMs * 1'000);
      continue;
    }
    if (watched[0].revents != 0) return Wake::Stop;
    // A peer that left in mid-frame and the next one's first bytes may both be waiting: the change
    // comes first, so that their bytes are never taken for one frame.
    if (watched[3].revents != 0 && PeerChanged()) return Wake::PeerChanged;
    if ((watched[1].revents & ~POLLOUT) != 0) return Wake::Received;
    if (watched[2].revents != 0 || (watched[1].revents & POLLOUT) != 0) return Wake::Transmit;
    if (until && Clock::now() >= *until) return Wake::Transmit;
    std::uint32_t bits = 0;
    if (ModemLinesWatched() && ModemStatus(bits) && bits != lastModemBits) {
      lastModemBits = bits;
      return Wake::LineEvent;
    }
  }
}

ReadResult PosixPortBackend::Read(std::uint8_t* buffer, std::uint32_t size) {
  const ssize_t count = ::read(fd, buffer, size);
  inputDrained = count > 0 && static_cast<std::uint32_t>(count) < size;
  if (count > 0) return {ReadStatus::Data, static_cast<std::uint32_t>(count), {}};
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return {ReadStatus::Nothing, 0, {}};
  if (count == 0 || errno == EIO || errno == ENXIO || errno == ENODEV) {
    // Unplugged, or the other end of a pty closed: poll would report it again at once, so the
    // device is left alone from here on.
    deviceWatched = false;
    return {ReadStatus::HungUp, 0, ResultOf(count == 0 ? EIO : errno)};
  }
  return {ReadStatus::Failed, 0, LastResult()};
}

bool PosixPortBackend::WaitForData(std::chrono::milliseconds limit) {
  if (!deviceWatched) return false;
  pollfd readable{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

PortResult PosixPortBackend::Write(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  const auto limit =
      std::chrono::milliseconds(std::uint64_t{timeouts.writeTotalPerByte} * count + timeouts.writeTotalConstant);
  const auto deadline = Clock::now() + limit;
  while (written < count) {
    const ssize_t sent = ::write(fd, data + written, count - written);
    if (sent > 0) {
      written += static_cast<std::uint32_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) return LastResult();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ResultOf(ETIMEDOUT);
    // A stop request ends the wait: the owner must not wait out a peer that has stopped reading.
    pollfd ready[2] = {{fd, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
    ::poll(ready, 2, static_cast<int>(left));
    if (ready[1].revents != 0) return ResultOf(ECANCELED);
  }
  return {};
}

PortResult PosixPortBackend::WriteSome(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  while (written < count) {
    const ssize_t sent = ::write(fd, data + written, count - written);
    if (sent > 0) {
      written += static_cast<std::uint32_t>(sent);
      continue;
    }
    if (sent == 0 || errno == EAGAIN) return {};
    if (errno != EINTR) return LastResult();
  }
  return {};
}

bool PosixPortBackend::ModemStatus(std::uint32_t& bits) {
  int status = 0;
  // A pty answers ENOTTY: no modem lines, which is not an error.
  if (fd < 0 || ::ioctl(fd, TIOCMGET, &status) != 0) return false;
  bits = ((status & TIOCM_CTS) ? kModemCts : 0) | ((status & TIOCM_DSR) ? kModemDsr : 0) |
         ((status & TIOCM_RNG) ? kModemRing : 0) | ((status & TIOCM_CAR) ? kModemCarrier : 0);
  return true;
}

std::unique_ptr<PortBackend> MakePortBackend() { return std::make_unique<PosixPortBackend>(); }

PortProblem ProblemOf(const PortResult& result) {
  if (result.Ok()) return PortProblem::None;
  switch (result.code) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return PortProblem::Missing;
    // The lock that another program holds on the port, or its exclusive-use flag.
    case EWOULDBLOCK:
    case EBUSY: return PortProblem::Busy;
    case EACCES:
    case EPERM: return PortProblem::Denied;
    case EIO: return PortProblem::Gone;
    default: return PortProblem::Other;
  }
}

std::string SystemErrorText(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void RaiseThreadPriority(bool realTime) {
  if (realTime) {
    sched_param fifo{};
    fifo.sched_priority = ::sched_get_priority_min(SCHED_FIFO) + 10;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) == 0) return;
  }
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20);
}

void SetWindowThreadPriority(WindowThreadPriority priority) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), priority == WindowThreadPriority::Lowest ? 10 : 5);
}

}  // namespace kpx::serial
