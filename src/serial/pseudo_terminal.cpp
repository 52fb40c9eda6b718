#include "serial/pseudo_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "serial/port_backend_posix.h"

namespace kpx::serial {
namespace {

class PseudoTerminalBackend : public PosixPortBackend {
 public:
  explicit PseudoTerminalBackend(std::shared_ptr<PseudoTerminal> pty) : terminal(std::move(pty)) {}

 protected:
  int OpenDescriptor(const std::string& name) override {
    servingMaster = name == terminal->DevicePath();
    if (!servingMaster) return PosixPortBackend::OpenDescriptor(name);
    const int descriptor = ::fcntl(terminal->MasterDescriptor(), F_DUPFD_CLOEXEC, 0);
    // Non-blocking like every port: a peer that stops reading must not hold a write for ever.
    if (descriptor >= 0) ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    // The terminal keeps a slave of its own, so the master never sees a peer hang up: a half
    // frame that a peer left behind would swallow the next peer's first requests.
    if (descriptor >= 0) WatchPeersOf(name);
    return descriptor;
  }
  // Nobody else can open a master by name, and every master shares the inode of /dev/ptmx, so a
  // flock on it would lock out the masters of all other programs.
  bool TakeExclusiveUse(int descriptor) override {
    return servingMaster || PosixPortBackend::TakeExclusiveUse(descriptor);
  }

 private:
  std::shared_ptr<PseudoTerminal> terminal;
  bool servingMaster = false;
};

}  // namespace

PseudoTerminal::PseudoTerminal(int masterFd, int slaveFd, std::string path)
    : master(masterFd), slave(slaveFd), devicePath(std::move(path)) {}

PseudoTerminal::~PseudoTerminal() {
  ::close(slave);
  ::close(master);
}

std::shared_ptr<PseudoTerminal> PseudoTerminal::Create(std::string& error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    error = std::strerror(errno);
    ::close(master);
    return nullptr;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave < 0 || ::tcgetattr(slave, &raw) != 0) {
    error = std::strerror(errno);
    if (slave >= 0) ::close(slave);
    ::close(master);
    return nullptr;
  }
  ::cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&raw, B115200);
  ::cfsetospeed(&raw, B115200);
  ::tcsetattr(slave, TCSANOW, &raw);
  return std::shared_ptr<PseudoTerminal>(new PseudoTerminal(master, slave, name));
}

std::unique_ptr<PortBackend> MakePseudoTerminalBackend(std::shared_ptr<PseudoTerminal> terminal) {
  return std::make_unique<PseudoTerminalBackend>(std::move(terminal));
}

DeviceLink::DeviceLink(std::filesystem::path at, const std::string& target, std::string& error) : path(std::move(at)) {
  std::error_code code;
  if (std::filesystem::is_symlink(path, code) && MayTake(path, target)) std::filesystem::remove(path, code);
  // Fails when anything is at the path, so that nothing is ever replaced behind the check above.
  std::filesystem::create_symlink(target, path, code);
  if (code) {
    error = "Невозможно создать ссылку '" + path.string() + "': " + code.message();
    path.clear();
  } else {
    linkedTo = target;
  }
}

bool DeviceLink::MayTake(const std::filesystem::path& at, const std::string& target) {
  std::error_code code;
  const auto type = std::filesystem::symlink_status(at, code).type();
  if (type == std::filesystem::file_type::not_found) return true;
  if (type != std::filesystem::file_type::symlink) return false;
  // Left by an emulator that ended without removing it: its terminal is gone, or is the one that
  // this emulator has just been given.
  const std::filesystem::path old = std::filesystem::read_symlink(at, code);
  return !code && (old == target || (old.string().rfind("/dev/pts/", 0) == 0 && !std::filesystem::exists(old, code)));
}

DeviceLink::~DeviceLink() {
  std::error_code code;
  if (!path.empty() && std::filesystem::read_symlink(path, code) == linkedTo) std::filesystem::remove(path, code);
}

}  // namespace kpx::serial
