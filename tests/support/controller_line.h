#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace kpx::test {

// The controller's end of a line: a raw 8N1 terminal at 115,200 baud, opened by its path.
class ControllerLine {
 public:
  explicit ControllerLine(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B115200);
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  ~ControllerLine() { ::close(fd); }
  ControllerLine(const ControllerLine&) = delete;
  ControllerLine& operator=(const ControllerLine&) = delete;

  bool IsOpen() const { return fd >= 0; }

  // Sends a request and returns the next whole frame that comes back, checked or not; empty when
  // none came within `limit`.
  std::vector<std::uint8_t> Request(const std::vector<std::uint8_t>& request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    FrameAssembler frames;
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto frame = frames.Take()) return std::move(frame->bytes);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return {};
      std::uint8_t buffer[512];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return {};
      frames.Feed(buffer, static_cast<std::size_t>(got));
    }
  }

  // Sends a request and reads until `replyLength` bytes came, a read failed or `limit` passed.
  std::vector<std::uint8_t> Exchange(const std::vector<std::uint8_t>& request, std::size_t replyLength,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::vector<std::uint8_t> reply;
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (reply.size() < replyLength) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[512];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      reply.insert(reply.end(), buffer, buffer + got);
    }
    return reply;
  }

 private:
  int fd;
};

}  // namespace kpx::test
