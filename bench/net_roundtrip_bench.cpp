// Round trips over loopback TCP through the headless emulator serving its line with --tcp and with
// --rfc2217, against a bare answerer on a TCP socket that answers the same frames at once, without
// any work. All three are measured in one run, interleaved request by request, so that the
// machine's state weighs on all alike.
//
// The bench, the answerer and both emulators run on one CPU (the one the bench starts on, or the
// one --cpu names): a round trip is then the work of both ends and the switches between them. Left
// to the scheduler, each process stays for long on a CPU of its own, and a peer that wakes on a
// CPU busy with other work adds tens of microseconds that have nothing to do with its code;
// `--cpu any` measures that way all the same.
//
//   net_roundtrip_bench [--pings N] [--reads N] [--cpu N|any] [--emulator PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "roundtrip.h"
#include "serial/telnet.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kpx::serial::TelnetLine;
using namespace kpx::bench;

// The answerer first, then each emulator, reported with its ratio to it.
constexpr std::size_t kAnswerer = 0;
constexpr std::size_t kLines = 3;

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void NoDelay(int socket) {
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) Fail("TCP_NODELAY");
}

void SendAll(int socket, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(socket, data, count, MSG_NOSIGNAL);
    if (sent <= 0) Fail("send");
    data += sent;
    count -= static_cast<std::size_t>(sent);
  }
}

// Answers every frame on one TCP connection. It runs in a process of its own, as the emulator does,
// so that both pay the same switches.
class Answerer {
 public:
  Answerer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      Fail("answerer's socket");
    }
    port = ntohs(address.sin_port);
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // also when the bench gives up half-way
      Serve(listener);
    }
    // The connection waits in the child's queue until it takes it.
    ::close(listener);
  }
  ~Answerer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  std::uint16_t Port() const { return port; }

 private:
  [[noreturn]] static void Serve(int listener) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) ::_exit(1);
    ::close(listener);
    NoDelay(connection);
    AnswerFrames(connection);
    ::_exit(0);
  }

  std::uint16_t port = 0;
  pid_t pid = -1;
};

// An emulator of its own serving its line on a loopback port that it picks.
class Emulator {
 public:
  // `serve` is "--tcp" or "--rfc2217"; `announcement` its first line up to the port.
  Emulator(const std::string& program, const std::string& serve, const std::string& announcement)
      : emulator(program, data.path, {serve, "0"}, announcement) {}
  std::uint16_t Port() const { return static_cast<std::uint16_t>(std::stoi(emulator.Announced())); }

 private:
  kpx::test::TempDir data;
  HeadlessEmulator emulator;
};

// The controller's end of one connection, timed; a missing reply ends the bench. Over telnet the
// requests go out with IAC doubled and the replies are counted without the server's option talk.
class Line {
 public:
  enum class Wire { Raw, Telnet };

  Line(std::uint16_t port, Wire wire) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
    NoDelay(fd);
    if (wire == Wire::Telnet) telnet.emplace(TelnetLine::Side::Client);
  }
  ~Line() { ::close(fd); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Exchange(const Bytes& request, std::size_t replyLength) {
    if (telnet) {
      escaped.clear();
      TelnetLine::Escape(request.data(), request.size(), escaped);
      SendAll(fd, escaped.data(), escaped.size());
    } else {
      SendAll(fd, request.data(), request.size());
    }
    std::size_t received = 0;
    while (received < replyLength) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 5'000) <= 0) {
        std::fprintf(stderr, "no whole reply within 5 s\n");
        std::exit(1);
      }
      std::uint8_t buffer[512];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) Fail("the line closed");
      std::size_t data = static_cast<std::size_t>(got);
      if (telnet) {
        answers.clear();
        data = telnet->Receive(buffer, data, answers);
        if (!answers.empty()) SendAll(fd, answers.data(), answers.size());
      }
      received += data;
    }
    if (received != replyLength) {
      std::fprintf(stderr, "%zu bytes came where %zu were due\n", received, replyLength);
      std::exit(1);
    }
  }

  double TimedExchange(const Bytes& request, std::size_t replyLength) {
    const auto start = Clock::now();
    Exchange(request, replyLength);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  int fd;
  std::optional<TelnetLine> telnet;
  Bytes escaped;
  Bytes answers;
};

// Whole F-area reads (FSTART, then every block), one on each line, made block by block in turn;
// each read's time is the sum of its own round trips, in milliseconds.
std::array<double, kLines> TimedFirmwareReads(const std::array<Line*, kLines>& lines, std::size_t round) {
  std::array<double, kLines> total{};
  for (int step = 0; step <= kBlocksInF; ++step) {
    for (std::size_t turn = 0; turn < kLines; ++turn) {
      const std::size_t line = (static_cast<std::size_t>(step) + round + turn) % kLines;
      total[line] += step == 0 ? lines[line]->TimedExchange(kFirmwareStart, 6) : lines[line]->TimedExchange(kRead, 70);
    }
  }
  for (double& time : total) time /= 1000;
  return total;
}

using Samples = std::array<std::vector<double>, kLines>;

void Report(const char* what, const Samples& samples, double fraction, std::optional<double> target) {
  std::array<double, kLines> value{};
  for (std::size_t line = 0; line < kLines; ++line) value[line] = Percentile(samples[line], fraction);
  std::printf("%-24s %9.1f", what, value[kAnswerer]);
  bool met = true;
  for (std::size_t line = 1; line < kLines; ++line) {
    const double ratio = value[line] / value[kAnswerer];
    met = met && (!target || ratio <= *target);
    std::printf("  %9.1f %5.2f", value[line], ratio);
  }
  if (target) std::printf("   target <= %.2f: %s", *target, met ? "met" : "MISSED");
  std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  int pings = 20'000;
  int reads = 9;
  int cpu = ::sched_getcpu();
  std::string program = (std::filesystem::path(argv[0]).parent_path() / "kpx-emulator").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--pings") pings = std::max(1, std::atoi(value.c_str()));
    if (option == "--reads") reads = std::max(0, std::atoi(value.c_str()));
    if (option == "--cpu") cpu = value == "any" ? -1 : std::atoi(value.c_str());
    if (option == "--emulator") program = value;
  }
  if (cpu >= 0) {
    // Before anything starts: the answerer, the emulators and their threads take it over.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) Fail("--cpu");
  }

  Answerer answerer;
  Emulator raw(program, "--tcp", "TCP socket://127.0.0.1:");
  Emulator telnet(program, "--rfc2217", "RFC2217 rfc2217://127.0.0.1:");
  Line toAnswerer(answerer.Port(), Line::Wire::Raw);
  Line toRaw(raw.Port(), Line::Wire::Raw);
  Line toTelnet(telnet.Port(), Line::Wire::Telnet);
  const std::array<Line*, kLines> lines{&toAnswerer, &toRaw, &toTelnet};

  for (int i = 0; i < 500; ++i) {  // warm-up: page in the images and the code
    for (Line* line : lines) line->Exchange(kPing, 10);
  }

  // Each line takes each place in the round in turn.
  Samples pingTimes;
  for (int i = 0; i < pings; ++i) {
    for (std::size_t turn = 0; turn < kLines; ++turn) {
      const std::size_t line = (static_cast<std::size_t>(i) + turn) % kLines;
      pingTimes[line].push_back(lines[line]->TimedExchange(kPing, 10));
    }
  }
  Samples readTimes;
  for (int i = 0; i < reads; ++i) {
    const auto times = TimedFirmwareReads(lines, static_cast<std::size_t>(i));
    for (std::size_t line = 0; line < kLines; ++line) readTimes[line].push_back(times[line]);
  }

  std::printf("%d pings and %d whole F-area reads (FSTART + %d reads of 64 bytes) on each line, %s\n", pings,
              reads, kBlocksInF, cpu >= 0 ? ("all on CPU " + std::to_string(cpu)).c_str() : "on any CPU");
  std::printf("%-24s %9s  %9s %5s  %9s %5s\n", "", "answerer", "--tcp", "ratio", "--rfc2217", "ratio");
  Report("ping round trip p50 us", pingTimes, 0.5, 1.2);
  Report("ping round trip p90 us", pingTimes, 0.9, std::nullopt);
  Report("ping round trip p99 us", pingTimes, 0.99, std::nullopt);
  if (reads > 0) Report("whole F read median ms", readTimes, 0.5, 1.3);
  return 0;
}
