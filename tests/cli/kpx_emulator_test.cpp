#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "memory/image_commands.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::PatternBytes;
using test::ReadFileBytes;
using test::RunResult;
using test::TempDir;
using test::WriteFileBytes;
using Bytes = std::vector<std::uint8_t>;

// What a freshly formatted image holds, with `data` from data offset 0 and 0xFF after it.
Bytes FormattedImage(std::uint32_t dataSize, const Bytes& data = {}) {
  Bytes image(KPX_HEADER_SIZE + dataSize, 0xFF);
  std::fill(image.begin(), image.begin() + 24, 0);
  image[0] = 1;
  std::fill(image.begin() + 24, image.begin() + 96, 0x5A);
  std::copy(data.begin(), data.end(), image.begin() + 96);
  return image;
}

void PutU32(Bytes& image, std::size_t offset, std::uint32_t value) { std::memcpy(image.data() + offset, &value, 4); }
void PutI16(Bytes& image, std::size_t offset, std::int16_t value) { std::memcpy(image.data() + offset, &value, 2); }

class KpxEmulatorTest : public ::testing::Test {
 protected:
  RunResult Emulator(const std::string& arguments) {
    // Bounded: a command that blocks (on a pipe given as a file, say) fails instead of hanging.
    return test::RunCommand("timeout 60 " + std::string(KPX_EMULATOR_PATH) + " " + arguments, dir.path);
  }

  std::string DataDir() const { return "--data-dir " + (dir / "data").string(); }
  Bytes Image(const char* name) const { return ReadFileBytes(dir / "data" / name); }

  TempDir dir;
};

TEST_F(KpxEmulatorTest, VersionIsReadFromTheProgramsOwnBlock) {
  const RunResult run = Emulator("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, KPX_PROJECT_VERSION "\n");
}

TEST_F(KpxEmulatorTest, HelpDescribesEveryOption) {
  const RunResult run = Emulator("--help");
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--data-dir", "--load-firmware", "--load-journal", "--erase", "--help", "--version",
                             "--headless", "--port", "--pty", "--link", "--no-reconnect", "--realtime", "--list-ports",
                             "--fault", "--fault-seed", "--pace", "--log", "--capture"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

TEST_F(KpxEmulatorTest, EraseCreatesFormattedImagesAndErasesTheJournals) {
  RunResult run = Emulator(DataDir() + " --erase");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Память эмулятора KPX стёрта.\n");
  EXPECT_EQ(Image(KPX_FILE_F), FormattedImage(KPX_AREA_F_SIZE));
  EXPECT_EQ(Image(KPX_FILE_U), FormattedImage(KPX_AREA_U_SIZE));

  WriteFileBytes(dir / "j.jur", PatternBytes(KPX_JOURNAL_SIZE));
  ASSERT_EQ(Emulator(DataDir() + " --load-journal " + (dir / "j.jur").string()).status, 0);
  ASSERT_NE(Image(KPX_FILE_J), FormattedImage(KPX_AREA_J_SIZE));
  ASSERT_EQ(Emulator(DataDir() + " --erase").status, 0);
  EXPECT_EQ(Image(KPX_FILE_J), FormattedImage(KPX_AREA_J_SIZE));
}

TEST_F(KpxEmulatorTest, FirmwareLoadGivesAByteExactImage) {
  const Bytes firmware = PatternBytes(1'000, 3);
  WriteFileBytes(dir / "controller.bin", firmware);
  const RunResult run = Emulator(DataDir() + " --load-firmware " + (dir / "controller").string());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Image(KPX_FILE_F), FormattedImage(KPX_AREA_F_SIZE, firmware));
}

TEST_F(KpxEmulatorTest, JournalLoadGivesAByteExactImage) {
  const Bytes journal = PatternBytes(KPX_JOURNAL_SIZE, 8);
  WriteFileBytes(dir / "saved.jur", journal);
  const RunResult run = Emulator(DataDir() + " --load-journal " + (dir / "saved.jur").string());
  ASSERT_EQ(run.status, 0) << run.err;

  Bytes slot(journal.begin(), journal.begin() + KPX_JOURNAL_HEAD_SIZE);
  for (std::size_t block = KPX_JOURNAL_SIZE / 64; block-- > KPX_JOURNAL_HEAD_SIZE / 64;) {
    slot.insert(slot.end(), journal.begin() + static_cast<long>(block * 64),
                journal.begin() + static_cast<long>(block * 64 + 64));
  }
  Bytes expected = FormattedImage(KPX_AREA_J_SIZE, slot);
  PutU32(expected, 4, 3'673'600);  // readPos: StartJ put it at slot 14
  PutU32(expected, 8, KPX_JOURNAL_SIZE);
  PutU32(expected, 12, 3'673'600);
  PutU32(expected, 16, KPX_JOURNAL_SIZE - 64);
  PutI16(expected, 20, 0);
  PutI16(expected, 22, 1);
  EXPECT_EQ(Image(KPX_FILE_J), expected);
}

TEST_F(KpxEmulatorTest, ProblemsAreReportedWithTheirStatus) {
  WriteFileBytes(dir / "huge.bin", PatternBytes(KPX_AREA_F_SIZE + 1));
  WriteFileBytes(dir / "short.jur", PatternBytes(100));
  WriteFileBytes(dir / "not-a-folder", {1});
  ASSERT_EQ(::mkfifo((dir / "pipe.jur").c_str(), 0600), 0);  // would block an open for ever
  struct Case {
    std::string arguments;
    int status;
    std::string errorPart;
  };
  const Case cases[] = {
      {DataDir() + " --load-firmware " + (dir / "huge.bin").string(), 1, "Загруженый файл слишком велик!\n"},
      {DataDir() + " --load-journal " + (dir / "short").string(), 1, "Указанный файл имеет неверный размер!\n"},
      {DataDir() + " --load-firmware " + (dir / "absent").string(), 1,
       "Невозможно открыть файл: " + (dir / "absent.bin").string() + "\n"},
      {DataDir() + " --load-journal " + (dir / "pipe.jur").string(), 1,
       "Невозможно открыть файл: " + (dir / "pipe.jur").string() + "\n"},
      {"--data-dir " + (dir / "not-a-folder").string() + " --erase", 3,
       "Невозможно создать папку файлов образов памяти '" + (dir / "not-a-folder").string() + "': Not a directory"},
      {DataDir() + " --erase --port /dev/null", 64, "go with --headless or the window"},
      {DataDir() + " --headless --rtc 2038-01-19T03:14Z", 64,
       "option --rtc: '2038-01-19T03:14Z' is neither a time in UTC as YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Emulator(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kpx
