/*
 * Checks the Linux port listing against a fake sysfs built in a temporary directory. FakeSysfs
 * lays out class/tty entries whose device links point into a devices tree, with an optional driver
 * link and a type file. ListPortsFromSysfs reads that tree into a PortList, whose order, names,
 * USB flags and unavailable flags are compared. Other tests check that a missing class raises
 * PortListingFailure naming the path, and that DescribePort reaches an adapter's by-id path and
 * latency timer from either of its names. They also check that PosixPortProbe tells a free pty
 * from one under another descriptor's exclusive flock, or from a path that does not exist.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>

#include "serial/port_enumeration_linux.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace kpx::serial {
namespace {

namespace fs = std::filesystem;

// A sysfs tty class as the kernel lays it out, in a temporary folder.
class FakeSysfs {
 public:
  // The class folder exists from the start, so a machine with only virtual ttys lists as empty
  // instead of failing the way a missing class does.
  FakeSysfs() { fs::create_directories(ClassTty()); }

  fs::path ClassTty() const { return dir.path / "class" / "tty"; }

  // A tty whose device sits at `devicePath` below the fake devices tree.
  void AddPort(const std::string& name, const std::string& devicePath, const std::string& driver,
               const std::string& type = "4") {
    const fs::path device = dir.path / "devices" / devicePath;
    fs::create_directories(device);
    if (!driver.empty()) {
      fs::create_directories(dir.path / "drivers" / driver);
      // The device's driver link points at drivers/<driver>; an empty driver leaves the device
      // with no link at all.
      fs::create_directory_symlink(dir.path / "drivers" / driver, device / "driver");
    }
    const fs::path tty = ClassTty() / name;
    fs::create_directories(tty);
    // AddVirtual makes entries with neither this link nor a type file, and none of those entries
    // is listed.
    fs::create_directory_symlink(device, tty / "device");
    Write(tty / "type", type);
  }
  void AddVirtual(const std::string& name) { fs::create_directories(ClassTty() / name); }
  void Write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    // Each file holds its text and a newline, the way sysfs attributes read.
    std::ofstream(file) << text << "\n";
  }
  fs::path Devices() const { return dir.path / "devices"; }

  test::TempDir dir;
};

TEST(SysfsPorts, ListsRealPortsNamedInTheSystemsStyle) {
  FakeSysfs sysfs;
  sysfs.AddPort("ttyS0", "platform/serial8250/tty/ttyS0", "serial8250");
  // Type 0: ttyS1 is left out of the expected list.
  sysfs.AddPort("ttyS1", "platform/serial8250/tty/ttyS1", "serial8250", "0");
  sysfs.AddPort("ttyS10", "pnp/00:05/tty/ttyS10", "serial");
  sysfs.AddPort("ttyS2", "pnp/00:04/tty/ttyS2", "port");
  sysfs.AddPort("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", "ftdi_sio");
  // The product file sits two levels above the interface directory. ttyUSB0 is named from it,
  // while ttyACM0, which has none, is named by its driver.
  sysfs.Write(sysfs.Devices() / "pci0000:00/usb1/1-1/product", "FT232R USB UART");
  sysfs.AddPort("ttyACM0", "pci0000:00/usb2/2-1/2-1:1.0/tty/ttyACM0", "cdc_acm");
  sysfs.AddVirtual("tty0");
  sysfs.AddVirtual("ptmx");
  sysfs.AddVirtual("console");
  // The console's active file names ttyS0, the one port the expected list marks unavailable.
  sysfs.Write(sysfs.ClassTty() / "console" / "active", "tty0 ttyS0");

  PortList list;
  ListPortsFromSysfs(list, {sysfs.ClassTty(), "/dev"});
  struct Expected {
    const char* portName;
    const char* friendlyName;
    bool isUsb;
    bool unavailable;
  };
  // Sorted with ttyS2 before ttyS10, so the number in a name is compared as a number, not as text.
  const Expected expected[] = {
      {"/dev/ttyACM0", "cdc_acm (ttyACM0)", true, false},         {"/dev/ttyS0", "Serial port (ttyS0)", false, true},
      {"/dev/ttyS2", "Serial port (ttyS2)", false, false},        {"/dev/ttyS10", "Serial port (ttyS10)", false, false},
      {"/dev/ttyUSB0", "FT232R USB UART (ttyUSB0)", true, false},
  };
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].portName);
    EXPECT_EQ(list[i].portName, expected[i].portName);
    EXPECT_EQ(list[i].devicePath, expected[i].portName);
    EXPECT_EQ(list[i].friendlyName, expected[i].friendlyName);
    EXPECT_EQ(list[i].isUsb, expected[i].isUsb);
    EXPECT_EQ(list[i].unavailable, expected[i].unavailable);
  }
}

TEST(SysfsPorts, MachineWithoutSerialPortsGivesAnEmptyList) {
  FakeSysfs sysfs;
  sysfs.AddVirtual("tty0");
  sysfs.AddVirtual("console");
  PortList list;
  ListPortsFromSysfs(list, {sysfs.ClassTty(), "/dev"});
  EXPECT_TRUE(list.empty());
}

TEST(SysfsPorts, MissingClassIsRaisedAsText) {
  test::TempDir dir;
  PortList list;
  try {
    // The class path does not exist, and the failure's text must name it.
    ListPortsFromSysfs(list, {dir / "nothing", "/dev"});
    FAIL() << "nothing raised";
  } catch (const PortListingFailure& failure) {
    const std::string message = failure.what();
    EXPECT_NE(message.find((dir / "nothing").string()), std::string::npos) << message;
  }
}

// An FTDI adapter: its stable path under by-id, which --port takes too, and its latency timer; a
// port of the machine has neither.
TEST(SysfsPorts, AdaptersTellTheirStablePathAndLatencyTimer) {
  FakeSysfs sysfs;
  sysfs.AddPort("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
  sysfs.Write(sysfs.Devices() / "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer", "16");
  sysfs.AddPort("ttyS0", "pnp/00:04/tty/ttyS0", "serial");
  const fs::path dev = sysfs.dir / "dev";
  sysfs.Write(dev / "ttyUSB0", "");
  sysfs.Write(dev / "ttyS0", "");
  const fs::path byId = dev / "serial" / "by-id";
  fs::create_directories(byId);
  // A relative link, resolved from by-id two levels up to dev/ttyUSB0.
  fs::create_symlink("../../ttyUSB0", byId / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  const SysfsLayout layout{sysfs.ClassTty(), dev, byId};

  // The plain device path and its by-id alias must describe the same adapter.
  for (const fs::path& named : {dev / "ttyUSB0", byId / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"}) {
    const PortDetails adapter = DescribePort(named.string(), layout);
    EXPECT_EQ(adapter.stablePath, (byId / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0").string());
    EXPECT_EQ(adapter.latencyTimerMs, 16u);
  }
  const PortDetails machine = DescribePort((dev / "ttyS0").string(), layout);
  EXPECT_EQ(machine.stablePath, "");
  EXPECT_FALSE(machine.latencyTimerMs.has_value());
}

TEST(PosixPortProbe, TellsAFreePortFromAHeldOrMissingOne) {
  test::PtyPair pty;
  PosixPortProbe probe;
  EXPECT_TRUE(probe.Opens(pty.path));
  const int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  // A second descriptor holds an exclusive non-blocking lock. While it does, the probe fails; once
  // it is closed, the port opens again.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(probe.Opens(pty.path));
  ::close(holder);
  EXPECT_TRUE(probe.Opens(pty.path));
  EXPECT_FALSE(probe.Opens("/dev/kpx-no-such-port"));
}

}  // namespace
}  // namespace kpx::serial
