#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "serial/port_backend_posix.h"
#include "serial/pseudo_terminal.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace kpx::serial {
namespace {

using test::Eventually;
using test::PtyPair;
using Bytes = std::vector<std::uint8_t>;

// The port with a record of every callback.
class RecordingPort : public CSerialPort {
 public:
  using CSerialPort::CSerialPort;
  ~RecordingPort() override {
    StopReader();
    CloseDevice();
  }

  Bytes Received() {
    std::scoped_lock guard(mutex);
    return received;
  }
  std::vector<std::uint32_t> Events() {
    std::scoped_lock guard(mutex);
    return events;
  }
  std::vector<std::pair<PortError::Kind, PortProblem>> Problems() {
    std::scoped_lock guard(mutex);
    return problems;
  }
  std::vector<std::string> Errors() {
    std::scoped_lock guard(mutex);
    return errors;
  }

  std::vector<std::uint32_t> DropReports() {
    std::scoped_lock guard(mutex);
    return dropReports;
  }

  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> linesLost{0};
  // Every byte received is answered at once with kEchoLength of it: longer answers than
  // requests, as a device's, so that paced answers queue up behind each other.
  static constexpr std::uint32_t kEchoLength = 5;
  std::atomic<bool> echo{false};

 protected:
  void OnPortOpened() override { ++opened; }
  void OnPortClosed() override { ++closed; }
  void OnLineLost() override { ++linesLost; }
  void OnReceive(const std::uint8_t* data, std::uint32_t count) override {
    {
      std::scoped_lock guard(mutex);
      received.insert(received.end(), data, data + count);
    }
    for (std::uint32_t i = 0; echo && i < count; ++i) {
      const Bytes reply(kEchoLength, data[i]);
      SendBlock(reply.data(), kEchoLength);
    }
  }
  void OnBlocksDropped(std::uint32_t blocks) override {
    std::scoped_lock guard(mutex);
    dropReports.push_back(blocks);
  }
  void OnCommEvent(std::uint32_t code) override {
    std::scoped_lock guard(mutex);
    events.push_back(code);
  }
  void OnPortError(const PortError& error) override {
    std::scoped_lock guard(mutex);
    errors.push_back(error.text);
    problems.emplace_back(error.kind, error.Problem());
  }

 private:
  std::mutex mutex;
  Bytes received;
  std::vector<std::uint32_t> dropReports;
  std::vector<std::string> errors;
  std::vector<std::pair<PortError::Kind, PortProblem>> problems;
  std::vector<std::uint32_t> events;
};

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.portName = pty.path;
    port.baudRate = 115'200;
    port.CalcTimeouts();
    port.bufferSize = 1'024;
  }

  PtyPair pty;
  RecordingPort port;
};

TEST(CalcTimeouts, FollowTheCharacterTime) {
  RecordingPort port;
  EXPECT_EQ(port.timeouts.readInterval, 2u);
  EXPECT_EQ(port.timeouts.readTotalPerByte, 2u);
  EXPECT_EQ(port.timeouts.readTotalConstant, 5u);
  EXPECT_EQ(port.timeouts.writeTotalPerByte, 1u);
  EXPECT_EQ(port.timeouts.writeTotalConstant, 10u);
  port.baudRate = 115'200;
  port.CalcTimeouts();
  EXPECT_EQ(port.timeouts.readInterval, 1u);
  EXPECT_EQ(port.timeouts.readTotalPerByte, 1u);
  EXPECT_EQ(port.timeouts.readTotalConstant, 1u);
  EXPECT_EQ(port.timeouts.writeTotalPerByte, 1u);
  EXPECT_EQ(port.timeouts.writeTotalConstant, 10u);
}

TEST_F(SerialPortTest, DeliversEveryChunkInOrder) {
  ASSERT_TRUE(port.OpenPort());
  EXPECT_EQ(port.opened, 1);
  Bytes sent;
  for (int chunk = 0; chunk < 5; ++chunk) {
    const Bytes bytes(100, static_cast<std::uint8_t>(chunk * 50));
    pty.Write(bytes);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Eventually([&] { return port.Received().size() >= sent.size(); }));
  EXPECT_EQ(port.Received(), sent);
}

TEST_F(SerialPortTest, BytesOfEveryValuePassUnchanged) {
  ASSERT_TRUE(port.OpenPort());
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  pty.Write(all);
  ASSERT_TRUE(Eventually([&] { return port.Received().size() >= all.size(); }));
  EXPECT_EQ(port.Received(), all);
  port.SendBlock(all.data(), 256);
  EXPECT_EQ(pty.Read(256), all);
}

TEST_F(SerialPortTest, BlocksQueuedTogetherAreAllSentInOrder) {
  ASSERT_TRUE(port.OpenPort());
  const Bytes first{1, 2, 3};
  const Bytes second{4, 5};
  port.SendBlock(first.data(), 3);
  port.SendBlock(second.data(), 2);
  EXPECT_EQ(pty.Read(5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(port.Errors().empty());
}

// Blocks queued behind a held or paced one fill the queue; what does not fit is dropped whole,
// never cutting into a block that has begun to leave, and the drop is told once when the queue
// has emptied.
TEST_F(SerialPortTest, ABlockThatDoesNotFitIsDroppedWholeAndToldOnce) {
  struct Case {
    const char* name;
    bool pace;
    std::chrono::milliseconds hold;
  };
  for (const Case& c : {Case{"held", false, std::chrono::milliseconds(300)}, Case{"paced", true, {}}}) {
    SCOPED_TRACE(c.name);
    PtyPair line;
    RecordingPort paced;
    paced.portName = line.path;
    paced.baudRate = 115'200;
    paced.CalcTimeouts();
    paced.paceOutput = c.pace;
    ASSERT_TRUE(paced.OpenPort());
    constexpr std::uint32_t kBlock = 10;
    constexpr std::uint32_t kBlocks = 4'000;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      Bytes block(kBlock, static_cast<std::uint8_t>(i));
      block[0] = static_cast<std::uint8_t>(i >> 8);
      paced.SendBlock(block.data(), kBlock, i == 0 ? c.hold : std::chrono::milliseconds{});
    }
    Bytes heard;
    while (paced.DropReports().empty()) {
      const Bytes more = line.Read(4'096, std::chrono::seconds(2));
      heard.insert(heard.end(), more.begin(), more.end());
      ASSERT_TRUE(!more.empty() || !paced.DropReports().empty()) << "the queue stalled";
    }
    const Bytes rest = line.Read(kBlocks * kBlock, std::chrono::milliseconds(100));
    heard.insert(heard.end(), rest.begin(), rest.end());
    // Whole blocks, in order; the queue held at least its capacity's worth.
    ASSERT_EQ(heard.size() % kBlock, 0u);
    const std::uint32_t kept = static_cast<std::uint32_t>(heard.size() / kBlock);
    EXPECT_GE(kept, CSerialPort::kTransmitCapacity / kBlock);
    int last = -1;
    for (std::uint32_t b = 0; b < kept; ++b) {
      const auto* block = heard.data() + b * kBlock;
      const int index = block[0] << 8 | block[1];
      ASSERT_TRUE(std::all_of(block + 1, block + kBlock, [&](std::uint8_t v) { return v == block[1]; })) << b;
      ASSERT_GT(index, last);
      last = index;
    }
    EXPECT_EQ(paced.DropReports(), std::vector<std::uint32_t>{kBlocks - kept});
    EXPECT_TRUE(paced.Errors().empty());
  }
}

// Requests that arrive while paced replies are leaving are all read: none is purged unread as a
// reply starts to leave.
TEST_F(SerialPortTest, RequestsArrivingAsPacedRepliesLeaveAreAllRead) {
  port.paceOutput = true;
  port.echo = true;
  ASSERT_TRUE(port.OpenPort());
  Bytes requests;
  for (int i = 0; i < 3'000; ++i) {
    const Bytes request{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    pty.Write(request);
    requests.insert(requests.end(), request.begin(), request.end());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(Eventually([&] { return port.Received().size() >= requests.size(); }, std::chrono::seconds(10)));
  EXPECT_EQ(port.Received(), requests);
  Bytes answers;
  for (const std::uint8_t byte : requests) answers.insert(answers.end(), RecordingPort::kEchoLength, byte);
  EXPECT_EQ(pty.Read(answers.size(), std::chrono::seconds(30)), answers);
}

// A peer that stops reading fills the line; the rest of a write then waits for room without
// holding up what the peer sends meanwhile, nor a stop, nor anyone asking whether the port is open.
TEST_F(SerialPortTest, WriteWaitingForRoomNeitherHoldsUpReadingNorAStop) {
  ASSERT_TRUE(port.OpenPort());
  const Bytes block(CSerialPort::kTransmitCapacity, 0x5A);
  for (int i = 0; i < 8; ++i) port.SendBlock(block.data(), static_cast<std::uint32_t>(block.size()));
  // More than a pseudo-terminal holds: the last of it waits for tens of seconds of write time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pty.Write({1, 2, 3});
  EXPECT_TRUE(Eventually([&] { return port.Received() == Bytes{1, 2, 3}; }, std::chrono::seconds(2)));
  EXPECT_TRUE(port.IsOpen());
  const auto stopping = std::chrono::steady_clock::now();
  port.StopReader();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  EXPECT_TRUE(port.Errors().empty());
}

TEST_F(SerialPortTest, PortThatCannotBeOpenedIsRefusedWithTheSystemsReason) {
  ASSERT_TRUE(port.OpenPort());
  const std::string fixedText = "'.\nВероятно, порт занят другим приложеним.\n";
  struct Case {
    std::string device;
    std::string reason;
    PortProblem problem;
  };
  const Case cases[] = {
      {pty.path, "Device or resource busy", PortProblem::Busy},
      {"/dev/kpx-no-such-port", "No such file or directory", PortProblem::Missing},
      {"/tmp", "Is a directory", PortProblem::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    RecordingPort second;
    second.portName = c.device;
    EXPECT_FALSE(second.OpenPort());
    EXPECT_EQ(second.Errors(),
              std::vector<std::string>{"Невозможно открыть последовательный порт '" + c.device + fixedText + c.reason});
    EXPECT_EQ(second.Problems(), (std::vector<std::pair<PortError::Kind, PortProblem>>{
                                     {PortError::Kind::CannotOpen, c.problem}}));
    EXPECT_EQ(second.opened, 0);
    EXPECT_FALSE(second.IsOpen());
  }
}

// A backend whose every open fails with the reason given, as a device server's may be.
class RefusingBackend : public PosixPortBackend {
 public:
  explicit RefusingBackend(std::string why) : reason(std::move(why)) {}
  PortResult Open(const std::string&) override { return {PortResult::Failed, EIO, reason}; }

 private:
  std::string reason;
};

// A report is cut to 511 characters, whatever bytes they take, and never inside one: the log and
// the standard output stay UTF-8.
TEST(SerialPortReport, ALongReportIsCutAtWholeCharacters) {
  const auto characters = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(),
                         [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; });
  };
  const std::string name = "/dev/kpx-no-such-port";
  const std::string fixedText =
      "Невозможно открыть последовательный порт '" + name + "'.\nВероятно, порт занят другим приложеним.\n";
  std::string cyrillic;
  std::string ellipses;
  for (int i = 0; i < 600; ++i) {
    cyrillic += "Ж";
    ellipses += "…";
  }
  for (const std::string& reason : {cyrillic, "x" + cyrillic, ellipses, "x" + ellipses}) {
    SCOPED_TRACE(reason.substr(0, 4));
    RecordingPort port(std::make_unique<RefusingBackend>(reason));
    port.portName = name;
    EXPECT_FALSE(port.OpenPort());
    const auto errors = port.Errors();
    ASSERT_EQ(errors.size(), 1u);
    const std::string whole = fixedText + reason;
    ASSERT_EQ(whole.rfind(errors[0], 0), 0u) << errors[0];
    EXPECT_EQ(characters(errors[0]), 511);
    EXPECT_NE(static_cast<unsigned char>(whole[errors[0].size()]) & 0xC0, 0x80) << "cut inside a character";
  }
}

TEST_F(SerialPortTest, LostLineIsReportedOnceAndNeverSpins) {
  ASSERT_TRUE(port.OpenPort());
  pty.CloseMaster();
  ASSERT_TRUE(Eventually([&] { return !port.Errors().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto errors = port.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("WaitCommEvent() error: \"", 0), 0u) << errors[0];
  EXPECT_EQ(port.Problems(), (std::vector<std::pair<PortError::Kind, PortProblem>>{
                                 {PortError::Kind::LineLost, PortProblem::Gone}}));
  EXPECT_EQ(port.linesLost, 1) << "the owner may sound its tone, once";
}

TEST_F(SerialPortTest, ReopeningClosesOnceAndClosingTwiceIsRefused) {
  ASSERT_TRUE(port.OpenPort());
  ASSERT_TRUE(port.OpenPort());
  EXPECT_EQ(port.closed, 1);
  EXPECT_EQ(port.opened, 2);
  port.StopReader();
  EXPECT_TRUE(port.CloseDevice());
  EXPECT_FALSE(port.CloseDevice());
  port.StopReader();
  EXPECT_EQ(port.closed, 2);
}

// Closes the port from inside the receive callback and still queues a reply, as an owner may
// when a frame ends its session: the reader runs on until the callback returns.
class ClosingPort : public RecordingPort {
 protected:
  void OnReceive(const std::uint8_t* data, std::uint32_t count) override {
    RecordingPort::OnReceive(data, count);
    CloseDevice();
    const std::uint8_t reply[] = {0x55, 0xAA};
    SendBlock(reply, sizeof reply);
  }
};

TEST(SerialPortClosedInACallback, AReplyQueuedAfterTheCloseIsReportedOnceNotOnEveryPass) {
  PtyPair pty;
  ClosingPort port;
  port.portName = pty.path;
  ASSERT_TRUE(port.OpenPort());
  pty.Write({0x01});
  ASSERT_TRUE(Eventually([&] { return !port.Errors().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto errors = port.Errors();
  ASSERT_EQ(errors.size(), 1u) << errors.back();
  EXPECT_EQ(errors[0], "Failed to send data! The serial port wasn't initalied...");
}

// A backend whose event mask cannot be set, as a driver may refuse it.
class MaskRefusingBackend : public PosixPortBackend {
 public:
  explicit MaskRefusingBackend(std::atomic<bool>& settingsWritten) : written(settingsWritten) {}
  PortResult SetEventMask(std::uint32_t) override { return {PortResult::Failed, EINVAL, SystemErrorText(EINVAL)}; }
  PortResult WriteLineSettings(const LineSettings& settings) override {
    written = true;
    return PosixPortBackend::WriteLineSettings(settings);
  }

 private:
  std::atomic<bool>& written;
};

TEST(SerialPortSetup, FailedStepIsReportedAndTheRestSkippedButThePortServes) {
  PtyPair pty;
  std::atomic<bool> settingsWritten{false};
  RecordingPort port(std::make_unique<MaskRefusingBackend>(settingsWritten));
  port.portName = pty.path;
  EXPECT_TRUE(port.OpenPort());
  EXPECT_EQ(port.Errors(), std::vector<std::string>{"Ошибка при при работе с последовальным портом '" + pty.path +
                                                    "'.\nInvalid argument"});
  EXPECT_FALSE(settingsWritten);
  EXPECT_EQ(port.opened, 1);
  const Bytes block{7, 8, 9};
  port.SendBlock(block.data(), 3);
  EXPECT_EQ(pty.Read(3), block);
}

// Modem lines that the test sets, on a pty that has none of its own.
class ModemBackend : public PosixPortBackend {
 public:
  explicit ModemBackend(std::atomic<std::uint32_t>& modemBits) : bits(modemBits) {}
  bool ModemStatus(std::uint32_t& value) override {
    value = bits;
    return true;
  }

 private:
  std::atomic<std::uint32_t>& bits;
};

TEST(SerialPortLines, EachChangeOfALineIsReportedOnce) {
  PtyPair pty;
  std::atomic<std::uint32_t> bits{0};
  RecordingPort port(std::make_unique<ModemBackend>(bits));
  port.portName = pty.path;
  ASSERT_TRUE(port.OpenPort());

  bits = kModemCts;
  ASSERT_TRUE(Eventually([&] { return port.Events().size() >= 3; }));
  bits = kModemCts | kModemDsr;
  ASSERT_TRUE(Eventually([&] { return port.Events().size() >= 6; }));
  bits = kModemDsr | kModemCarrier;
  ASSERT_TRUE(Eventually([&] { return port.Events().size() >= 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Break and character received come with every line event of the mask 377; a line only when
  // it changed, in the order CTS, DSR, ring, carrier.
  EXPECT_EQ(port.Events(), (std::vector<std::uint32_t>{0x40, 0x01, 0x08, 0x40, 0x01, 0x10, 0x40, 0x01, 0x08, 0x20}));
}

// A link is made only where nothing is, or where an emulator that ended without removing its own
// left one: to a terminal that is gone, or to the very one this emulator has just been given
// (after kill -9 the next emulator often gets the same number).
TEST(DeviceLink, TakesOnlyAFreePathOrAStaleLink) {
  test::TempDir dir;
  PtyPair ours;
  PtyPair others;
  const auto at = dir / "line";
  struct Case {
    const char* name;
    std::function<void()> place;
    bool taken;
  };
  const Case cases[] = {
      {"nothing there", [] {}, true},
      {"a link to this terminal", [&] { std::filesystem::create_symlink(ours.path, at); }, true},
      {"a link to a terminal that is gone", [&] { std::filesystem::create_symlink("/dev/pts/999999", at); }, true},
      {"a link to another program's terminal", [&] { std::filesystem::create_symlink(others.path, at); }, false},
      {"a link to a file", [&] { std::filesystem::create_symlink("/etc/hostname", at); }, false},
      {"a file", [&] { test::WriteFileBytes(at, {1}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(at);
    c.place();
    EXPECT_EQ(DeviceLink::MayTake(at, ours.path), c.taken);
    std::string error;
    {
      DeviceLink link(at, ours.path, error);
      EXPECT_EQ(error.empty(), c.taken) << error;
      if (c.taken) {
        EXPECT_EQ(std::filesystem::read_symlink(at), ours.path);
      }
    }
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(at)), !c.taken) << "removed only if ours";
  }
}

// A USB adapter's driver as the backend sees it through the serial-settings seam.
class AdapterBackend : public PosixPortBackend {
 public:
  serial_struct driver{};
  bool hasSettings = true;
  bool refusesWrites = false;
  int writes = 0;

 protected:
  bool ReadSerialSettings(int, serial_struct& settings) override {
    if (hasSettings) settings = driver;
    return hasSettings;
  }
  bool WriteSerialSettings(int, const serial_struct& settings) override {
    if (refusesWrites) return false;
    ++writes;
    driver = settings;
    return true;
  }
};

// The low-latency flag is set at every open with the rest of the driver's settings as they were,
// and the adapter's own setting comes back at the close; ports without it are served all the same.
TEST(LowLatency, SetAtOpenAndPutBackAtCloseAndRefusalsIgnored) {
  struct Case {
    const char* name;
    int flagsBefore;
    bool hasSettings;
    bool refusesWrites;
    int flagsOpen;
    int writes;
  };
  constexpr int kOther = ASYNC_SKIP_TEST | ASYNC_SPD_CUST;
  const Case cases[] = {
      {"flag clear", kOther, true, false, kOther | ASYNC_LOW_LATENCY, 2},
      {"flag set already", kOther | ASYNC_LOW_LATENCY, true, false, kOther | ASYNC_LOW_LATENCY, 0},
      {"no settings (a pty)", kOther, false, false, kOther, 0},
      {"settings refused", kOther, true, true, kOther, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    AdapterBackend adapter;
    adapter.driver.flags = c.flagsBefore;
    adapter.driver.baud_base = 24'000'000;
    adapter.driver.custom_divisor = 7;
    adapter.driver.xmit_fifo_size = 256;
    adapter.hasSettings = c.hasSettings;
    adapter.refusesWrites = c.refusesWrites;
    ASSERT_TRUE(adapter.Open(pty.path).Ok());
    EXPECT_EQ(adapter.driver.flags, c.flagsOpen);
    EXPECT_EQ(adapter.driver.baud_base, 24'000'000);
    EXPECT_EQ(adapter.driver.custom_divisor, 7);
    EXPECT_EQ(adapter.driver.xmit_fifo_size, 256);
    adapter.Close();
    EXPECT_EQ(adapter.driver.flags, c.flagsBefore) << "the adapter's own setting is back";
    EXPECT_EQ(adapter.writes, c.writes);
  }
}

}  // namespace
}  // namespace kpx::serial
