#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/port_backend_win32.h"
#include "serial/serial_port.h"
#include "support/com_pair_ends.h"

namespace kpx::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::ControllerEnd;
using test::PortNamed;

class RecordingPort : public CSerialPort {
 public:
  explicit RecordingPort(const std::string& name) {
    portName = name;
    baudRate = 115'200;
    bufferSize = 1'024;
    CalcTimeouts();
  }
  ~RecordingPort() override {
    StopReader();
    CloseDevice();
  }

  bool WaitForReceived(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return received.size() >= count; });
  }
  Bytes Received() {
    std::scoped_lock guard(lock);
    return received;
  }
  std::vector<std::string> Errors() {
    std::scoped_lock guard(lock);
    return errors;
  }

 protected:
  void OnReceive(const std::uint8_t* data, std::uint32_t count) override {
    std::scoped_lock guard(lock);
    received.insert(received.end(), data, data + count);
    changed.notify_all();
  }
  void OnPortError(const PortError& error) override {
    std::scoped_lock guard(lock);
    errors.push_back(error.text);
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  Bytes received;
  std::vector<std::string> errors;
};

class Win32ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulatorSide = PortNamed("KPX_TEST_PORT");
    controllerSide = PortNamed("KPX_TEST_PEER_PORT");
    if (emulatorSide.empty() || controllerSide.empty()) {
      GTEST_FAIL() << "run through the script that joins two COM ports: KPX_TEST_PORT and KPX_TEST_PEER_PORT";
    }
  }

  std::string emulatorSide;
  std::string controllerSide;
};

TEST_F(Win32ComTest, EveryByteValueCrossesBothWaysInOrder) {
  RecordingPort emulator(emulatorSide);
  ASSERT_TRUE(emulator.OpenPort());
  ControllerEnd controller(controllerSide);
  ASSERT_TRUE(controller.opened) << controller.failure;

  Bytes everyValue(256);
  for (std::size_t i = 0; i < everyValue.size(); ++i) everyValue[i] = static_cast<std::uint8_t>(i);
  for (int burst = 0; burst < 3; ++burst) {
    ASSERT_TRUE(controller.Send(everyValue));
  }
  ASSERT_TRUE(emulator.WaitForReceived(3 * 256, 5s)) << emulator.Received().size() << " bytes arrived";
  const Bytes received = emulator.Received();
  ASSERT_EQ(received.size(), 3u * 256u);
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], everyValue[i % 256]) << "at " << i;

  // Bytes that the driver could translate or take for flow control pass unchanged.
  const Bytes reply{0x55, 0xAA, 0x00, 0x11, 0x00, 0x11, 0x0D, 0x0A, 0x1A, 0x00};
  emulator.SendBlock(reply.data(), static_cast<std::uint32_t>(reply.size()));
  EXPECT_EQ(controller.Receive(reply.size(), 5s), reply);
  EXPECT_TRUE(emulator.Errors().empty());
}

// The reader keeps a read and a line-event wait outstanding; closing must end both, promptly,
// and leave the port to the next opener. (Wine lets a second opener in while the port is held,
// unlike Windows' own drivers, so exclusive use is not testable here.)
TEST_F(Win32ComTest, AClosedPortWithRequestsOutstandingOpensAgain) {
  auto first = std::make_unique<RecordingPort>(emulatorSide);
  ASSERT_TRUE(first->OpenPort());
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  first->StopReader();
  EXPECT_TRUE(first->CloseDevice());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  first.reset();

  RecordingPort second(emulatorSide);
  ASSERT_TRUE(second.OpenPort());
  ControllerEnd controller(controllerSide);
  ASSERT_TRUE(controller.Send({0x55, 0xAA, 0x00}));
  ASSERT_TRUE(second.WaitForReceived(3, 5s));
  EXPECT_EQ(second.Received(), (Bytes{0x55, 0xAA, 0x00}));
  EXPECT_TRUE(second.Errors().empty());
}

// A client purges before each request so that a late answer to the one before is not taken for
// the new one's: bytes that an outstanding read has already taken in must go too.
TEST_F(Win32ComTest, APurgeDropsWhatAnOutstandingReadAlreadyHolds) {
  ControllerEnd sender(emulatorSide);
  ControllerEnd client(controllerSide);
  ASSERT_TRUE(sender.opened && client.opened);
  EXPECT_FALSE(client.port->WaitForData(1ms));  // leaves a read outstanding
  ASSERT_TRUE(sender.Send({0xE1, 0xE2, 0xE3}));
  std::this_thread::sleep_for(200ms);  // the read completes, uncollected
  client.port->PurgeInput();
  ASSERT_TRUE(sender.Send({0x42}));
  EXPECT_EQ(client.Receive(1, 5s), Bytes{0x42});
  EXPECT_EQ(client.Receive(1, 200ms), Bytes{});
}

}  // namespace
}  // namespace kpx::serial
