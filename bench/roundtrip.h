#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "support/child_process.h"
#include "support/recording_device.h"

// What the round-trip benches share: the requests they time, the bare device that they measure the
// emulator against, the emulator itself and the percentiles.
namespace kpx::bench {

using kpx::test::Bytes;
using kpx::test::MakeFrame;

inline const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
inline const Bytes kFirmwareStart = MakeFrame(KPX_CMD_FSTART);
inline const Bytes kRead = MakeFrame(KPX_CMD_RDBLOCK);
inline constexpr int kBlocksInF = 4'097;

// Answers every frame read from `fd` with a reply made in advance, as lean as a device can be: a
// blocking read, then the write, nothing else. Returns when a read gives nothing.
inline void AnswerFrames(int fd) {
  const Bytes pingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});
  const Bytes okReply = MakeFrame(KPX_REPLY_OK);
  const Bytes readReply = MakeFrame(KPX_REPLY_DATA, Bytes(64, 0xFF));
  FrameAssembler frames;
  for (;;) {
    std::uint8_t buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    frames.Feed(buffer, static_cast<std::size_t>(got));
    while (const auto frame = frames.Take()) {
      const std::uint8_t code = FrameView{frame->bytes.data()}.Code();
      const Bytes& reply = code == KPX_CMD_PING ? pingReply : code == KPX_CMD_RDBLOCK ? readReply : okReply;
      if (::write(fd, reply.data(), reply.size()) < 0) ::_exit(1);
    }
  }
}

// A headless emulator of its own, with `data` for its folder; it answers until the object goes.
// Its first line of output must begin with `announcement`: the rest of it is what it announced.
class HeadlessEmulator {
 public:
  HeadlessEmulator(const std::string& program, const std::filesystem::path& data, const std::vector<std::string>& options,
                   const std::string& announcement)
      : process([&] {
          std::vector<std::string> arguments{program, "--headless", "--data-dir", data.string()};
          arguments.insert(arguments.end(), options.begin(), options.end());
          return arguments;
        }()) {
    const auto first = process.ReadLine(std::chrono::seconds(30));
    if (!first || first->rfind(announcement, 0) != 0) {
      std::fprintf(stderr, "the emulator did not start: '%s'\n", first.value_or("").c_str());
      std::exit(1);
    }
    announced = first->substr(announcement.size());
    // Its log goes on being read, so that it never waits for its output.
    drain = std::thread([this] {
      while (process.ReadLine(std::chrono::hours(1))) {
      }
    });
  }
  ~HeadlessEmulator() {
    process.Signal(SIGTERM);
    process.Wait();
    drain.join();
  }
  HeadlessEmulator(const HeadlessEmulator&) = delete;
  HeadlessEmulator& operator=(const HeadlessEmulator&) = delete;

  const std::string& Announced() const { return announced; }

 private:
  kpx::test::ChildProcess process;
  std::string announced;
  std::thread drain;
};

inline double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace kpx::bench
