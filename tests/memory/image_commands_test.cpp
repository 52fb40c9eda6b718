/*
 * Tests that firmware and journal images are loaded from files into a MemoryStore opened over a
 * fresh temporary folder, and saved back out of it. The fixture reads a file first and then stores
 * what it read. Firmware is stored whatever the outcome, while a journal is stored only when the
 * read succeeded. The tests check area bytes, header cursors, outcome texts and severities. The
 * save tests check that saved files load back to the same slots, and how names are chosen beside
 * files that already exist.
 */
#include "memory/image_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::PatternBytes;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// SetUp opens the store over a new temporary folder, so each test starts from a fresh store; if
// opening fails, the fatal assertion keeps the test body from running.
class ImageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Open(dir.path)) << store.LastError(); }

  // StoreFirmware runs whatever the outcome, which is why the file one byte too large still has
  // its first area-sized bytes stored.
  ImageOutcome LoadFirmware(const std::filesystem::path& chosen) {
    const FirmwareFile file = ReadFirmwareFile(chosen);
    StoreFirmware(store, file.bytes);
    return file.outcome;
  }

  // Storing only on Done is what leaves area J untouched in the wrong-size and cannot-open tests.
  ImageOutcome LoadJournal(const std::filesystem::path& chosen) {
    const JournalFile file = ReadJournalFile(chosen);
    if (file.outcome.status == ImageStatus::Done) StoreJournal(store, file.slotImage);
    return file.outcome;
  }

  // Declared before `store` so that it is destroyed after it, since the store is opened over this
  // folder.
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
    // Area F is filled with a different pattern first, so that bytes past `stored` show whether
    // the load wrote beyond the file's length.
    const auto older = PatternBytes(KPX_AREA_F_SIZE, 5);
    std::memcpy(store.AreaF().data, older.data(), older.size());
    // A header value the load must not touch, checked again below.
    store.AreaF().header->readPos = 17;
    const auto content = PatternBytes(c.fileSize, 11);
    WriteFileBytes(dir / "image.bin", content);

    const ImageOutcome outcome = LoadFirmware(dir / "image.bin");
    EXPECT_EQ(outcome.status, c.status);
    const std::uint8_t* data = store.AreaF().data;
    // The first `stored` bytes come from the file and the rest keep the older pattern; for
    // "short", bytes 0..999 are new and bytes 1000 onward are unchanged.
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + static_cast<long>(c.stored), data));
    EXPECT_TRUE(std::equal(older.begin() + static_cast<long>(c.stored), older.end(), data + c.stored));
    EXPECT_EQ(store.AreaF().header->readPos, 17u);
    EXPECT_EQ(store.CurrentId(), AreaId::J);
  }
  EXPECT_EQ(OutcomeText({ImageStatus::FirmwareTooLarge, {}, {}}), "Загруженый файл слишком велик!");
}

// A bare name resolves to firmware.bin or journal.jur, and the outcome reports that resolved path.
// A name that already has another extension, such as .dat, is used as given.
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

  // A folder named like a journal exists but cannot be read as a file. The checks that follow show
  // neither area was written: F still reads 0xFF and J's write cursor is still 0.
  std::filesystem::create_directory(dir / "folder.jur");
  EXPECT_EQ(LoadJournal(dir / "folder.jur").status, ImageStatus::CannotOpen);
  EXPECT_EQ(store.AreaF().data[0], 0xFF);
  EXPECT_EQ(store.AreaJ().header->writeJournal, 0);
}

TEST_F(ImageCommandsTest, JournalOfTheWrongSizeChangesNothing) {
  for (const std::size_t size : {KPX_JOURNAL_SIZE - 1, KPX_JOURNAL_SIZE + 1}) {
    SCOPED_TRACE(size);
    WriteFileBytes(dir / "wrong.jur", PatternBytes(size));
    // F is made current so the check below shows that a refused journal load does not switch
    // areas.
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

// Worked numbers: with the write cursor at 3, the load fills slot 3 at 787,200 = 3 × 262,400. The
// cursor then moves to 4, the read cursor to 3, and writePos to slot 4's start at 1,049,600, with
// writeStart one 64-byte record before it. In the file layout the first record starts at 832, so
// record 832..896 ends the slot and 896..960 sits just before it.
TEST_F(ImageCommandsTest, JournalLandsInTheNextSlotWithItsRecordsReversed) {
  const auto file = PatternBytes(KPX_JOURNAL_SIZE, 21);
  WriteFileBytes(dir / "saved.jur", file);
  AreaHeader& h = *store.AreaJ().header;
  h.writeJournal = 3;
  store.StartF();

  ASSERT_EQ(LoadJournal(dir / "saved.jur").status, ImageStatus::Done);
  EXPECT_EQ(store.CurrentId(), AreaId::F) << "the area that the controller works on stays current";
  EXPECT_EQ(h.writeJournal, 4);
  EXPECT_EQ(h.readJournal, 3);
  EXPECT_EQ(h.writePos, 1'049'600u);
  EXPECT_EQ(h.writeStart, 1'049'600u - 64);

  const std::uint8_t* slot = store.AreaJ().data + 787'200;
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + KPX_JOURNAL_HEAD_SIZE, slot)) << "head keeps its order";
  EXPECT_TRUE(std::equal(file.end() - 64, file.end(), slot + 832)) << "the file's last record comes first";
  EXPECT_TRUE(std::equal(file.begin() + 832, file.begin() + 896, slot + KPX_JOURNAL_SIZE - 64));
  EXPECT_TRUE(std::equal(file.begin() + 896, file.begin() + 960, slot + KPX_JOURNAL_SIZE - 128));
  // The bytes just before and just after the slot stay 0xFF, so nothing was written outside it.
  EXPECT_EQ(store.AreaJ().data[787'199], 0xFF);
  EXPECT_EQ(store.AreaJ().data[1'049'600], 0xFF);
}

// There are 15 slots, 0 to 14, so load 15 wraps to slot 0. Byte 0 of each file marks its load, and
// because the head keeps its order that byte lands at JournalStart(slot).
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
  // Only slot 0 was written twice, so slot 1 still holds load 1.
  EXPECT_EQ(store.AreaJ().data[JournalStart(1)], 1) << "slot 1 keeps the second load";
}

// Slot 14 ends area J, and records are reversed, so the last byte of area J is the last byte of
// the file's first record, 832 + 63.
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

// A journal file as the controller would leave it: `written` blocks of records after the head, the
// rest of the slot erased.
std::vector<std::uint8_t> JournalFileOf(std::uint32_t seed, std::uint32_t written = KPX_JOURNAL_SIZE) {
  // The slot image is built first and then converted with SwapJournalRecordOrder, the same
  // conversion a save applies, so the result matches a saved file.
  auto slot = PatternBytes(KPX_JOURNAL_SIZE, seed);
  std::fill(slot.begin() + written, slot.end(), 0xFF);
  return SwapJournalRecordOrder(slot);
}

std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  // A sorted set makes the before-and-after comparison independent of directory iteration order.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return {names.begin(), names.end()};
}

// Loading a file and saving it gives the file back, saving and loading gives the slot back, and the
// names count from the newest, whatever state the ring is in.
TEST_F(ImageCommandsTest, SavedJournalsAreTheLoadsInverseNewestFirst) {
  struct Case {
    const char* name;
    int loads;
    std::uint32_t lastWritten;  // bytes of the newest slot that the controller wrote
  };
  const Case cases[] = {
      {"erased", 0, KPX_JOURNAL_SIZE},
      {"three", 3, KPX_JOURNAL_SIZE},
      {"newest written in part", 2, KPX_JOURNAL_HEAD_SIZE + 5 * KPX_DEFAULT_BLOCK},
      {"newest holds its head only", 2, 1},
      {"full ring", 15, KPX_JOURNAL_SIZE},
      {"wrapped past slot 14", 17, KPX_JOURNAL_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an erased ring, so earlier cases leave no slots behind.
    ASSERT_TRUE(store.EraseJ());
    std::vector<std::vector<std::uint8_t>> loaded;
    for (int load = 0; load < c.loads; ++load) {
      loaded.push_back(
          JournalFileOf(static_cast<std::uint32_t>(load + 1), load + 1 == c.loads ? c.lastWritten : KPX_JOURNAL_SIZE));
      WriteFileBytes(dir / "in.jur", loaded.back());
      ASSERT_EQ(LoadJournal(dir / "in.jur").status, ImageStatus::Done);
    }
    const std::vector<HeldJournal> held = CopyJournals(store);
    const auto folder = dir / "out" / c.name;
    const SavedJournals saved = WriteJournalFiles(folder, held);
    ASSERT_EQ(saved.outcome.status, ImageStatus::Done) << OutcomeText(saved.outcome);

    // Only KPX_JOURNAL_COUNT slots exist, so with 17 loads only the newest ones are saved.
    // journal-01 is the newest, so file k matches loaded[size - 1 - k].
    const auto kept = static_cast<std::size_t>(std::min(c.loads, int{KPX_JOURNAL_COUNT}));
    ASSERT_EQ(saved.files.size(), kept);
    for (std::size_t k = 0; k < kept; ++k) {
      char name[48];
      std::snprintf(name, sizeof name, "journal-%02zu.jur", k + 1);
      EXPECT_EQ(saved.files[k], folder / name);
      EXPECT_TRUE(ReadFileBytes(saved.files[k]) == loaded[loaded.size() - 1 - k]) << name;
    }
    if (c.loads > 0) {
      // The newest journal sits in the slot just before the write cursor.
      EXPECT_EQ(held.front().slot, JournalBefore(store.AreaJ().header->writeJournal));
    }

    ASSERT_TRUE(store.EraseJ());
    // Reloading from the oldest file to the newest refills the ring in its original order, so
    // copying again gives the same slot images.
    for (std::size_t k = kept; k-- > 0;) ASSERT_EQ(LoadJournal(saved.files[k]).status, ImageStatus::Done);
    const std::vector<HeldJournal> again = CopyJournals(store);
    ASSERT_EQ(again.size(), held.size());
    for (std::size_t k = 0; k < held.size(); ++k) EXPECT_TRUE(again[k].slotImage == held[k].slotImage) << k;
  }
}

// Two loads, seeds 0 and 1, so the newest journal is JournalFileOf(1).
TEST_F(ImageCommandsTest, SavedJournalsTakeNumberedNamesBesideFilesThatExist) {
  for (int load = 0; load < 2; ++load) {
    WriteFileBytes(dir / "in.jur", JournalFileOf(static_cast<std::uint32_t>(load)));
    ASSERT_EQ(LoadJournal(dir / "in.jur").status, ImageStatus::Done);
  }
  const auto folder = dir / "out";
  std::filesystem::create_directories(folder);
  // With journal-01 and its "(2)" copy taken, the newest goes to "(3)", while journal-02 is free
  // and keeps its plain name.
  WriteFileBytes(folder / "journal-01.jur", {1});
  WriteFileBytes(folder / "journal-01 (2).jur", {2});

  const SavedJournals saved = WriteJournalFiles(folder, CopyJournals(store));
  ASSERT_EQ(saved.outcome.status, ImageStatus::Done);
  EXPECT_EQ(saved.files, (std::vector{folder / "journal-01 (3).jur", folder / "journal-02.jur"}));
  EXPECT_EQ(ReadFileBytes(folder / "journal-01.jur"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(ReadFileBytes(folder / "journal-01 (2).jur"), std::vector<std::uint8_t>{2});
  EXPECT_EQ(ReadFileBytes(saved.files[0]), JournalFileOf(1));
}

// A file named by the operator is written with the saver's extension, and one that exists is left
// as it is.
TEST_F(ImageCommandsTest, SavingToANamedFileNeverReplacesIt) {
  // "fw" gains .bin, "fw.img" is kept as given, and "taken" resolves to taken.bin, which exists
  // and must still hold its single byte afterwards.
  const auto firmware = PatternBytes(KPX_AREA_F_SIZE, 3);
  std::memcpy(store.AreaF().data, firmware.data(), firmware.size());
  const auto slot = PatternBytes(KPX_JOURNAL_SIZE, 4);
  WriteFileBytes(dir / "taken.bin", {7});
  WriteFileBytes(dir / "taken.jur", {8});
  struct Case {
    const char* chosen;
    bool firmwareFile;
    ImageStatus status;
    const char* written;
  };
  const Case cases[] = {
      {"fw", true, ImageStatus::Done, "fw.bin"},
      {"fw.img", true, ImageStatus::Done, "fw.img"},
      {"taken", true, ImageStatus::FileExists, "taken.bin"},
      {"newest", false, ImageStatus::Done, "newest.jur"},
      {"taken.jur", false, ImageStatus::FileExists, "taken.jur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const ImageOutcome outcome = c.firmwareFile ? WriteFirmwareFile(dir / c.chosen, CopyFirmware(store))
                                                : WriteJournalFile(dir / c.chosen, slot);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.path, dir / c.written);
    const auto bytes = ReadFileBytes(dir / c.written);
    if (c.status == ImageStatus::Done) {
      // A saved journal holds the slot in file layout, that is, with its records swapped.
      EXPECT_TRUE(bytes == (c.firmwareFile ? firmware : SwapJournalRecordOrder(slot)));
    } else {
      EXPECT_EQ(bytes.size(), 1u);
      EXPECT_EQ(OutcomeText(outcome), "Файл уже существует, он не заменён: " + (dir / c.written).string());
    }
  }
}

// A save that the disk refuses leaves nothing behind, not even a temporary file, and says why.
TEST_F(ImageCommandsTest, ASaveTheDiskRefusesLeavesNothingAndSaysWhy) {
  // A 16 KiB file system is mounted over the folder so that writes run out of space; mounting
  // needs privileges, hence the skip.
  test::SmallDisk disk(dir.path, 16 * 1'024);
  if (!disk.mounted) GTEST_SKIP() << "a small file system to fill needs mounting, which needs root";
  WriteFileBytes(dir / "in.jur", JournalFileOf(1));
  ASSERT_EQ(LoadJournal(dir / "in.jur").status, ImageStatus::Done);
  const auto folder = disk.path / "journals";
  std::filesystem::create_directories(folder);
  const auto readOnly = dir / "read-only";
  std::filesystem::create_directories(readOnly);
  ASSERT_EQ(std::system(("mount -t tmpfs -o ro,size=64k kpx-test " + readOnly.string()).c_str()), 0);
  struct Case {
    const char* name;
    std::filesystem::path folder;
    int error;
  };
  // Each case pairs a folder with the errno its write is expected to fail with.
  const Case cases[] = {{"full disk", folder, ENOSPC}, {"read-only folder", readOnly, EROFS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = FileNames(c.folder);
    const SavedJournals saved = WriteJournalFiles(c.folder, CopyJournals(store));
    EXPECT_EQ(saved.outcome.status, ImageStatus::CannotWrite);
    // The message names the first file the save tried, journal-01.jur, followed by the system's
    // text for the error.
    EXPECT_EQ(OutcomeText(saved.outcome),
              "Невозможно сохранить файл: " + (c.folder / "journal-01.jur").string() + ": " + std::strerror(c.error));
    EXPECT_TRUE(saved.files.empty());
    const ImageOutcome firmware = WriteFirmwareFile(c.folder / "fw", CopyFirmware(store));
    EXPECT_EQ(firmware.status, ImageStatus::CannotWrite);
    EXPECT_EQ(firmware.reason, std::strerror(c.error));
    // Comparing listings before and after shows that no partial or temporary file was left.
    EXPECT_EQ(FileNames(c.folder), before);
  }
  // The unmount result is ignored; the test's checks have already run.
  [[maybe_unused]] const int ignored = std::system(("umount " + readOnly.string()).c_str());
}

// Erased is every byte 0xFF: one other byte anywhere, the last of a block or of the slot
// included, makes a journal.
TEST(SlotHoldsJournalTest, OnlyAnErasedSlotHoldsNone) {
  std::vector<std::uint8_t> slot(KPX_JOURNAL_SIZE, 0xFF);
  EXPECT_FALSE(SlotHoldsJournal(slot));
  // Positions 4095 and 4096 sit on either side of a block boundary, and the last position is the
  // slot's final byte.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{KPX_JOURNAL_SIZE - 1}}) {
    for (const std::uint8_t other : {std::uint8_t{0x00}, std::uint8_t{0xFE}, std::uint8_t{0x7F}}) {
      slot[at] = other;
      EXPECT_TRUE(SlotHoldsJournal(slot)) << "byte " << at << " = " << int{other};
      // Each byte is restored to 0xFF, so only one byte differs from erased at a time.
      slot[at] = 0xFF;
    }
  }
}

}  // namespace
}  // namespace kpx
