#include "client/area_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memory/geometry.h"
#include "memory/image_commands.h"
#include "support/device_line.h"
#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx::client {
namespace {

using test::DeviceLine;
using test::RecordingSink;
using test::TempDir;

// What an area holds: the shapes that tell a lost request from a lost reply, and those that
// cannot (runs of equal blocks).
enum class Content { Random, Erased, Pattern };

Bytes Fill(Content content, std::size_t size, std::uint32_t seed) {
  switch (content) {
    case Content::Erased: return Bytes(size, 0xFF);
    case Content::Pattern: return test::PatternBytes(size, seed);
    case Content::Random: break;
  }
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// kpxctl's transfers against a device in the same process, on a line that loses and damages what
// the fault plan says: every reply comes at once or never, so no test waits on the machine.
class AreaTransferTest : public ::testing::Test {
 protected:
  void Connect(std::vector<FaultRule> faults, std::uint64_t seed, int retries = 8) {
    // The device before goes first: it holds the images.
    session.reset();
    link.reset();
    auto line = std::make_unique<DeviceLine>(dir.path, log);
    device = &line->Served();
    device->SimulateFaults({std::move(faults), seed});
    // The line never keeps a reply waiting: the time-out is never waited for.
    link = std::make_unique<KpxLink>("in-process", std::chrono::seconds(1), retries, std::move(line));
    session = std::make_unique<Session>(Session{*link, true, retries + 1, {}, {}, false, 0});
  }
  template <typename Action>
  void Memory(Action&& action) {
    device->WithMemory(std::forward<Action>(action));
  }

  TempDir dir;
  RecordingSink log;
  Device* device = nullptr;
  std::unique_ptr<KpxLink> link;
  std::unique_ptr<Session> session;
};

struct ReadCase {
  const char* name;
  Content content;
  std::vector<const char*> faults;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class AreaReads : public AreaTransferTest, public ::testing::WithParamInterface<ReadCase> {};

// Through lost requests, lost and damaged replies, the firmware and a U block read back exact,
// whatever the seed.
TEST_P(AreaReads, ReadBackExactThroughTheFaults) {
  const ReadCase& c = GetParam();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    Connect(test::FaultRules(c.faults), seed);
    const Bytes firmware = Fill(c.content, KPX_AREA_F_SIZE, static_cast<std::uint32_t>(seed));
    const Bytes u = Fill(c.content, KPX_UBLOCK_SIZE, static_cast<std::uint32_t>(seed + 10));
    Memory([&](MemoryStore& store) {
      StoreFirmware(store, firmware);
      std::memcpy(store.AreaU().data + KPX_UBLOCK_SIZE, u.data(), u.size());
    });
    EXPECT_TRUE(ReadFirmware(*session) == firmware);
    EXPECT_TRUE(ReadU(*session, 1) == u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AreaReads,
    ::testing::Values(
        ReadCase{"RandomClean", Content::Random, {}},
        ReadCase{"RandomLostRequests", Content::Random, {"lose-request,p=1"}},
        ReadCase{"ErasedLostRequests", Content::Erased, {"lose-request,p=1"}},
        ReadCase{"PatternLostReplies", Content::Pattern, {"lose-reply,p=5", "corrupt-reply,p=5"}},
        ReadCase{"RandomEverything",
                 Content::Random,
                 {"lose-request,p=1", "lose-reply,p=2", "corrupt-reply,p=2", "noise,p=2"}},
        ReadCase{"RandomLateReplies", Content::Random, {"delay=5,p=2"}},
        ReadCase{"PatternManyLostAndDamagedReplies", Content::Pattern, {"lose-reply,p=10", "corrupt-reply,p=5"}},
        ReadCase{"PatternLostRequests", Content::Pattern, {"lose-request,p=1"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Journals go out and come back exact through the faults; one whose write requests were lost is
// found out by reading it back.
TEST_F(AreaTransferTest, JournalsWrittenAndReadThroughTheFaults) {
  // Not on the finish: a finish whose reply is lost cannot be told from one that never ran.
  Connect(test::FaultRules({"lose-reply,p=10,codes=3+4+5+8+9", "corrupt-reply,p=5,codes=3+4+5+8+9"}), 2024);
  const Bytes first = Fill(Content::Random, KPX_JOURNAL_SIZE, 1);
  const Bytes second = Fill(Content::Pattern, KPX_JOURNAL_SIZE, 2);
  WriteJournal(*session, first, "first");
  WriteJournal(*session, second, "second");
  const Bytes both = ReadJournals(*session, 2);
  ASSERT_EQ(both.size(), 2u * KPX_JOURNAL_SIZE);
  EXPECT_TRUE(Bytes(both.begin(), both.begin() + KPX_JOURNAL_SIZE) == second) << "newest first";
  EXPECT_TRUE(Bytes(both.begin() + KPX_JOURNAL_SIZE, both.end()) == first);

  Connect(test::FaultRules({"lose-request,every=1000,codes=8"}), 1);
  try {
    WriteJournal(*session, first, "journal.bin");
    FAIL() << "a journal with a lost write request passed for written";
  } catch (const ProtocolError& problem) {
    EXPECT_NE(std::string(problem.what()).find("reads back different from journal.bin"), std::string::npos)
        << problem.what();
  }
}

// Every slot's end, erased or written, with the repeat that proves it often lost: the slots read
// again after a lost end, the last one proven from the slot after it; and a loaded journal and
// erased slots through lost requests.
TEST_F(AreaTransferTest, EveryJournalReadsBackExactThroughTheFaults) {
  struct Case {
    std::vector<const char*> faults;
    int slots;
  };
  const Case cases[] = {{{"lose-reply,p=2", "corrupt-reply,p=1"}, KPX_JOURNAL_COUNT}, {{"lose-request,p=1"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.front());
    Connect(test::FaultRules(c.faults), 7);
    const Bytes journal = Fill(Content::Pattern, KPX_JOURNAL_SIZE, 6);
    Memory([&](MemoryStore& store) {
      store.EraseJ();
      StoreJournal(store, journal);
    });
    const Bytes all = ReadJournals(*session, c.slots);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.slots) * KPX_JOURNAL_SIZE);
    EXPECT_TRUE(Bytes(all.begin(), all.begin() + KPX_JOURNAL_SIZE) == journal);
    for (int slot = 1; slot < c.slots; ++slot) {
      const auto from = all.begin() + static_cast<std::ptrdiff_t>(slot) * KPX_JOURNAL_SIZE;
      EXPECT_TRUE(Bytes(from, from + KPX_JOURNAL_SIZE) == Bytes(KPX_JOURNAL_SIZE, 0xFF)) << slot;
    }
  }
}

// Where the data cannot tell a lost request from a lost reply (equal blocks in more than one run),
// the reading fails rather than pass off a wrong area.
TEST_F(AreaTransferTest, RunsOfEqualBlocksThatHideLostRequestsFailHonestly) {
  int failed = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    Connect(test::FaultRules({"lose-request,p=2"}), seed, 3);
    Bytes firmware = Fill(Content::Random, KPX_AREA_F_SIZE, 9);
    std::fill(firmware.begin() + 64 * 1000, firmware.begin() + 64 * 2000, 0x11);
    std::fill(firmware.begin() + 64 * 3000, firmware.begin() + 64 * 4000, 0x22);
    Memory([&](MemoryStore& store) { StoreFirmware(store, firmware); });
    try {
      EXPECT_TRUE(ReadFirmware(*session) == firmware) << "a reading that ends must be exact";
    } catch (const ProtocolError&) {
      ++failed;
    }
  }
  EXPECT_GT(failed, 0) << "no seed lost a request inside the runs";
}

}  // namespace
}  // namespace kpx::client
