/*
 * Checks the Windows serial-port listing by wiring in-memory version, device-interface, registry
 * and probe sources into WindowsPortSources, so each path of ListSerialPorts runs without the
 * system. The reported OS version picks one of three methods: the device-interface enumeration, a
 * fixed list of sixteen COM ports, or a walk of the Enum registry tree. Each test sets the
 * version, fills the sources and inspects the returned PortList. Failures arrive as
 * PortListingFailure carrying the source's error code in hex, and the tests also check that the
 * device set and every registry key are closed afterwards. A last group reads an adapter's latency
 * timer from the registry.
 */
#include "serial/port_enumeration_win32.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace kpx::serial {
namespace {

// --- In-memory stand-ins for the system's sources -------------------------------------------

class FakeVersion : public VersionSource {
 public:
  FakeVersion(std::uint32_t majorVersion, std::uint32_t platform) : major(majorVersion), platformId(platform) {}
  // Sets a fixed error code even on success, so a failure case can expect it in the message as
  // err=1f; the result depends only on fails.
  bool Read(std::uint32_t& majorVersion, std::uint32_t& platform, std::uint32_t& error) override {
    majorVersion = major;
    platform = platformId;
    error = 0x1f;
    return !fails;
  }
  std::uint32_t major;
  std::uint32_t platformId;
  bool fails = false;
};

// One device interface as the enumeration sees it; an empty optional is a property the device does
// not report.
struct FakeDevice {
  std::string path;
  std::optional<std::string> friendlyName;
  std::optional<std::string> description;
  std::optional<std::string> location;
};

class FakeInterfaces : public DeviceInterfaceSource {
 public:
  bool OpenSet(std::uint32_t& error) override {
    error = 0xd;
    open = !openFails;
    return open;
  }
  // The forced failure is checked before the end test, so failAt fails at that index even past the
  // list's end; the selection moves only on Found, and the two Selected methods below read it.
  Next Select(std::uint32_t index, std::uint32_t& error) override {
    if (failAt && index == *failAt) {
      error = 0x57;
      return Next::Failed;
    }
    if (index >= devices.size()) return Next::End;
    selected = index;
    return Next::Found;
  }
  // An empty path counts as a detail that cannot be read; the failure cases clear a path to force
  // that step to fail.
  bool SelectedPath(std::string& path, std::uint32_t& error) override {
    error = 0x7a;
    path = devices[selected].path;
    return !path.empty();
  }
  bool SelectedProperty(Property property, std::string& value) override {
    const FakeDevice& device = devices[selected];
    // Any property other than the two named ones reads the location.
    const auto& source = property == Property::FriendlyName        ? device.friendlyName
                         : property == Property::DeviceDescription ? device.description
                                                                   : device.location;
    if (source) value = *source;
    return source.has_value();
  }
  void CloseSet() override { open = false; }

  std::vector<FakeDevice> devices;
  bool openFails = false;
  std::optional<std::uint32_t> failAt;
  // Tracks whether the set is still open, so tests can check that CloseSet ran after success and
  // failure alike.
  bool open = false;

 private:
  std::size_t selected = 0;
};

// A key tree with its subkeys in order; keys named in `unopenable` refuse to open.
class FakeRegistry : public RegistrySource {
 public:
  // Subkeys keep insertion order, so EnumSubkey yields them in the order the tests add them, and
  // that order decides the order of the listed ports.
  struct Node {
    std::vector<std::pair<std::string, Node>> subkeys;
    std::map<std::string, std::string> values;
    Node& Child(const std::string& name) {
      for (auto& [key, node] : subkeys) {
        if (key == name) return node;
      }
      // An unknown name is appended after its siblings as an empty node.
      return subkeys.emplace_back(name, Node{}).second;
    }
  };

  // Adds an instance under Enum\enumerator\device with the values given.
  void AddInstance(const std::string& enumerator, const std::string& device, const std::string& instance,
                   std::map<std::string, std::string> values) {
    root.Child("Enum").Child(enumerator).Child(device).Child(instance).values = std::move(values);
  }

  bool OpenKey(Key parent, const std::string& subkey, Key& opened) override {
    // The local-machine handle maps to the root; any other parent must be a key opened earlier and
    // not yet closed, or at() throws.
    Node* from = parent == kLocalMachine ? &root : openKeys.at(parent);
    for (auto& [name, node] : from->subkeys) {
      // Names compare exactly, and an unopenable name refuses at any depth, not only on one path.
      if (name == subkey && !unopenable.count(subkey)) {
        // Each open gets a fresh handle counting up from 100, recorded in openKeys until CloseKey;
        // tests check that map to find keys left open.
        opened = nextKey++;
        openKeys[opened] = &node;
        return true;
      }
    }
    return false;
  }
  bool EnumSubkey(Key key, std::uint32_t index, std::string& name) override {
    const Node* node = openKeys.at(key);
    if (index >= node->subkeys.size()) return false;
    name = node->subkeys[index].first;
    return true;
  }
  bool QueryValue(Key key, const std::string& name, std::string& value) override {
    const auto& values = openKeys.at(key)->values;
    const auto found = values.find(name);
    if (found == values.end()) return false;
    value = found->second;
    return true;
  }
  void CloseKey(Key key) override { openKeys.erase(key); }

  Node root;
  std::set<std::string> unopenable;
  std::map<Key, Node*> openKeys;

 private:
  Key nextKey = 100;
};

class FakeProbe : public PortProbe {
 public:
  // Records every path tried; a held path reports that it cannot open, and the listing then marks
  // that entry unavailable.
  bool Opens(const std::string& devicePath) override {
    probed.push_back(devicePath);
    return !held.count(devicePath);
  }
  std::set<std::string> held;
  std::vector<std::string> probed;
};

class PortEnumerationTest : public ::testing::Test {
 protected:
  PortList List() {
    // Seeded with an entry that no case expects, so the size checks prove the listing clears the
    // list before filling it.
    PortList list{SSerInfo{"stale", "STALE", "stale", false, "", false}};
    ListSerialPorts(list, sources);
    return list;
  }

  // Fills the caller's list, so the test can see what was kept when the exception left part-way
  // through.
  std::string Failure(PortList& list) {
    try {
      ListSerialPorts(list, sources);
    } catch (const PortListingFailure& failure) {
      return failure.what();
    }
    return "(nothing raised)";
  }

  FakeVersion version{10, VersionSource::kPlatformNt};
  FakeInterfaces interfaces;
  FakeRegistry registry;
  FakeProbe probe;
  // Declared after the four sources it is built from, since members are initialised in declaration
  // order.
  WindowsPortSources sources{version, interfaces, registry, probe};
};

// --- The interface method and the name completion --------------------------------------------

TEST_F(PortEnumerationTest, InterfaceEntriesTakeTheirPortNameFromTheFriendlyName) {
  struct Case {
    const char* friendlyName;
    const char* portName;
  };
  // The expected name is the text between the first '(' and the last ')', e.g. "A (B) (COM1)"
  // gives "B) (COM1"; an unclosed parenthesis, none at all, or nothing before it gives an empty
  // name, and "COM5-1" is cut to "COM5".
  const Case cases[] = {
      {"USB Serial Port (COM7)", "COM7"},
      {"Bluetooth Port (COM5-1)", "COM5"},
      {"Modem (COM3", ""},
      {"No parenthesis", ""},
      {" (COM2)", ""},
      {"A (B) (COM1)", "B) (COM1"},
  };
  for (const Case& c : cases) {
    // Each path embeds its friendly name so entries stay traceable; the location "USB1" makes
    // every entry USB.
    interfaces.devices.push_back({std::string("\\\\?\\dev#") + c.friendlyName, c.friendlyName, "Driver text", "USB1"});
  }
  const PortList list = List();
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(cases[i].friendlyName);
    EXPECT_EQ(list[i].portName, cases[i].portName);
    EXPECT_EQ(list[i].friendlyName, cases[i].friendlyName);
    EXPECT_EQ(list[i].description, cases[i].friendlyName) << "a missing port name makes the whole name the description";
    EXPECT_EQ(list[i].devicePath, std::string("\\\\?\\dev#") + cases[i].friendlyName);
    EXPECT_TRUE(list[i].isUsb);
  }
  EXPECT_FALSE(interfaces.open);
}

TEST_F(PortEnumerationTest, InterfaceDevicesWithoutNamesAreLeftOutAndNothingIsMerged) {
  // p2 lacks a friendly name and p3 a description, so both are dropped; p4 and p5 share COM4, yet
  // both stay because this method does not merge by port name.
  interfaces.devices = {
      {"p1", "Communications Port (COM1)", "Port", std::nullopt},
      {"p2", std::nullopt, "Port", "USB"},
      {"p3", "Twin (COM4)", std::nullopt, "USB"},
      {"p4", "Twin (COM4)", "Port", "PCI bus 0"},
      {"p5", "Twin (COM4)", "Port", "USB hub"},
  };
  // Only p4 fails to open, so only it is unavailable.
  probe.held = {"p4"};
  const PortList list = List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].portName, "COM1");
  EXPECT_EQ(list[0].description, "Communications Port (COM1)");
  EXPECT_FALSE(list[0].isUsb);
  EXPECT_EQ(list[1].devicePath, "p4");
  EXPECT_TRUE(list[1].unavailable);
  // Location "PCI bus 0" does not count as USB, while p5's "USB hub" does.
  EXPECT_FALSE(list[1].isUsb);
  EXPECT_EQ(list[2].devicePath, "p5");
  EXPECT_TRUE(list[2].isUsb);
  EXPECT_FALSE(list[2].unavailable);
}

TEST_F(PortEnumerationTest, InterfaceFailuresAreRaisedWithTheirCodes) {
  struct Case {
    const char* name;
    void (*arrange)(FakeInterfaces&);
    const char* message;
    std::size_t kept;
  };
  // Each case fails at a different step: opening the set, selecting the second interface, or
  // reading the second interface's path; kept counts the entries gathered before the failure.
  const Case cases[] = {
      {"no device set", [](FakeInterfaces& f) { f.openFails = true; }, "SetupDiGetClassDevs failed. (err=d)", 0},
      {"second interface", [](FakeInterfaces& f) { f.failAt = 1; }, "SetupDiEnumDeviceInterfaces failed. (err=57)", 1},
      {"no path", [](FakeInterfaces& f) { f.devices[1].path.clear(); },
       "SetupDiGetDeviceInterfaceDetail failed. (err=7a)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the fixture's interfaces between cases so earlier arrangements do not carry over.
    interfaces = FakeInterfaces();
    interfaces.devices = {{"p1", "First (COM1)", "Port", "USB"}, {"p2", "Second (COM2)", "Port", "USB"}};
    c.arrange(interfaces);
    PortList list;
    EXPECT_EQ(Failure(list), c.message);
    ASSERT_EQ(list.size(), c.kept);
    if (c.kept > 0) {
      EXPECT_EQ(list[0].portName, "") << "entries gathered before a failure are not completed";
    }
    EXPECT_FALSE(interfaces.open);
    // No entry is probed when the listing fails, since completion never runs.
    EXPECT_TRUE(probe.probed.empty());
  }
}

// --- The choice of method and the fixed list ------------------------------------------------

TEST_F(PortEnumerationTest, VersionChoosesTheMethod) {
  interfaces.devices = {{"p1", "Interface Port (COM9)", "Port", "USB"}};
  registry.AddInstance("ROOT", "*PNP0501", "0000", {{"PORTNAME", "COM2"}});
  struct Case {
    std::uint32_t major;
    std::uint32_t platform;
    std::size_t count;
    const char* firstPort;
  };
  // Major 5 and 6 on platform 2 use the interfaces (COM9), major 4 on platform 2 the sixteen fixed
  // ports, and platform 1 the registry walk (COM2).
  for (const Case c : {Case{5, 2, 1, "COM9"}, Case{6, 2, 1, "COM9"}, Case{4, 2, 16, "COM1"}, Case{4, 1, 1, "COM2"}}) {
    SCOPED_TRACE(::testing::Message() << c.major << "/" << c.platform);
    version.major = c.major;
    version.platformId = c.platform;
    const PortList list = List();
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list[0].portName, c.firstPort);
  }
  version.fails = true;
  PortList list;
  EXPECT_EQ(Failure(list), "Could not get OS version. (err=1f)");
}

TEST_F(PortEnumerationTest, FixedListHoldsSixteenPortsAndMarksTheMissing) {
  version.major = 4;
  // Fixed entries use the \\.\COMn device path, so only COM2, at index 1, is held.
  probe.held = {"\\\\.\\COM2"};
  const PortList list = List();
  ASSERT_EQ(list.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string name = "COM" + std::to_string(i + 1);
    EXPECT_EQ(list[i].portName, name);
    EXPECT_EQ(list[i].devicePath, "\\\\.\\" + name);
    EXPECT_EQ(list[i].friendlyName, name);
    EXPECT_EQ(list[i].description, name);
    EXPECT_EQ(list[i].unavailable, i == 1);
  }
}

// --- The registry walk ----------------------------------------------------------------------

class RegistryWalkTest : public PortEnumerationTest {
 protected:
  // Major 4 on platform 1 selects the registry walk for every test of this group.
  RegistryWalkTest() {
    version.major = 4;
    version.platformId = 1;
  }
};

TEST_F(RegistryWalkTest, InstancesBecomeEntriesMergedByExactPortName) {
  // The walk follows insertion order: ROOT's three *PNP0501 instances, then *PNP0500, *PNP0400,
  // USBPORTS and BIOS. LPT1 and the instance without PORTNAME are left out. BIOS's COM1 merges
  // into the first COM1, keeping its place but taking its data. "com1" differs in case and stays
  // separate, which leaves four entries.
  registry.AddInstance("ROOT", "*PNP0501", "0000", {{"PORTNAME", "COM1"}, {"FRIENDLYNAME", "Old (COM1)"}});
  registry.AddInstance("ROOT", "*PNP0501", "0001", {{"PORTNAME", "COM2"}});
  registry.AddInstance("ROOT", "*PNP0500", "0000", {{"PORTNAME", "com1"}, {"FRIENDLYNAME", "A (B) (COM1)"}});
  registry.AddInstance("ROOT", "*PNP0400", "0000", {{"PORTNAME", "LPT1"}});
  registry.AddInstance("ROOT", "*PNP0501", "0002", {{"FRIENDLYNAME", "No port name"}});
  registry.AddInstance("USBPORTS", "ANYNAME", "0000", {{"PORTNAME", "COM5"}, {"FRIENDLYNAME", "USB Port (COM5)"}});
  registry.AddInstance("BIOS", "*PNP0501", "0000",
                       {{"PORTNAME", "COM1"}, {"FRIENDLYNAME", "Communications Port (COM1)"}});
  // COM5 comes from the USBPORTS enumerator, which the test expects to be marked USB; holding its
  // path makes it unavailable too.
  probe.held = {"\\\\.\\COM5"};

  const PortList list = List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].portName, "COM1") << "the first instance's place";
  EXPECT_EQ(list[0].friendlyName, "Communications Port (COM1)") << "the last instance's data";
  // The description is the friendly name without its port suffix; COM2 has no friendly name and
  // uses its port name for both.
  EXPECT_EQ(list[0].description, "Communications Port");
  EXPECT_EQ(list[1].portName, "COM2");
  EXPECT_EQ(list[1].friendlyName, "COM2");
  EXPECT_EQ(list[1].description, "COM2");
  EXPECT_EQ(list[2].portName, "com1");
  EXPECT_EQ(list[2].description, "A (B) (COM1)");
  EXPECT_EQ(list[3].portName, "COM5");
  EXPECT_TRUE(list[3].isUsb);
  EXPECT_TRUE(list[3].unavailable);
  EXPECT_FALSE(list[0].isUsb);
  EXPECT_TRUE(registry.openKeys.empty());
}

// The FTDI driver keeps each adapter's latency timer beside its port name; other ports have none.
TEST(FtdiLatencyTimer, IsReadFromTheAdaptersDeviceParameters) {
  FakeRegistry registry;
  // Two adapters under the bus key, each with its port name and latency timer in Device
  // Parameters; the lookup matches on PortName.
  auto& bus = registry.root.Child(kFtdiBusKey);
  bus.Child("VID_0403+PID_6001+A1B2C3A").Child("0000").Child("Device Parameters").values = {
      {"PortName", "COM3"}, {"LatencyTimer", "16"}};
  bus.Child("VID_0403+PID_6001+D4E5F6A").Child("0000").Child("Device Parameters").values = {
      {"PortName", "COM7"}, {"LatencyTimer", "1"}};
  EXPECT_EQ(FtdiLatencyTimer(registry, "COM3"), 16u);
  EXPECT_EQ(FtdiLatencyTimer(registry, "COM7"), 1u);
  // No adapter carries COM1, so there is no value, just as with a registry that lacks the bus key
  // entirely.
  EXPECT_FALSE(FtdiLatencyTimer(registry, "COM1").has_value());
  EXPECT_TRUE(registry.openKeys.empty()) << "every key is closed again";
  FakeRegistry withoutFtdi;
  EXPECT_FALSE(FtdiLatencyTimer(withoutFtdi, "COM3").has_value());
  // The warning text names the port and the timer in milliseconds.
  EXPECT_NE(SlowLatencyTimerText("COM3", 16).find("COM3: 16 мс"), std::string::npos);
}

TEST_F(RegistryWalkTest, KeysThatCannotBeOpenedAreRaisedByTheirPath) {
  struct Case {
    const char* unopenable;
    const char* message;
    std::size_t kept;
  };
  // The walk visits ROOT before BIOS. A refused Enum keeps nothing, and a refused BIOS or *PNP0500
  // keeps only ROOT's COM1. A refused 0007 keeps COM1 plus BIOS's 0000, and an instance key is
  // reported with the middle of its path elided.
  const Case cases[] = {
      {"Enum", "Could not read from HKLM\\Enum", 0},
      {"BIOS", "Could not read from HKLM\\Enum\\BIOS", 1},
      {"*PNP0500", "Could not read from HKLM\\Enum\\BIOS\\*PNP0500", 1},
      {"0007", "Could not read from HKLM\\Enum\\...\\0007", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unopenable);
    // A fresh registry for each case, so no unopenable name or open handle from the previous case
    // carries over.
    registry = FakeRegistry();
    registry.AddInstance("ROOT", "*PNP0501", "0000", {{"PORTNAME", "COM1"}});
    registry.AddInstance("BIOS", "*PNP0500", "0000", {{"PORTNAME", "COM2"}});
    registry.AddInstance("BIOS", "*PNP0500", "0007", {{"PORTNAME", "COM3"}});
    registry.unopenable = {c.unopenable};
    PortList list;
    EXPECT_EQ(Failure(list), c.message);
    EXPECT_EQ(list.size(), c.kept);
    EXPECT_TRUE(registry.openKeys.empty()) << "every key is closed on the way out";
  }
}

}  // namespace
}  // namespace kpx::serial
