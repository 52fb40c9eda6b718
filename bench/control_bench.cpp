// What the control API costs the line: whole F-area reads through a headless emulator on its
// pseudo-terminal, and through one started with --control while a client polls its status 100
// times a second and another holds its log stream open (reading every line). Runs alternate between
// the two emulators, so that the machine's state weighs on both alike; the API's clients run only
// during the steered emulator's runs, as they would in a test suite's.
//
//   control_bench [--reads N] [--cpu N|any] [--load both|status|stream|none] [--emulator PATH]
//
// --load leaves one of the clients out (or both), to tell what each costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "roundtrip.h"
#include "support/controller_line.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kpx::bench;

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A port that nothing listens on now; the emulator takes it a moment later.
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("free port");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

// One kept-alive HTTP connection to the control API.
class ApiConnection {
 public:
  explicit ApiConnection(int apiPort) : port(apiPort), fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(apiPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The emulator listens once its line is served: it may still be starting.
    for (int attempt = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0; ++attempt) {
      if (attempt == 300) Fail("connecting to the control API");
      ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~ApiConnection() { ::close(fd); }
  ApiConnection(const ApiConnection&) = delete;
  ApiConnection& operator=(const ApiConnection&) = delete;

  void Send(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      Fail("sending a request");
    }
  }

  // One whole response with a Content-Length: its body's size.
  std::size_t ReadResponse() {
    for (;;) {
      const auto headersEnd = pending.find("\r\n\r\n");
      if (headersEnd != std::string::npos) {
        const auto length = pending.find("Content-Length: ");
        if (length == std::string::npos || length > headersEnd) Fail("a response without Content-Length");
        const std::size_t bodySize = std::strtoul(pending.c_str() + length + 16, nullptr, 10);
        if (pending.size() >= headersEnd + 4 + bodySize) {
          pending.erase(0, headersEnd + 4 + bodySize);
          return bodySize;
        }
      }
      if (ReadSome() == 0) Fail("the control API closed the connection");
    }
  }

  std::size_t ReadSome() {
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
  }

  void Forget() { pending.clear(); }
  int Handle() const { return fd; }

 private:
  int port;
  int fd;
  std::string pending;
};

// The API's two clients of a test suite: one polls the status 100 times a second, one reads the
// log stream; both only while `active`.
class ApiLoad {
 public:
  ApiLoad(int port, bool polling, bool streaming)
      : poller([this, port, polling] {
          if (!polling) return;
          ApiConnection status(port);
          auto next = Clock::now();
          while (!stopping) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            if (!active) continue;
            status.Send("/api/status");
            status.ReadResponse();
            ++polls;
          }
        }),
        reader([port, streaming, this] {
          if (!streaming) return;
          ApiConnection stream(port);
          stream.Send("/api/log/stream");
          // Until the emulator ends, which closes the stream.
          while (const std::size_t got = stream.ReadSome()) {
            streamBytes += static_cast<long>(got);
            stream.Forget();
          }
        }) {}
  ~ApiLoad() {
    stopping = true;
    poller.join();
    reader.join();
  }

  std::atomic<bool> active{false};
  std::atomic<long> polls{0};
  std::atomic<long> streamBytes{0};

 private:
  std::atomic<bool> stopping{false};
  std::thread poller;
  std::thread reader;
};

double TimedFirmwareRead(const kpx::test::ControllerLine& line) {
  const auto exchange = [&line](const Bytes& request, std::size_t replyLength) {
    if (line.Exchange(request, replyLength).size() != replyLength) {
      std::fprintf(stderr, "no whole reply within 5 s\n");
      std::exit(1);
    }
  };
  const auto start = Clock::now();
  exchange(kFirmwareStart, 6);
  for (int block = 0; block < kBlocksInF; ++block) exchange(kRead, 70);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  int reads = 21;
  int cpu = ::sched_getcpu();
  std::string load = "both";
  std::string program = (std::filesystem::path(argv[0]).parent_path() / "kpx-emulator").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--reads") reads = std::max(1, std::atoi(value.c_str()));
    if (option == "--cpu") cpu = value == "any" ? -1 : std::atoi(value.c_str());
    if (option == "--emulator") program = value;
    if (option == "--load") load = value;
  }
  if (cpu >= 0) {
    // Before anything starts: the emulators, their threads and the API's clients take it over.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) Fail("--cpu");
  }

  kpx::test::TempDir plainData;
  kpx::test::TempDir steeredData;
  const int controlPort = FreePort();
  std::optional<HeadlessEmulator> plain(std::in_place, program, plainData.path, std::vector<std::string>{}, "PTY ");
  std::optional<HeadlessEmulator> steered(std::in_place, program, steeredData.path,
                                          std::vector<std::string>{"--control", std::to_string(controlPort)}, "PTY ");
  kpx::test::ControllerLine toPlain(plain->Announced());
  kpx::test::ControllerLine toSteered(steered->Announced());
  ApiLoad clients(controlPort, load == "both" || load == "status", load == "both" || load == "stream");

  for (int i = 0; i < 500; ++i) {  // warm-up: page in the images and the code
    toPlain.Exchange(kPing, 10);
    toSteered.Exchange(kPing, 10);
  }

  std::vector<double> plainReads;
  std::vector<double> steeredReads;
  long polls = 0;
  long streamBytes = 0;
  for (int i = 0; i < 2 * reads; ++i) {
    // Each emulator goes first in every other pair of runs.
    if ((i % 2 == 0) == (i / 2 % 2 == 0)) {
      plainReads.push_back(TimedFirmwareRead(toPlain));
    } else {
      const long pollsBefore = clients.polls;
      const long bytesBefore = clients.streamBytes;
      clients.active = true;
      steeredReads.push_back(TimedFirmwareRead(toSteered));
      clients.active = false;
      polls += clients.polls - pollsBefore;
      streamBytes += clients.streamBytes - bytesBefore;
    }
  }

  const double plainMedian = Percentile(plainReads, 0.5);
  const double steeredMedian = Percentile(steeredReads, 0.5);
  // Each steered run against the plain one beside it: the machine's slower and quicker spells
  // weigh on both of a pair, and a spell that hit one run alone is an outlier for the median.
  std::vector<double> pairRatios;
  for (std::size_t i = 0; i < plainReads.size(); ++i) pairRatios.push_back(steeredReads[i] / plainReads[i]);
  const double ratio = Percentile(pairRatios, 0.5);
  std::printf("%d whole F-area reads (FSTART + %d reads of 64 bytes) on each emulator, %s\n", reads, kBlocksInF,
              cpu >= 0 ? ("all on CPU " + std::to_string(cpu)).c_str() : "on any CPU");
  std::printf("without --control: median %.1f ms (best %.1f)\n", plainMedian, Percentile(plainReads, 0));
  std::printf("with --control:    median %.1f ms (best %.1f), while %ld status polls and %.1f MB of log stream\n",
              steeredMedian, Percentile(steeredReads, 0), polls, static_cast<double>(streamBytes) / 1e6);
  std::printf("median of the runs' ratios %.3f (target <= 1.05: %s)\n", ratio, ratio <= 1.05 ? "met" : "MISSED");
  // The log stream's reader ends with the emulator.
  steered.reset();
  plain.reset();
  return 0;
}
