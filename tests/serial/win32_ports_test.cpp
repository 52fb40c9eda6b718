#include <gtest/gtest.h>

#include "serial/port_enumeration_win32.h"

namespace kpx::serial {
namespace {

// Wine has no COM-port device interfaces: the method must end quietly with nothing, which also
// shows that the set is opened, walked to its end and released without a failure raised.
TEST(SetupApiInterfaceSource, ListsNothingWhereNoPortInterfaceIsPresent) {
  PortList list;
  SetupApiInterfaceSource interfaces;
  ASSERT_NO_THROW(ListPortsByInterface(list, interfaces));
  EXPECT_TRUE(list.empty());
}

// Only a port that no one maps: Wine would take the low COM numbers to the machine's own ttys.
TEST(Win32PortProbe, TellsThatAMissingPortCannotBeHad) { EXPECT_FALSE(Win32PortProbe().Opens("\\\\.\\COM199")); }

TEST(Win32VersionSource, ReportsAnNtSystem) {
  Win32VersionSource version;
  std::uint32_t major = 0, platform = 0, error = 0;
  ASSERT_TRUE(version.Read(major, platform, error));
  EXPECT_GE(major, 5u);
  EXPECT_EQ(platform, VersionSource::kPlatformNt);
}

}  // namespace
}  // namespace kpx::serial
