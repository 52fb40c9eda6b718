#include "version/resource_ver.h"

#include <gtest/gtest.h>

#include <random>

namespace kpx::version {
namespace {

using Strings = std::vector<std::pair<std::string, std::string>>;

// The cases give these two translations string tables named "040904e4" and "041904e3"; a
// translation whose table is absent contributes nothing, as the last case shows.
constexpr std::uint32_t kEnglish1252 = 0x04E40409;
constexpr std::uint32_t kRussian1251 = 0x04E30419;

VersionBlockContents Contents(std::vector<std::pair<std::string, Strings>> tables,
                              std::vector<std::uint32_t> translations) {
  VersionBlockContents contents;
  // Every block gets the same fixed record, so the cases differ only in their string tables and
  // translations.
  contents.fixedInfo = FixedInfo(4, 5, 6, 7);
  contents.stringTables = std::move(tables);
  contents.translations = std::move(translations);
  return contents;
}

TEST(ResourceVer, VersionTextFollowsTheTranslationTable) {
  struct Case {
    const char* name;
    std::optional<VersionBlockContents> contents;
    const char* text;
  };
  VersionBlockContents noTranslation = Contents({{"040904e4", {{"ProductVersion", "4.5.6.7"}}}}, {kEnglish1252});
  noTranslation.withTranslationValue = false;
  VersionBlockContents sixBytes =
      Contents({{"040904e4", {{"ProductVersion", "4.5.6.7"}}}, {"041904e3", {{"ProductVersion", "9.9"}}}},
               {kEnglish1252, kRussian1251});
  sixBytes.translationBytes = 6;
  const Case cases[] = {
      {"no block", std::nullopt, "0.0.0.0"},
      {"no translation table", noTranslation, "0.0.0.0"},
      {"one translation", Contents({{"040904e4", {{"ProductVersion", "4.5.6.7"}}}}, {kEnglish1252}), "4.5.6.7"},
      {"table name in capitals", Contents({{"040904E4", {{"ProductVersion", "4.5.6.7"}}}}, {kEnglish1252}), "4.5.6.7"},
      {"first translation decides",
       Contents({{"041904e3", {{"ProductVersion", "2.0"}}}, {"040904e4", {{"ProductVersion", "1.0"}}}},
                {kEnglish1252, kRussian1251}),
       "1.0"},
      {"first lacks the key",
       Contents({{"040904e4", {{"CompanyName", "Us"}}}, {"041904e3", {{"ProductVersion", "3.1"}}}},
                {kEnglish1252, kRussian1251}),
       "3.1"},
      {"six-byte table is one entry", sixBytes, "4.5.6.7"},
      {"commas and spaces kept", Contents({{"040904e4", {{"ProductVersion", "4, 5, 6, 7"}}}}, {kEnglish1252}),
       "4, 5, 6, 7"},
      {"no string table for the translation", Contents({{"040904e4", {{"ProductVersion", "1"}}}}, {kRussian1251}),
       "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<std::uint8_t>> block;
    if (c.contents) block = BuildVersionBlock(*c.contents);
    const CFwResourceVer reader(block);
    EXPECT_EQ(VersionText(reader), c.text);
  }
}

TEST(ResourceVer, ListsHoldOneValuePerTranslationThatHasTheKey) {
  const auto block = BuildVersionBlock(Contents(
      {{"040904e4", {{"CompanyName", "Us"}, {"FileVersion", "4.5.6.7"}}}, {"041904e3", {{"CompanyName", "Мы"}}}},
      {kEnglish1252, kRussian1251}));
  const CFwResourceVer reader(block);
  ASSERT_EQ(reader.companyName.size(), 2u);
  EXPECT_EQ(reader.companyName[0].text, "Us");
  EXPECT_EQ(reader.companyName[0].translation, kEnglish1252);
  EXPECT_EQ(reader.companyName[1].text, "Мы");
  EXPECT_EQ(reader.companyName[1].translation, kRussian1251);
  EXPECT_EQ(reader.fileVersion.size(), 1u);
  EXPECT_TRUE(reader.specialBuild.empty());
  // Two translations of four bytes each make 8.
  EXPECT_EQ(reader.translationTableSize, 8u);
  EXPECT_EQ(reader.fixedInfoSize, kFixedInfoSize);
  EXPECT_EQ(reader.fixedInfo[0], 0xBD) << "the fixed record's signature, copied whole";
  EXPECT_EQ(reader.fixedInfo[10], 4) << "file version 4.5.6.7: major in the high half of the first word";
  EXPECT_EQ(reader.fixedInfo[12], 7);
}

TEST(ResourceVer, DamagedBlocksGiveNothingAndAreNeverOverread) {
  const auto whole = BuildVersionBlock(Contents({{"040904e4", {{"ProductVersion", "4.5.6.7"}}}}, {kEnglish1252}));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    // Every prefix shorter than the whole block, from zero bytes up, must give the fallback text.
    const CFwResourceVer reader(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)));
    EXPECT_EQ(VersionText(reader), "0.0.0.0") << length;
  }
  // Lengths and value lengths bent every way: an answer or none, never a read outside.
  std::mt19937 random(1'008);
  // The fixed seed makes these 2,000 rounds of three random byte changes the same on every run, so
  // a failing round can be repeated.
  for (int round = 0; round < 2'000; ++round) {
    auto bent = whole;
    for (int flips = 0; flips < 3; ++flips) {
      bent[random() % bent.size()] = static_cast<std::uint8_t>(random());
    }
    const CFwResourceVer reader(bent);
    // Only a non-empty answer is required, since a changed byte may leave the block readable or
    // break it.
    EXPECT_FALSE(VersionText(reader).empty());
  }
}

TEST(ResourceVer, ThisProgramReadsItsOwnVersion) {
  EXPECT_EQ(ProgramVersionText(), KPX_PROJECT_VERSION);
  // A default-constructed reader reads the version block of the running program.
  const CFwResourceVer reader;
  EXPECT_FALSE(reader.moduleFileName.empty());
  EXPECT_EQ(reader.fixedInfo[12], KPX_PROJECT_VERSION_TWEAK) << "the fixed record's file version ends in the tweak";
}

}  // namespace
}  // namespace kpx::version
