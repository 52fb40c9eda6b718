#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kpx::test {

// A pseudo-terminal made for one test: the code under test opens the slave by its path, as it
// would a serial device, and the test plays the peer on the master. Closing the master is an
// unplug.
class PtyPair {
 public:
  PtyPair() {
    int slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) std::abort();
    // Raw from the start: a cooked slave would echo what the test writes before the code under
    // test has configured it. Only the code under test holds the slave afterwards, so that
    // closing the master hangs it up.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
    // Programs that the test starts must not inherit the master: holding it, they would keep the
    // line from ever hanging up.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    path = name;
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }

  void Write(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::write(master, bytes.data() + done, bytes.size() - done);
      if (written <= 0) std::abort();
      done += static_cast<std::size_t>(written);
    }
  }

  // Reads until `count` bytes came or `limit` passed; returns what came.
  std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd readable{master, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t got = ::read(master, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  int master = -1;
  std::string path;
};

// Polls `condition` until it holds or `limit` passes; for state that another thread changes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(2'000);
  }
  return true;
}

}  // namespace kpx::test
