/*
 * Tests MemoryStore, which maps three image files (F, J, U) from a data folder, each a 96-byte
 * header followed by its area, and serves block reads and writes through cursors kept in that
 * header. The tests check how Open creates, formats, grows, relocks and reopens the images and how
 * it names a failing file with the system's reason. They check how reads and writes wrap at an
 * area's end, and how StartF, StartJ, StartU, FinishWrite and EraseJ place cursors and move J's
 * ring of 15 journal slots. They also check how the store reports images changed by another
 * program while it holds them. Each TEST_F gets a store already open on its own temporary folder.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "memory/memory_store.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::PatternBytes;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Fixture that opens a store on a fresh temporary folder before each test, so each TEST_F starts
// from newly created, formatted images.
class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Open(dir.path)) << store.LastError(); }

  // Close must come before Open: a second open on the same folder while the images are held is
  // refused, as SecondStoreOnTheSameImagesIsRefused shows.
  void Reopen() {
    store.Close();
    ASSERT_TRUE(store.Open(dir.path)) << store.LastError();
  }

  TempDir dir;
  MemoryStore store;
};

// An image file's name with the size its file gets, the 96-byte header plus the area.
struct AreaFile {
  const char* name;
  std::uint32_t fileSize;
};

TEST(MemoryImageFile, MissingFilesAreCreatedFormatted) {
  TempDir dir;
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir.path));
  store.Close();
  // Worked sizes: F 262,304 = 96 + 262,208; J 3,936,096 = 96 + 15 slots of 262,400; U 8,544 = 96 +
  // 4 blocks of 2,112.
  for (const AreaFile& area :
       {AreaFile{KPX_FILE_F, 262'304}, AreaFile{KPX_FILE_J, 3'936'096}, AreaFile{KPX_FILE_U, 8'544}}) {
    SCOPED_TRACE(area.name);
    const auto bytes = ReadFileBytes(dir / area.name);
    ASSERT_EQ(bytes.size(), area.fileSize);
    // A formatted header holds initialised word 1 (little-endian), 20 zero bytes for the cursors,
    // then 0x5A up to offset 96; the area after it is all 0xFF.
    const std::array<std::uint8_t, 4> initialized{1, 0, 0, 0};
    EXPECT_TRUE(std::equal(initialized.begin(), initialized.end(), bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.begin() + 24, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(bytes.begin() + 24, bytes.begin() + 96, [](auto b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(bytes.begin() + 96, bytes.end(), [](auto b) { return b == 0xFF; }));
  }
}

TEST(MemoryImageFile, HeaderMarkedUninitialisedIsFormattedDespiteData) {
  TempDir dir;
  auto image = PatternBytes(8'544);
  // A zero initialised word makes Open format the area although the rest holds patterned data;
  // data[8'447] is U's last byte.
  std::memset(image.data(), 0, 4);
  WriteFileBytes(dir / KPX_FILE_U, image);
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir.path));
  EXPECT_EQ(store.AreaU().header->initialized, 1u);
  EXPECT_EQ(store.AreaU().data[0], 0xFF);
  EXPECT_EQ(store.AreaU().data[8'447], 0xFF);
}

TEST(MemoryImageFile, ShortFileKeepsItsContentAndGrowsWithZeros) {
  TempDir dir;
  auto image = PatternBytes(1'000);
  // Bytes 1 to 3 keep the pattern, so the initialised word is not zero and the existing content
  // must be kept rather than formatted.
  image[0] = 7;     // initialised
  image[4] = 0x10;  // readPos 16
  WriteFileBytes(dir / KPX_FILE_U, image);
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir.path));
  store.Close();
  const auto bytes = ReadFileBytes(dir / KPX_FILE_U);
  ASSERT_EQ(bytes.size(), 8'544u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin()));
  // Growing to full size fills with zeros, not with the formatted 0xFF.
  EXPECT_TRUE(std::all_of(bytes.begin() + 1'000, bytes.end(), [](auto b) { return b == 0; }));
}

TEST(MemoryImageFile, LongerFileKeepsItsTailUntouched) {
  TempDir dir;
  // The all-zero header gets the area formatted, yet the 100 bytes past 8,544 stay 0xA5 and the
  // file is not cut to size.
  std::vector<std::uint8_t> image(8'544 + 100, 0);
  std::fill(image.begin() + 8'544, image.end(), 0xA5);
  WriteFileBytes(dir / KPX_FILE_U, image);
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir.path));
  store.Close();
  const auto bytes = ReadFileBytes(dir / KPX_FILE_U);
  ASSERT_EQ(bytes.size(), image.size());
  EXPECT_EQ(bytes[96], 0xFF);
  EXPECT_TRUE(std::all_of(bytes.begin() + 8'544, bytes.end(), [](auto b) { return b == 0xA5; }));
}

TEST(MemoryImageFile, ReadOnlyImageIsMadeWritable) {
  TempDir dir;
  {
    MemoryStore store;
    ASSERT_TRUE(store.Open(dir.path));
  }
  const auto path = dir / KPX_FILE_F;
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir.path)) << store.LastError();
  // Open gives the owner write permission back instead of failing on the read-only image.
  EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(MemoryImageFile, UnusableImageIsNamedWithTheSystemsReason) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"folder missing", [](const TempDir& dir) { std::filesystem::remove(dir.path); }, KPX_FILE_F,
       "No such file or directory"},
      {"journal image is a folder", [](const TempDir& dir) { std::filesystem::create_directory(dir / KPX_FILE_J); },
       KPX_FILE_J, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first case removes the whole folder, and F is the file reported; the second puts a
    // folder where the J image belongs.
    c.prepare(dir);
    MemoryStore store;
    EXPECT_FALSE(store.Open(dir.path));
    EXPECT_NE(store.LastError().find((dir / c.file).string()), std::string::npos) << store.LastError();
#ifndef _WIN32
    EXPECT_NE(store.LastError().find(c.reason), std::string::npos) << store.LastError();
#endif
    // The message has the form '<path>': <reason>, so text must follow the closing quote and
    // colon.
    EXPECT_GT(store.LastError().size(), store.LastError().find("': ") + 3) << "the system's reason follows";
  }
}

#ifndef _WIN32
// Another program may replace, remove or cut short an image while it is served (Windows refuses
// all three for a mapped file). The store names the file and what changed; a store or load on a
// file cut short meets zeros of the process's own instead of ending it.
TEST(MemoryImageFile, ImageChangedUnderneathIsNamedAndNeverEndsTheProcess) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    void (*change)(const Path&);
    const char* reason;
  };
  const Case cases[] = {
      {"replaced",
       [](const Path& image) {
         // A full-size zero file is renamed over the image, so the name now leads to a different
         // file than the one the store holds.
         WriteFileBytes(image.string() + ".new", std::vector<std::uint8_t>(KPX_HEADER_SIZE + KPX_AREA_J_SIZE));
         std::filesystem::rename(image.string() + ".new", image);
       },
       "заменён или удалён"},
      {"removed", [](const Path& image) { std::filesystem::remove(image); }, "заменён или удалён"},
      {"cut short", [](const Path& image) { std::filesystem::resize_file(image, 0); }, "укорочен"},
      {"smaller copy over it", [](const Path& image) { WriteFileBytes(image, PatternBytes(100)); }, "укорочен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryStore store;
    ASSERT_TRUE(store.Open(dir.path)) << store.LastError();
    std::string fault;
    // Intact is true on fresh images; when false it fills fault.
    ASSERT_TRUE(store.Intact(fault)) << fault;
    c.change(dir / KPX_FILE_J);
    MemoryArea& journals = store.AreaJ();
    // The byte and the header field are written after the change, and the byte reads back even
    // where the file was cut to zero length.
    journals.data[KPX_AREA_J_SIZE - 1] = 7;
    EXPECT_EQ(journals.data[KPX_AREA_J_SIZE - 1], 7);
    journals.header->writeJournal = 3;
    EXPECT_FALSE(store.Intact(fault));
    EXPECT_NE(fault.find((dir / KPX_FILE_J).string()), std::string::npos) << fault;
    EXPECT_NE(fault.find(c.reason), std::string::npos) << fault;
  }
  // A new store on another folder must report intact, so the fault found above does not carry over
  // to other stores.
  TempDir dir;
  MemoryStore store;
  ASSERT_TRUE(store.Open(dir.path));
  std::string fault;
  EXPECT_TRUE(store.Intact(fault)) << "a fault stays with its own view: " << fault;
}
#endif

TEST_F(MemoryStoreTest, SecondStoreOnTheSameImagesIsRefused) {
  MemoryStore second;
  // The fixture's store holds the images, so this second one is refused, and the check looks for
  // the refusal's own text.
  EXPECT_FALSE(second.Open(dir.path));
  EXPECT_NE(second.LastError().find("уже используется другим экземпляром эмулятора"), std::string::npos)
      << second.LastError();
  store.Close();
  // Close releases the images, so the same refused object can open them afterwards.
  EXPECT_TRUE(second.Open(dir.path));
}

TEST_F(MemoryStoreTest, ContentAndCursorsSurviveReopen) {
  store.StartF();
  const auto block = PatternBytes(64, 3);
  // After StartF, Current() is F; the 64-byte block moves F's writePos from 0 to 64.
  ASSERT_TRUE(store.Current().WriteBlock(64, block.data()));
  store.StartJ();
  // FinishWrite acts on J, now the current area, moving its writeJournal from 0 to 1 and setting
  // readJournal to 0.
  store.FinishWrite();
  Reopen();
  // The current area survives Close and Open, not only the cursors.
  EXPECT_EQ(store.CurrentId(), AreaId::J);
  EXPECT_EQ(store.AreaF().header->writePos, 64u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), store.AreaF().data));
  EXPECT_EQ(store.AreaJ().header->writeJournal, 1);
  EXPECT_EQ(store.AreaJ().header->readJournal, 0);
  store.Close();
  const auto fileF = ReadFileBytes(dir / KPX_FILE_F);
  // writePos sits at header offset 8 (readPos at 4, as the short-file test sets), little-endian,
  // so 64 lands in its first byte.
  EXPECT_EQ(fileF[8], 64);  // writePos, little-endian
  EXPECT_TRUE(std::equal(block.begin(), block.end(), fileF.begin() + 96));
}

TEST_F(MemoryStoreTest, ReadWrapsAtTheEndOfTheArea) {
  MemoryArea& f = store.AreaF();
  const auto image = PatternBytes(KPX_AREA_F_SIZE, 1);
  std::memcpy(f.data, image.data(), image.size());
  store.StartF();
  // 262,144 = 262,208 − 64, so the next 64-byte read ends exactly at F's end.
  f.header->readPos = 262'144;
  std::array<std::uint8_t, 64> block{};
  ASSERT_TRUE(f.ReadBlock(block.data(), 64));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), image.end() - 64));
  EXPECT_EQ(f.header->readPos, 262'208u);

  block.fill(0xEE);
  // At the end the read wraps to offset 0, takes one byte and stops, leaving readPos 1;
  // readJournal stays 0.
  ASSERT_TRUE(f.ReadBlock(block.data(), 64));
  EXPECT_EQ(block[0], image[0]);
  EXPECT_EQ(block[1], 0xEE) << "the read ends after the byte from offset 0";
  EXPECT_EQ(f.header->readPos, 1u);
  EXPECT_EQ(f.header->readJournal, 0);
}

TEST_F(MemoryStoreTest, WriteAtTheEndStoresAtOffsetZero) {
  MemoryArea& u = store.AreaU();
  // Block 4 of U starts at 4 × 2,112 = 8,448, which is the area's end.
  store.StartU(4);
  EXPECT_EQ(u.header->writePos, 8'448u);
  const std::array<std::uint8_t, 2> bytes{0x11, 0x22};
  // The write wraps: both bytes land at offsets 0 and 1 and writePos becomes 2.
  ASSERT_TRUE(u.WriteBlock(2, bytes.data()));
  EXPECT_EQ(u.data[0], 0x11);
  EXPECT_EQ(u.data[1], 0x22);
  EXPECT_EQ(u.header->writePos, 2u);
}

TEST_F(MemoryStoreTest, AreaWithoutWrapFailsAtItsEnd) {
  MemoryArea& u = store.AreaU();
  // With wrap cleared, a cursor at size makes even a one-byte read or write fail instead of going
  // back to offset 0.
  u.wrap = false;
  u.header->readPos = u.size;
  u.header->writePos = u.size;
  std::array<std::uint8_t, 64> block{};
  EXPECT_FALSE(u.ReadBlock(block.data(), 1));
  EXPECT_FALSE(u.WriteBlock(1, block.data()));
}

TEST_F(MemoryStoreTest, StartUPlacesBothCursorsAtTheBlock) {
  store.StartU(3);
  EXPECT_EQ(store.CurrentId(), AreaId::U);
  const AreaHeader& h = *store.AreaU().header;
  // Block 3 starts at 3 × 2,112 = 6,336, and all four cursors are set there.
  EXPECT_EQ(h.readPos, 6'336u);
  EXPECT_EQ(h.writePos, 6'336u);
  EXPECT_EQ(h.readStart, 6'336u);
  EXPECT_EQ(h.writeStart, 6'336u);

  store.StartU(4);
  store.AreaU().data[0] = 0x42;
  std::array<std::uint8_t, 64> block{};
  // From 8,448 the read wraps and ends after the byte at offset 0, as in F.
  ASSERT_TRUE(store.Current().ReadBlock(block.data(), 64));
  EXPECT_EQ(block[0], 0x42);
  EXPECT_EQ(h.readPos, 1u);
}

TEST_F(MemoryStoreTest, StartJOnAFormattedAreaReadsTheLastSlot) {
  store.StartJ();
  const AreaHeader& h = *store.AreaJ().header;
  // On formatted J writeJournal is 0, so StartJ reads the slot before it in the ring: slot 14,
  // starting at 14 × 262,400 = 3,673,600, while the write cursors stay at slot 0.
  EXPECT_EQ(h.readJournal, 14);
  EXPECT_EQ(h.readPos, 3'673'600u);
  EXPECT_EQ(h.readStart, 3'673'600u);
  EXPECT_EQ(h.writePos, 0u);
  EXPECT_EQ(h.writeStart, 0u);
}

TEST_F(MemoryStoreTest, ReadingASlotEndsWithAZeroBlockThenGoesToThePreviousSlot) {
  for (const std::int16_t slot : {std::int16_t{0}, std::int16_t{5}}) {
    SCOPED_TRACE(slot);
    MemoryArea& j = store.AreaJ();
    j.Format();
    const auto image = PatternBytes(KPX_AREA_J_SIZE, 9);
    std::memcpy(j.data, image.data(), image.size());
    // StartJ reads the slot before writeJournal, so slot + 1 selects slot; slot 0 also shows the
    // ring going back to 14 afterwards.
    j.header->writeJournal = static_cast<std::int16_t>(slot + 1);
    store.StartJ();
    ASSERT_EQ(j.header->readJournal, slot);

    const std::uint32_t slotStart = JournalStart(slot);
    std::array<std::uint8_t, 64> block{};
    // 4,100 blocks of 64 bytes make 262,400, exactly one slot.
    for (std::uint32_t i = 0; i < 4'100; ++i) {
      ASSERT_TRUE(j.ReadBlock(block.data(), 64));
      ASSERT_TRUE(std::equal(block.begin(), block.end(), image.begin() + slotStart + i * 64)) << i;
    }
    const std::int16_t previous = slot == 0 ? 14 : static_cast<std::int16_t>(slot - 1);
    EXPECT_TRUE(j.journalEnd);
    EXPECT_EQ(j.header->readJournal, previous);
    EXPECT_EQ(j.header->readPos, JournalStart(previous));
    EXPECT_EQ(j.header->readStart, JournalStart(previous));

    // The first read after a slot ends yields the zero block and leaves readPos at the previous
    // slot's start.
    ASSERT_TRUE(j.ReadBlock(block.data(), 16));
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(j.header->readPos, JournalStart(previous));

    // Only the next read returns the previous slot's data from its start.
    ASSERT_TRUE(j.ReadBlock(block.data(), 64));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin() + JournalStart(previous)));
  }
}

TEST_F(MemoryStoreTest, JournalStartAfterASlotEndReadsDataNotTheZeroBlock) {
  MemoryArea& j = store.AreaJ();
  j.data[JournalStart(14)] = 0x42;
  store.StartJ();
  // JournalStart(15) − 64 puts the next 64-byte read at the end of slot 14, which sets journalEnd.
  j.header->readPos = JournalStart(15) - 64;
  std::array<std::uint8_t, 64> block{};
  ASSERT_TRUE(j.ReadBlock(block.data(), 64));
  ASSERT_TRUE(j.journalEnd);
  // Calling StartJ again drops the pending end, so the read returns slot 14's data rather than the
  // zero block.
  store.StartJ();
  ASSERT_TRUE(j.ReadBlock(block.data(), 64));
  EXPECT_EQ(block[0], 0x42);
}

TEST_F(MemoryStoreTest, FinishWriteAdvancesTheRing) {
  struct Case {
    std::int16_t writeJournal;
    std::int16_t expectedWrite;
    std::int16_t expectedRead;
    std::uint32_t expectedWritePos;
  };
  // From 14 the ring wraps to 0 and writePos is reset to 0; from 0 or 7 writeJournal moves up by
  // one and writePos stays 12,345; readJournal becomes the slot just finished.
  for (const Case c : {Case{14, 0, 14, 0}, Case{0, 1, 0, 12'345}, Case{7, 8, 7, 12'345}}) {
    SCOPED_TRACE(c.writeJournal);
    AreaHeader& h = *store.AreaJ().header;
    h.writeJournal = c.writeJournal;
    h.writePos = 12'345;
    // journalEnd is set first to show that FinishWrite clears it.
    store.AreaJ().journalEnd = true;
    EXPECT_TRUE(store.FinishWrite());
    EXPECT_EQ(h.writeJournal, c.expectedWrite);
    EXPECT_EQ(h.readJournal, c.expectedRead);
    EXPECT_EQ(h.writePos, c.expectedWritePos);
    EXPECT_FALSE(store.AreaJ().journalEnd);
  }
}

TEST_F(MemoryStoreTest, FinishWriteAndEraseActOnTheirOwnAreas) {
  store.StartF();
  // F is current, so FinishWrite moves F's writeJournal and leaves J's at 0.
  ASSERT_TRUE(store.FinishWrite());
  EXPECT_EQ(store.AreaF().header->writeJournal, 1);
  EXPECT_EQ(store.AreaJ().header->writeJournal, 0);

  store.AreaJ().header->writePos = 99;
  store.AreaJ().data[5] = 0;
  // EraseJ formats J only (writePos 0, data 0xFF) and keeps F as the current area with its
  // writeJournal.
  ASSERT_TRUE(store.EraseJ());
  EXPECT_EQ(store.CurrentId(), AreaId::F);
  EXPECT_EQ(store.AreaJ().header->writePos, 0u);
  EXPECT_EQ(store.AreaJ().data[5], 0xFF);
  EXPECT_EQ(store.AreaF().header->writeJournal, 1);
}

TEST_F(MemoryStoreTest, ForeignCursorsWrapInsteadOfReachingOutside) {
  AreaHeader& h = *store.AreaJ().header;
  // A slot number far past the 15 slots, as a foreign image could hold.
  h.writeJournal = 100;
  store.StartJ();
  // writeJournal 100 yields a writePos beyond the area, yet the write wraps to offset 0 rather
  // than landing outside.
  EXPECT_GE(h.writePos, KPX_AREA_J_SIZE);
  const std::array<std::uint8_t, 1> byte{0x33};
  ASSERT_TRUE(store.Current().WriteBlock(1, byte.data()));
  EXPECT_EQ(store.AreaJ().data[0], 0x33);

  h.readJournal = 20;
  h.readPos = KPX_AREA_J_SIZE - 1;
  std::array<std::uint8_t, 64> block{};
  // The read takes the last byte, wraps, takes 0x33 from offset 0 and stops, while readJournal 20
  // is brought back to 0.
  ASSERT_TRUE(store.Current().ReadBlock(block.data(), 64));
  EXPECT_EQ(block[1], 0x33);
  EXPECT_EQ(h.readJournal, 0);
  EXPECT_EQ(h.readPos, 1u);

  // The slot before −32,768 shows up as 32,767 in the 16-bit field, and reads and writes from
  // there still succeed.
  h.writeJournal = -32'768;
  store.StartJ();
  EXPECT_EQ(h.readJournal, 32'767);
  ASSERT_TRUE(store.Current().ReadBlock(block.data(), 64));
  ASSERT_TRUE(store.Current().WriteBlock(1, byte.data()));
}

}  // namespace
}  // namespace kpx
