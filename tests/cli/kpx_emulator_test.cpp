/*
 * Runs the emulator binary as a one-shot command-line tool and compares its exit status, standard
 * output, error output and the image files it writes with expectations built here. FormattedImage
 * builds the bytes of a freshly formatted image, and PutU32 and PutI16 patch header fields into it
 * where a load moves cursors. Every run goes through the fixture's Emulator inside the test's
 * temporary folder, usually with the data folder from DataDir. Later steps in a test rely on the
 * images left by earlier runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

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
  // The whole image, header plus data area, starts as 0xFF, and unwritten data keeps that value.
  Bytes image(KPX_HEADER_SIZE + dataSize, 0xFF);
  // Header bytes 0 to 23 are zero except byte 0, which is 1, and bytes 24 to 95 are 0x5A.
  std::fill(image.begin(), image.begin() + 24, 0);
  image[0] = 1;
  std::fill(image.begin() + 24, image.begin() + 96, 0x5A);
  // Data starts at offset 96 and must be no longer than dataSize to fit in the image.
  std::copy(data.begin(), data.end(), image.begin() + 96);
  return image;
}

// memcpy writes the value in host byte order at any offset, with no alignment needed.
void PutU32(Bytes& image, std::size_t offset, std::uint32_t value) { std::memcpy(image.data() + offset, &value, 4); }
void PutI16(Bytes& image, std::size_t offset, std::int16_t value) { std::memcpy(image.data() + offset, &value, 2); }

class KpxEmulatorTest : public ::testing::Test {
 protected:
  // Runs inside the test's folder, so relative paths resolve there.
  RunResult Emulator(const std::string& arguments) {
    // Bounded: a command that blocks (on a pipe given as a file, say) fails instead of hanging.
    return test::RunCommand("timeout 60 " + std::string(KPX_EMULATOR_PATH) + " " + arguments, dir.path);
  }

  // Keeps the images inside the test's temporary folder, so they never outlive the test.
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
  // Matching is by substring, so "--save-journal" is also found inside "--save-journals".
  for (const char* option : {"--data-dir", "--load-firmware", "--load-journal", "--erase", "--save-journals",
                             "--save-journal", "--save-firmware", "--info", "--json", "--help", "--version",
                             "--headless", "--port", "--pty", "--link", "--no-reconnect", "--realtime", "--list-ports",
                             "--fault", "--fault-seed", "--pace", "--log", "--capture"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

TEST_F(KpxEmulatorTest, EraseCreatesFormattedImagesAndErasesTheJournals) {
  RunResult run = Emulator(DataDir() + " --erase");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Память эмулятора KPX стёрта.\n");
  // Erasing an empty data folder creates the images, with every data byte 0xFF.
  EXPECT_EQ(Image(KPX_FILE_F), FormattedImage(KPX_AREA_F_SIZE));
  EXPECT_EQ(Image(KPX_FILE_U), FormattedImage(KPX_AREA_U_SIZE));

  WriteFileBytes(dir / "j.jur", PatternBytes(KPX_JOURNAL_SIZE));
  // The load changes the J image, so the second erase has something to undo.
  ASSERT_EQ(Emulator(DataDir() + " --load-journal " + (dir / "j.jur").string()).status, 0);
  ASSERT_NE(Image(KPX_FILE_J), FormattedImage(KPX_AREA_J_SIZE));
  ASSERT_EQ(Emulator(DataDir() + " --erase").status, 0);
  EXPECT_EQ(Image(KPX_FILE_J), FormattedImage(KPX_AREA_J_SIZE));
}

TEST_F(KpxEmulatorTest, FirmwareLoadGivesAByteExactImage) {
  const Bytes firmware = PatternBytes(1'000, 3);
  WriteFileBytes(dir / "controller.bin", firmware);
  // The file name is given without an extension, and the program reads controller.bin by adding
  // ".bin".
  const RunResult run = Emulator(DataDir() + " --load-firmware " + (dir / "controller").string());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The firmware lands at data offset 0, and the header stays as it was formatted.
  EXPECT_EQ(Image(KPX_FILE_F), FormattedImage(KPX_AREA_F_SIZE, firmware));
}

TEST_F(KpxEmulatorTest, JournalLoadGivesAByteExactImage) {
  const Bytes journal = PatternBytes(KPX_JOURNAL_SIZE, 8);
  WriteFileBytes(dir / "saved.jur", journal);
  const RunResult run = Emulator(DataDir() + " --load-journal " + (dir / "saved.jur").string());
  ASSERT_EQ(run.status, 0) << run.err;

  // The expected slot keeps the journal's head as it is, then takes the remaining 64-byte blocks
  // from last to first.
  Bytes slot(journal.begin(), journal.begin() + KPX_JOURNAL_HEAD_SIZE);
  // The post-decrement in the condition starts at the last block and stops after the first block
  // past the head. For a 4-block journal with a 1-block head, the loop visits blocks 3, 2 and 1.
  for (std::size_t block = KPX_JOURNAL_SIZE / 64; block-- > KPX_JOURNAL_HEAD_SIZE / 64;) {
    slot.insert(slot.end(), journal.begin() + static_cast<long>(block * 64),
                journal.begin() + static_cast<long>(block * 64 + 64));
  }
  Bytes expected = FormattedImage(KPX_AREA_J_SIZE, slot);
  PutU32(expected, 4, 3'673'600);  // readPos: StartJ put it at slot 14
  // Offset 8 holds the journal size, and offset 16 holds that size less one 64-byte block.
  PutU32(expected, 8, KPX_JOURNAL_SIZE);
  PutU32(expected, 12, 3'673'600);
  PutU32(expected, 16, KPX_JOURNAL_SIZE - 64);
  PutI16(expected, 20, 0);
  PutI16(expected, 22, 1);
  EXPECT_EQ(Image(KPX_FILE_J), expected);
}

TEST_F(KpxEmulatorTest, ProblemsAreReportedWithTheirStatus) {
  // One byte more than the F area can hold.
  WriteFileBytes(dir / "huge.bin", PatternBytes(KPX_AREA_F_SIZE + 1));
  WriteFileBytes(dir / "short.jur", PatternBytes(100));
  WriteFileBytes(dir / "not-a-folder", {1});
  ASSERT_EQ(::mkfifo((dir / "pipe.jur").c_str(), 0600), 0);  // would block an open for ever
  struct Case {
    std::string arguments;
    int status;
    std::string errorPart;
  };
  // A missing file is named with ".bin" added. A data folder path that is a regular file gives
  // status 3. Using --port without --headless or the window, or an --rtc value without seconds,
  // gives 64.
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
    // Each case needs only part of the error output, found by substring.
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
  }
}

// Journals loaded from files come out as the same files, whichever way they are saved, and --info
// tells where they are.
TEST_F(KpxEmulatorTest, SavesGiveTheLoadedFilesBackAndInfoTellsWhatTheImagesHold) {
  Bytes firmware = PatternBytes(2'000, 5);
  firmware[1] = 42;  // version 2.98
  firmware[2] = 1;
  WriteFileBytes(dir / "fw.bin", firmware);
  ASSERT_EQ(Emulator(DataDir() + " --load-firmware " + (dir / "fw.bin").string()).status, 0);
  std::vector<Bytes> journals;
  // Three distinct journals are loaded in turn, so the order in which they are saved can be
  // checked.
  for (std::uint32_t load = 0; load < 3; ++load) {
    journals.push_back(PatternBytes(KPX_JOURNAL_SIZE, load + 20));
    WriteFileBytes(dir / "in.jur", journals.back());
    ASSERT_EQ(Emulator(DataDir() + " --load-journal " + (dir / "in").string()).status, 0);
  }

  const RunResult all = Emulator(DataDir() + " --save-journals " + (dir / "out").string());
  ASSERT_EQ(all.status, 0) << all.err;
  // Saved files are numbered from 01 and printed one per line, followed by a count line.
  EXPECT_EQ(all.out, (dir / "out" / "journal-01.jur").string() + "\n" + (dir / "out" / "journal-02.jur").string() +
                         "\n" + (dir / "out" / "journal-03.jur").string() + "\nСохранено журналов: 3, в папку " +
                         (dir / "out").string() + "\n");
  for (std::size_t k = 0; k < 3; ++k) {
    // journal-01 holds the journal loaded last, because saves go newest first.
    EXPECT_TRUE(ReadFileBytes(dir / "out" / ("journal-0" + std::to_string(k + 1) + ".jur")) == journals[2 - k]) << k;
  }
  EXPECT_EQ(Emulator(DataDir() + " --save-journal " + (dir / "newest").string()).status, 0);
  // --save-journal saves only the newest journal.
  EXPECT_TRUE(ReadFileBytes(dir / "newest.jur") == journals[2]);
  const RunResult saved = Emulator(DataDir() + " --save-firmware " + (dir / "area-f").string());
  EXPECT_EQ(saved.status, 0) << saved.err;
  // The printed name has ".bin" added.
  EXPECT_EQ(saved.out, "Сохранено: " + (dir / "area-f.bin").string() + "\n");
  const Bytes image = FormattedImage(KPX_AREA_F_SIZE, firmware);
  // The saved firmware is the F image's data area without its header.
  EXPECT_TRUE(ReadFileBytes(dir / "area-f.bin") == Bytes(image.begin() + KPX_HEADER_SIZE, image.end()));

  const RunResult refused = Emulator(DataDir() + " --save-firmware " + (dir / "area-f.bin").string());
  EXPECT_EQ(refused.status, 1);
  // An existing file is never overwritten, and the refusal gives status 1.
  EXPECT_EQ(refused.err, "Файл уже существует, он не заменён: " + (dir / "area-f.bin").string() + "\n");

  const RunResult info = Emulator(DataDir() + " --info");
  ASSERT_EQ(info.status, 0) << info.err;
  // The journal order matches the save order above, newest first.
  EXPECT_EQ(info.out,
            "firmware version: 2.98\n"
            "F cursors: read 0, write 0, read start 0, write start 0\n"
            "J slots: read 2, write 3\n"
            "J cursors: read 262400, write 787200, read start 262400, write start 787136\n"
            "journals, newest first: 2 1 0\n");
  // --json reports the same facts as a single JSON object.
  const RunResult json = Emulator(DataDir() + " --info --json");
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["firmwareVersion"], "2.98");
  EXPECT_EQ(parsed["f"]["writePos"], 0);
  EXPECT_EQ(parsed["j"]["readJournal"], 2);
  EXPECT_EQ(parsed["j"]["writeJournal"], 3);
  EXPECT_EQ(parsed["j"]["writePos"], 787200);
  EXPECT_EQ(parsed["journalsNewestFirst"], (std::vector<int>{2, 1, 0}));
}

TEST_F(KpxEmulatorTest, SavingAnErasedRingOrIntoAFolderThatCannotBeMadeIsSaid) {
  WriteFileBytes(dir / "not-a-folder", {1});
  struct Case {
    std::string arguments;
    int status;
    std::string out;
    std::string err;
  };
  // With no journal in memory, the folder save reports on standard output with status 0, while the
  // single save reports on error output with status 1. --info --json on empty images gives zero
  // cursors, an empty journal list and a word in place of a version.
  const Case cases[] = {
      {DataDir() + " --save-journals " + (dir / "out").string(), 0, "В памяти эмулятора нет журналов.\n", ""},
      {DataDir() + " --save-journal " + (dir / "newest").string(), 1, "", "В памяти эмулятора нет журналов.\n"},
      {DataDir() + " --info --json", 0,
       R"({"firmwareVersion":"нет","f":{"readPos":0,"writePos":0,"readStart":0,"writeStart":0},)"
       R"("j":{"readPos":0,"writePos":0,"readStart":0,"writeStart":0,"readJournal":0,"writeJournal":0},)"
       R"("journalsNewestFirst":[]})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Emulator(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // The refused single save created no file.
  EXPECT_FALSE(std::filesystem::exists(dir / "newest.jur"));

  WriteFileBytes(dir / "in.jur", PatternBytes(KPX_JOURNAL_SIZE));
  ASSERT_EQ(Emulator(DataDir() + " --load-journal " + (dir / "in.jur").string()).status, 0);
  // The folder cannot be made, because a component of its path is a regular file.
  const RunResult run = Emulator(DataDir() + " --save-journals " + (dir / "not-a-folder" / "out").string());
  EXPECT_EQ(run.status, 1);
  // rfind at position 0 checks that the error output starts with the message, and the system's
  // reason follows the last colon.
  EXPECT_EQ(run.err.rfind("Невозможно сохранить файл: " + (dir / "not-a-folder" / "out").string() + ": ", 0), 0u)
      << run.err;
}

}  // namespace
}  // namespace kpx
