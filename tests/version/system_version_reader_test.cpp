/*
 * Compares CFwResourceVer's default reading of the running program with the Windows version API on
 * the same executable file. Both must agree on the fixed record byte for byte, the translation
 * table's size and first entry, and the ProductVersion and CompanyName strings.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "version/resource_ver.h"

namespace kpx::version {
namespace {

// The system's own reader of version resources, on this program's resource, must find what
// ours finds: the same fixed record, translation and strings.
TEST(SystemVersionReader, AgreesWithOurReaderOnThisProgram) {
  const CFwResourceVer ours;
  ASSERT_FALSE(ours.versionData.empty());

  // One extra zeroed character keeps the path terminated even when GetModuleFileNameA fills all
  // MAX_PATH characters.
  char path[MAX_PATH + 1] = {};
  ASSERT_GT(::GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  std::vector<char> block(::GetFileVersionInfoSizeA(path, &ignored));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(::GetFileVersionInfoA(path, 0, static_cast<DWORD>(block.size()), block.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(std::memcmp(value, ours.fixedInfo.data(), ours.fixedInfo.size()), 0);

  ASSERT_TRUE(::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, ours.translationTableSize);
  ASSERT_EQ(ours.productVersion.size(), 1u);
  std::uint32_t firstTranslation = 0;
  // Copying out the first four bytes avoids reading a possibly unaligned uint32 in place.
  std::memcpy(&firstTranslation, value, sizeof firstTranslation);
  EXPECT_EQ(ours.productVersion[0].translation, firstTranslation);

  // The strings are looked up under a fixed table name, so the program's resource must hold a
  // "040904e4" table for this to pass.
  ASSERT_TRUE(::VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\ProductVersion", &value, &length));
  EXPECT_STREQ(static_cast<const char*>(value), KPX_PROJECT_VERSION);
  EXPECT_EQ(ours.productVersion[0].text, KPX_PROJECT_VERSION);
  ASSERT_TRUE(::VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\CompanyName", &value, &length));
  ASSERT_EQ(ours.companyName.size(), 1u);
  EXPECT_EQ(ours.companyName[0].text, static_cast<const char*>(value));
}

}  // namespace
}  // namespace kpx::version
