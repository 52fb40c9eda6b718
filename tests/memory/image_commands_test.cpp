#include "memory/image_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::PatternBytes;
using test::TempDir;
using test::WriteFileBytes;

class ImageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Open(dir.path)) << store.LastError(); }

  ImageOutcome LoadFirmware(const std::filesystem::path& chosen) {
    const FirmwareFile file = ReadFirmwareFile(chosen);
    StoreFirmware(store, file.bytes);
    return file.outcome;
  }

  ImageOutcome LoadJournal(const std::filesystem::path& chosen) {
    const JournalFile file = ReadJournalFile(chosen);
    if (file.outcome.status == ImageStatus::Done) StoreJournal(store, file.slotImage);
    return file.outcome;
  }

  TempDir dir;
  MemoryStore store;
};

TEST_F(ImageCommandsTest, FirmwareIsCopiedFromOffsetZeroUpToTheAreaSize) {
  struct Case {
    const char* name;
    std::size_t fileSize;
    ImageStatus status;
    std::size_t stored;
  };
  const Case cases[] = {
      {"exact", KPX_AREA_F_SIZE, ImageStatus::Done, KPX_AREA_F_SIZE},
      {"one byte too many", KPX_AREA_F_SIZE + 1, ImageStatus::FirmwareTooLarge, KPX_AREA_F_SIZE},
      {"short", 1'000, ImageStatus::Done, 1'000},
      {"empty", 0, ImageStatus::Done, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto older = PatternBytes(KPX_AREA_F_SIZE, 5);
    std::memcpy(store.AreaF().data, older.data(), older.size());
    store.AreaF().header->readPos = 17;
    const auto content = PatternBytes(c.fileSize, 11);
    WriteFileBytes(dir / "image.bin", content);

    const ImageOutcome outcome = LoadFirmware(dir / "image.bin");
    EXPECT_EQ(outcome.status, c.status);
    const std::uint8_t* data = store.AreaF().data;
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + static_cast<long>(c.stored), data));
    EXPECT_TRUE(std::equal(older.begin() + static_cast<long>(c.stored), older.end(), data + c.stored));
    EXPECT_EQ(store.AreaF().header->readPos, 17u);
    EXPECT_EQ(store.CurrentId(), AreaId::J);
  }
  EXPECT_EQ(OutcomeText({ImageStatus::FirmwareTooLarge, {}, {}}), "Загруженый файл слишком велик!");
}

TEST_F(ImageCommandsTest, NameWithoutExtensionGetsTheLoadersExtension) {
  WriteFileBytes(dir / "firmware.bin", {1, 2, 3});
  EXPECT_EQ(LoadFirmware(dir / "firmware").status, ImageStatus::Done);
  EXPECT_EQ(store.AreaF().data[2], 3);

  WriteFileBytes(dir / "journal.jur", PatternBytes(KPX_JOURNAL_SIZE));
  const ImageOutcome journal = LoadJournal(dir / "journal");
  EXPECT_EQ(journal.status, ImageStatus::Done);
  EXPECT_EQ(journal.path, dir / "journal.jur");

  WriteFileBytes(dir / "firmware.dat", {9});
  EXPECT_EQ(LoadFirmware(dir / "firmware.dat").status, ImageStatus::Done);
  EXPECT_EQ(store.AreaF().data[0], 9);
}

TEST_F(ImageCommandsTest, FileThatCannotBeOpenedChangesNothing) {
  const ImageOutcome missing = LoadFirmware(dir / "missing.bin");
  EXPECT_EQ(missing.status, ImageStatus::CannotOpen);
  EXPECT_EQ(OutcomeText(missing), "Невозможно открыть файл: " + (dir / "missing.bin").string());
  EXPECT_EQ(OutcomeSeverity(missing), MessageSeverity::Error);

  std::filesystem::create_directory(dir / "folder.jur");
  EXPECT_EQ(LoadJournal(dir / "folder.jur").status, ImageStatus::CannotOpen);
  EXPECT_EQ(store.AreaF().data[0], 0xFF);
  EXPECT_EQ(store.AreaJ().header->writeJournal, 0);
}

TEST_F(ImageCommandsTest, JournalOfTheWrongSizeChangesNothing) {
  for (const std::size_t size : {KPX_JOURNAL_SIZE - 1, KPX_JOURNAL_SIZE + 1}) {
    SCOPED_TRACE(size);
    WriteFileBytes(dir / "wrong.jur", PatternBytes(size));
    store.StartF();
    const ImageOutcome outcome = LoadJournal(dir / "wrong.jur");
    EXPECT_EQ(outcome.status, ImageStatus::JournalWrongSize);
    EXPECT_EQ(OutcomeText(outcome), "Указанный файл имеет неверный размер!");
    EXPECT_EQ(OutcomeSeverity(outcome), MessageSeverity::Warning);
    EXPECT_EQ(store.CurrentId(), AreaId::F);
    EXPECT_EQ(store.AreaJ().header->writeJournal, 0);
    EXPECT_EQ(store.AreaJ().data[0], 0xFF);
  }
}

TEST_F(ImageCommandsTest, JournalLandsInTheNextSlotWithItsRecordsReversed) {
  const auto file = PatternBytes(KPX_JOURNAL_SIZE, 21);
  WriteFileBytes(dir / "saved.jur", file);
  AreaHeader& h = *store.AreaJ().header;
  h.writeJournal = 3;
  store.StartF();

  ASSERT_EQ(LoadJournal(dir / "saved.jur").status, ImageStatus::Done);
  EXPECT_EQ(store.CurrentId(), AreaId::J);
  EXPECT_EQ(h.writeJournal, 4);
  EXPECT_EQ(h.readJournal, 3);
  EXPECT_EQ(h.writePos, 1'049'600u);
  EXPECT_EQ(h.writeStart, 1'049'600u - 64);

  const std::uint8_t* slot = store.AreaJ().data + 787'200;
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + KPX_JOURNAL_HEAD_SIZE, slot)) << "head keeps its order";
  EXPECT_TRUE(std::equal(file.end() - 64, file.end(), slot + 832)) << "the file's last record comes first";
  EXPECT_TRUE(std::equal(file.begin() + 832, file.begin() + 896, slot + KPX_JOURNAL_SIZE - 64));
  EXPECT_TRUE(std::equal(file.begin() + 896, file.begin() + 960, slot + KPX_JOURNAL_SIZE - 128));
  EXPECT_EQ(store.AreaJ().data[787'199], 0xFF);
  EXPECT_EQ(store.AreaJ().data[1'049'600], 0xFF);
}

TEST_F(ImageCommandsTest, SixteenJournalLoadsGoRoundTheRing) {
  for (int load = 0; load < 16; ++load) {
    SCOPED_TRACE(load);
    auto file = PatternBytes(KPX_JOURNAL_SIZE, static_cast<std::uint32_t>(load));
    file[0] = static_cast<std::uint8_t>(load);
    WriteFileBytes(dir / "saved.jur", file);
    ASSERT_EQ(LoadJournal(dir / "saved.jur").status, ImageStatus::Done);
    const int slot = load % 15;
    EXPECT_EQ(store.AreaJ().data[JournalStart(static_cast<std::int16_t>(slot))], load);
    EXPECT_EQ(store.AreaJ().header->readJournal, slot);
  }
  const AreaHeader& h = *store.AreaJ().header;
  EXPECT_EQ(h.writeJournal, 1);
  EXPECT_EQ(store.AreaJ().data[JournalStart(1)], 1) << "slot 1 keeps the second load";
}

TEST_F(ImageCommandsTest, JournalInTheLastSlotWrapsTheWriteCursor) {
  WriteFileBytes(dir / "saved.jur", PatternBytes(KPX_JOURNAL_SIZE));
  store.AreaJ().header->writeJournal = 14;
  ASSERT_EQ(LoadJournal(dir / "saved.jur").status, ImageStatus::Done);
  const AreaHeader& h = *store.AreaJ().header;
  EXPECT_EQ(h.writeJournal, 0);
  EXPECT_EQ(h.writePos, 0u);
  EXPECT_EQ(h.readJournal, 14);
  EXPECT_EQ(store.AreaJ().data[KPX_AREA_J_SIZE - 1], PatternBytes(KPX_JOURNAL_SIZE)[832 + 63]);
}

}  // namespace
}  // namespace kpx
