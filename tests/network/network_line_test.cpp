#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "memory/geometry.h"
#include "support/child_process.h"
#include "support/process_memory.h"
#include "support/pty_pair.h"
#include "support/recording_device.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

// Network lines end to end, against clients and a device server that nobody here wrote (pyserial,
// ser2net in front of a socat pseudo-terminal pair) and against the test's own sockets where a
// client has to misbehave on purpose.
namespace kpx {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::ChildProcess;
using test::MakeFrame;
using test::RunResult;
using test::TempDir;

const Bytes kPing = MakeFrame(KPX_CMD_PING, {0x12, 0x34});
const Bytes kPingReply = MakeFrame(KPX_REPLY_PING, {0xED, 0xCB, 0, 0});

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string AddressText(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// A port that nothing listens on, for a server that the test starts: the kernel's choice, let go.
std::uint16_t FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

std::uint16_t PortOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A client of the test's own on 127.0.0.1. It reads frames out of whatever comes, so that a
// telnet server's option talk passes as noise.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Close();
  }
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool Connected() const { return fd >= 0; }

  // This end as the emulator's log names it.
  std::string Address() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return AddressText(address);
  }

  bool Send(const Bytes& bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // The next whole frame that comes, checked or not; empty when the connection ends or none
  // comes within `limit`.
  Bytes NextFrame(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto frame = frames.Take()) return std::move(frame->bytes);
      std::uint8_t buffer[4096];
      const ssize_t got = Receive(buffer, sizeof buffer, deadline);
      if (got <= 0) return {};
      frames.Feed(buffer, static_cast<std::size_t>(got));
    }
  }

  Bytes Request(const Bytes& request) { return Send(request) ? NextFrame() : Bytes{}; }

  // Whether the emulator closes the connection within `limit`; what comes before is read and
  // dropped.
  bool ClosedByPeer(std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t got = Receive(buffer, sizeof buffer, deadline);
      if (got == 0 || (got < 0 && errno != ETIMEDOUT)) return true;
      if (got < 0) return false;
    }
  }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  // As recv, with ETIMEDOUT once the deadline passes.
  ssize_t Receive(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    return ::recv(fd, buffer, size, 0);
  }

  int fd;
  FrameAssembler frames;
};

// ser2net, the device server, in front of a socat pseudo-terminal pair: ser2net serves the pair's
// end A as a serial device; the controller is cabled to end B.
class DeviceServer {
 public:
  // `accepter`: "telnet(rfc2217)" or "" for raw TCP.
  DeviceServer(const TempDir& dir, const std::string& accepter)
      : port(FreePort()),
        // Named by the port: a pair killed before leaves its links behind.
        deviceEnd((dir / ("pair-a-" + std::to_string(port))).string()),
        controllerEnd((dir / ("pair-b-" + std::to_string(port))).string()),
        config(dir / "ser2net.yaml") {
    pair = std::make_unique<ChildProcess>(std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + deviceEnd,
                                                                   "pty,raw,echo=0,link=" + controllerEnd});
    // A pair that never comes shows as a device that ser2net never opens.
    test::Eventually([&] { return std::filesystem::exists(deviceEnd) && std::filesystem::exists(controllerEnd); }, 30s);
    const std::string wire = accepter.empty() ? "" : accepter + ",";
    const std::string text = "connection: &kpx\n  accepter: " + wire + "tcp,127.0.0.1," + std::to_string(port) +
                             "\n  connector: serialdev," + deviceEnd + ",115200n81,local\n";
    test::WriteFileBytes(config, Bytes(text.begin(), text.end()));
    Start();
  }

  // Without UUCP locks: the pair is the test's own, and the lock folder may be root's.
  void Start() {
    server =
        std::make_unique<ChildProcess>(std::vector<std::string>{SER2NET_PATH, "-n", "-d", "-u", "-c", config.string()});
  }
  void Stop() {
    server->Signal(SIGTERM);
    server->Wait();
  }

  // Whether a client is connected: ser2net opens the device only while one is.
  bool HoldsDevice() const {
    std::error_code ignored;
    const auto device = std::filesystem::canonical(deviceEnd, ignored);
    for (const auto& descriptor :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server->Pid()) + "/fd", ignored)) {
      if (std::filesystem::read_symlink(descriptor.path(), ignored) == device) return true;
    }
    return false;
  }

  std::string Url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port); }
  const std::string& ControllerEnd() const { return controllerEnd; }

 private:
  std::uint16_t port;
  std::string deviceEnd;
  std::string controllerEnd;
  std::filesystem::path config;
  std::unique_ptr<ChildProcess> pair;
  std::unique_ptr<ChildProcess> server;
};

class NetworkLineTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> options) {
    std::vector<std::string> arguments{KPX_EMULATOR_PATH, "--headless", "--data-dir", (dir / "data").string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The one before ends first: both at once would meet over the images' lock.
    emulator.reset();
    emulator = std::make_unique<ChildProcess>(arguments);
  }

  // The emulator serving with `option` ("--tcp", "--rfc2217") on a free port; the URL that its
  // first line announces, empty when that line says anything else.
  std::string Serve(const std::string& option, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {option, "0"});
    Start(more);
    const auto first = emulator->ReadLine(30s);
    const std::string scheme = option == "--tcp" ? "TCP socket://127.0.0.1:" : "RFC2217 rfc2217://127.0.0.1:";
    return first && first->rfind(scheme, 0) == 0 ? first->substr(first->find(' ') + 1) : std::string();
  }

  // Random firmware, loaded before any emulator serves: the same bytes must come back.
  Bytes LoadRandomFirmware() {
    std::mt19937 random(25);
    Bytes firmware(KPX_AREA_F_SIZE);
    for (auto& byte : firmware) byte = static_cast<std::uint8_t>(random());
    test::WriteFileBytes(Firmware(), firmware);
    const RunResult run = test::RunCommand(std::string(KPX_EMULATOR_PATH) + " --data-dir " + (dir / "data").string() +
                                               " --load-firmware " + Firmware().string(),
                                           dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    return firmware;
  }

  std::filesystem::path Firmware() const { return dir / "firmware.bin"; }

  // The fault lines that the emulator logs up to the first line that contains `part`, that one
  // included.
  std::vector<std::string> FaultsUntil(const std::string& part) {
    std::vector<std::string> faults;
    while (const auto line = emulator->ReadLine()) {
      if (line->find(" FAULT ") != std::string::npos) faults.push_back(*line);
      if (line->find(part) != std::string::npos) break;
    }
    return faults;
  }

  RunResult Kpxctl(const std::string& port, const std::string& arguments) {
    return test::RunCommand(std::string(KPXCTL_PATH) + " --port " + port + " --quiet " + arguments, dir.path);
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> emulator;
};

TEST_F(NetworkLineTest, PyserialReadsTheFirmwareByteExact) {
  LoadRandomFirmware();
  struct Case {
    const char* option;
    const char* controllerOptions;
  };
  // Over RFC 2217 pyserial also sets every line setting, the modem lines and the purges, and
  // waits for each to be answered with what it asked for.
  const Case cases[] = {{"--tcp", ""}, {"--rfc2217", " --line-settings"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string url = Serve(c.option);
    ASSERT_FALSE(url.empty());
    const RunResult run = test::RunCommand(std::string(SYSTEM_PYTHON) + " " + PYSERIAL_CONTROLLER + " " + url + " " +
                                               Firmware().string() + c.controllerOptions,
                                           dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(url + ": firmware read, 262208 bytes"), std::string::npos) << run.out;
  }
}

TEST_F(NetworkLineTest, ServesAControllerThroughSer2net) {
  const Bytes firmware = LoadRandomFirmware();
  struct Case {
    const char* accepter;
    const char* scheme;
  };
  // ser2net in front of a pseudo-terminal does not answer SET-CONTROL: served all the same.
  const Case cases[] = {{"telnet(rfc2217)", "rfc2217"}, {"", "socket"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    const DeviceServer server(dir, c.accepter);
    Start({"--port", server.Url(c.scheme)});
    ASSERT_TRUE(test::Eventually([&] { return server.HoldsDevice(); }, 30s));

    const RunResult ping = Kpxctl(server.ControllerEnd(), "ping");
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_NE(ping.out.find("echo ED CB 00 00"), std::string::npos) << ping.out;
    std::filesystem::remove(dir / "read.bin");
    const RunResult read = Kpxctl(server.ControllerEnd(), "read-firmware -o " + (dir / "read.bin").string());
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(test::ReadFileBytes(dir / "read.bin") == firmware);
    emulator.reset();
  }
}

// A device server that goes is a lost line, as an adapter pulled out: logged once however often
// it is tried again, and served again once the server is back; with --no-reconnect the end.
TEST_F(NetworkLineTest, Ser2netStoppedIsALostLine) {
  DeviceServer server(dir, "telnet(rfc2217)");
  const std::string url = server.Url("rfc2217");
  Start({"--port", url});
  ASSERT_TRUE(test::Eventually([&] { return server.HoldsDevice(); }, 30s));
  ASSERT_EQ(Kpxctl(server.ControllerEnd(), "ping").status, 0);
  ASSERT_TRUE(emulator->WaitForLine(" COMMAND KPX_CMD_PING"));

  server.Stop();
  const std::string refused = " FAULT Невозможно открыть последовательный порт '" + url + "'";
  const std::vector<std::string> lost = FaultsUntil(refused);
  ASSERT_EQ(lost.size(), 2u) << ::testing::PrintToString(lost);
  EXPECT_NE(lost[0].find(" FAULT WaitCommEvent() error: \""), std::string::npos) << lost[0];
  // Time for more attempts, each refused again.
  std::this_thread::sleep_for(2500ms);
  server.Start();
  ASSERT_TRUE(test::Eventually([&] { return server.HoldsDevice(); }, 30s));
  const RunResult ping = Kpxctl(server.ControllerEnd(), "ping");
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(FaultsUntil(" COMMAND KPX_CMD_PING"), std::vector<std::string>{});
  emulator->Signal(SIGTERM);
  EXPECT_EQ(emulator->Wait(), 0);

  // ser2net takes one client at a time: the next once it has let the one before go.
  ASSERT_TRUE(test::Eventually([&] { return !server.HoldsDevice(); }, 30s));
  Start({"--port", url, "--no-reconnect"});
  // Answered: this emulator, not the one before, is the one that ser2net serves.
  ASSERT_TRUE(test::Eventually([&] { return Kpxctl(server.ControllerEnd(), "ping").status == 0; }, 30s));
  server.Stop();
  EXPECT_TRUE(emulator->WaitForLine(" FAULT WaitCommEvent() error: \""));
  EXPECT_EQ(emulator->Wait(30s), 2);
}

// One client at a time: a second one replaces the first, or is refused while the first is served;
// each logged with both addresses.
TEST_F(NetworkLineTest, SecondClientReplacesTheFirstOrIsRefused) {
  for (const bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "reject" : "replace");
    const std::string url = Serve("--tcp", {"--tcp-clients", reject ? "reject" : "replace"});
    ASSERT_FALSE(url.empty());
    const std::string local = url.substr(std::string("socket://").size());
    TcpClient first(PortOf(url));
    ASSERT_EQ(first.Request(kPing), kPingReply);
    EXPECT_TRUE(emulator->WaitForLine(" OK Соединение " + first.Address() + " открыто на " + local));

    TcpClient second(PortOf(url));
    ASSERT_TRUE(second.Connected());
    TcpClient& served = reject ? first : second;
    TcpClient& gone = reject ? second : first;
    const std::string logged = reject
                                   ? "Соединение " + second.Address() + " отклонено: линию занимает " + first.Address()
                                   : "Соединение " + first.Address() + " заменено соединением " + second.Address();
    EXPECT_TRUE(emulator->WaitForLine(" FAULT " + logged));
    EXPECT_TRUE(gone.ClosedByPeer());
    EXPECT_EQ(served.Request(kPing), kPingReply);
  }
}

// A client that went, half-way through a request, while the emulator was busy (held here with
// SIGSTOP, so that its leaving and the next client's coming wait for it together): the next one is
// taken, even where new clients are refused while one is served, and its first request is
// answered, not run together with the half that was left.
TEST_F(NetworkLineTest, ClientThatWentDoesNotHoldUpTheNext) {
  for (const bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "reject" : "replace");
    const std::string url = Serve("--tcp", {"--tcp-clients", reject ? "reject" : "replace"});
    ASSERT_FALSE(url.empty());
    auto first = std::make_unique<TcpClient>(PortOf(url));
    ASSERT_EQ(first->Request(kPing), kPingReply);

    emulator->Signal(SIGSTOP);
    // The head of a frame long enough to swallow the next request whole.
    const Bytes longFrame = MakeFrame(KPX_CMD_PING, Bytes(32, 0));
    ASSERT_TRUE(first->Send(Bytes(longFrame.begin(), longFrame.begin() + 5)));
    first.reset();
    TcpClient next(PortOf(url));
    ASSERT_TRUE(next.Connected());
    emulator->Signal(SIGCONT);

    EXPECT_EQ(next.Request(kPing), kPingReply);
  }
}

// Abuse of a served line: afterwards a fresh client is answered at once and the emulator's
// memory has not grown with what it was sent.
TEST_F(NetworkLineTest, AbuseLeavesTheLineServedInBoundedMemory) {
  constexpr std::uint8_t kIac = 255;
  std::mt19937 random(7);
  const auto junk = [&random](std::size_t count, std::uint8_t avoid) {
    Bytes bytes(count);
    for (auto& byte : bytes) {
      byte = static_cast<std::uint8_t>(random());
      if (byte == avoid) byte ^= 1;
    }
    return bytes;
  };
  struct Case {
    const char* name;
    const char* option;
    std::function<void(std::uint16_t port)> abuse;
  };
  const Case cases[] = {
      {"a flood of connections", "--tcp",
       [](std::uint16_t port) {
         for (int round = 0; round < 20; ++round) {
           std::vector<std::unique_ptr<TcpClient>> clients;
           for (int i = 0; i < 50; ++i) {
             clients.push_back(std::make_unique<TcpClient>(port));
             clients.back()->Send(Bytes(kPing.begin(), kPing.begin() + i % 7));
           }
         }
       }},
      // Noise that holds no frame start: nothing in it may be kept for a frame's sake.
      {"64 MB of noise", "--tcp",
       [&](std::uint16_t port) {
         TcpClient client(port);
         const Bytes block = junk(1 << 20, KPX_SYNC_1);
         for (int i = 0; i < 64; ++i) ASSERT_TRUE(client.Send(block));
       }},
      {"garbage and cut telnet sequences", "--rfc2217",
       [&](std::uint16_t port) {
         const Bytes cut[] = {{kIac}, {kIac, 250}, {kIac, 250, 44}, {kIac, 250, 44, 1, 0, 1}, {kIac, 251}, {kIac, 253}};
         for (const Bytes& sequence : cut) {
           TcpClient client(port);
           ASSERT_TRUE(client.Send(sequence));
         }
         TcpClient client(port);
         for (int i = 0; i < 64; ++i) {
           Bytes block = junk(64 * 1024, KPX_SYNC_1);
           for (std::size_t at = 0; at + 1 < block.size(); at += 97) block[at] = kIac;
           ASSERT_TRUE(client.Send(block));
         }
       }},
      // A ping inside it is no line data: only the ping after its end is answered.
      {"a subnegotiation that never ends", "--rfc2217",
       [&](std::uint16_t port) {
         TcpClient client(port);
         ASSERT_TRUE(client.Send({kIac, 250, 44, 1}));
         const Bytes inside = MakeFrame(KPX_CMD_PING, {0x01, 0x02});
         for (int i = 0; i < 64; ++i) {
           Bytes block = junk(1 << 20, kIac);
           block.insert(block.end(), inside.begin(), inside.end());
           ASSERT_TRUE(client.Send(block));
         }
         Bytes end{kIac, 240};
         end.insert(end.end(), kPing.begin(), kPing.end());
         EXPECT_EQ(client.Request(end), kPingReply);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Serve(c.option);
    ASSERT_FALSE(url.empty());
    const std::uint16_t port = PortOf(url);
    ASSERT_EQ(TcpClient(port).Request(kPing), kPingReply);
    const long before = test::ResidentKilobytes(emulator->Pid());
    c.abuse(port);
    TcpClient fresh(port);
    EXPECT_EQ(fresh.Request(kPing), kPingReply);
    const long after = test::ResidentKilobytes(emulator->Pid());
    EXPECT_LT(after - before, 32 * 1024) << before << " kB before, " << after << " kB after";
  }
}

}  // namespace
}  // namespace kpx
