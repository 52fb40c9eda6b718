/*
 * Exercises a RecordingDevice as a controller would, with an operator's change made on the same
 * device between two of its requests. The Controller fixture turns each request into a frame,
 * passes it to OnReceive at its own clock and returns the one reply sent. Its helpers then look
 * straight into the device's memory through WithMemory. The changes are called on the device
 * directly, at a time chosen apart from the requests, and their ImageOutcome status is compared.
 * Each case builds a fresh Controller, so no state carries over from one case to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/recording_device.h"
#include "support/temp_dir.h"

// An operator's load or erase against a controller's transfer: the transfer goes on untouched, or
// the change is refused while it is under way, or the controller is told at its next request.
namespace kpx {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::MakeFrame;
using test::PatternBytes;
using test::RecordingDevice;
using test::RecordingSink;
using test::TempDir;

// Replies are compared as whole frames, byte for byte, so these are the exact frames the device is
// expected to send.
const Bytes kOk = MakeFrame(KPX_REPLY_OK);
const Bytes kError = MakeFrame(KPX_REPLY_ERROR);

Bytes DataReply(std::span<const std::uint8_t> data) { return MakeFrame(KPX_REPLY_DATA, Bytes(data.begin(), data.end())); }

// The seeds differ, so a read can show which of the two F images it came from. kWritten below is
// 33 blocks of 64 bytes (2112 bytes), and the cases split it at block 16.
const Bytes kFirmware = PatternBytes(KPX_AREA_F_SIZE, 3);
const Bytes kOtherFirmware = PatternBytes(KPX_AREA_F_SIZE, 91);
const Bytes kJournal = PatternBytes(KPX_JOURNAL_SIZE, 11);
// What the controller writes: a U block's worth, as a journal or as U block 1.
const Bytes kWritten = PatternBytes(64 * 33, 17);

// A device with firmware in F, and the controller on its line.
struct Controller {
  // F is filled before any request, so an F read returns kFirmware from block 0.
  Controller() {
    device.WithMemory([&](MemoryStore& store) { std::memcpy(store.AreaF().data, kFirmware.data(), kFirmware.size()); });
  }

  // One request at the device's clock, which moves on a millisecond a request.
  Bytes Ask(std::uint8_t code, const Bytes& data = {}) {
    // The clock moves before the request is built, so the first request is 1 ms after the start of
    // 1 h past the clock's epoch.
    now += 1ms;
    const Bytes request = MakeFrame(code, data);
    device.OnReceive(request.data(), static_cast<std::uint32_t>(request.size()), now);
    const std::vector<Bytes> sent = device.TakeSent();
    // An empty result stands for no reply or more than one reply, so an ASSERT against kOk fails
    // in both cases.
    return sent.size() == 1 ? sent.front() : Bytes{};
  }
  // Blocks [first, last) of `data`, written or read back block after block.
  void Write(const Bytes& data, std::size_t first, std::size_t last) {
    for (std::size_t block = first; block < last; ++block) {
      // Block b covers bytes [b*64, b*64+64); block 16, for example, is bytes 1024 to 1087. `data`
      // must hold at least last*64 bytes.
      const auto piece = std::span(data).subspan(block * 64, 64);
      // An ASSERT in this void helper on failure only leaves the helper, and the calling test goes
      // on with its next step.
      ASSERT_EQ(Ask(KPX_CMD_WRBLOCK, Bytes(piece.begin(), piece.end())), kOk);
    }
  }
  void Read(const Bytes& expected, std::size_t first, std::size_t last) {
    for (std::size_t block = first; block < last; ++block) {
      // A read request carries no block number: the device's own read position picks the block.
      // `first` must therefore match where the device stands.
      ASSERT_EQ(Ask(KPX_CMD_RDBLOCK), DataReply(std::span(expected).subspan(block * 64, 64))) << "block " << block;
    }
  }
  template <typename Action>
  decltype(auto) Memory(Action&& action) {
    // decltype(auto) passes on whatever the action returns, a copy of bytes or a header field.
    return device.WithMemory(std::forward<Action>(action));
  }
  // Checks memory itself rather than replies. The area is picked by a plain function pointer, one
  // of DataF, DataJ or DataU below.
  Bytes Stored(std::uint8_t* (*area)(MemoryStore&), std::uint32_t offset, std::size_t bytes) {
    return Memory([&](MemoryStore& store) {
      const std::uint8_t* at = area(store) + offset;
      return Bytes(at, at + bytes);
    });
  }
  std::int16_t WriteJournal() {
    // The tests treat this header field as the slot that the next journal write goes to.
    return Memory([](MemoryStore& store) { return store.AreaJ().header->writeJournal; });
  }

  TempDir dir;
  RecordingSink log;
  RecordingDevice device{dir.path, log};
  Device::Clock::time_point now = Device::Clock::time_point{} + 1h;
};

// Free functions with no captures, so they convert to the function pointer that Stored takes.
std::uint8_t* DataF(MemoryStore& store) { return store.AreaF().data; }
std::uint8_t* DataJ(MemoryStore& store) { return store.AreaJ().data; }
std::uint8_t* DataU(MemoryStore& store) { return store.AreaU().data; }

using Change = std::function<ImageOutcome(Device&, Device::Clock::time_point)>;
// A Change gives the three operator actions one signature, so a case table can hold any of them.
const Change kLoadJournal = [](Device& device, Device::Clock::time_point at) { return device.LoadJournal(kJournal, at); };
const Change kLoadFirmware = [](Device& device, Device::Clock::time_point at) {
  return device.LoadFirmware(kOtherFirmware, at);
};
const Change kErase = [](Device& device, Device::Clock::time_point at) { return device.EraseMemory(at); };

TEST(TransferTest, ChangesBetweenTwoRequestsLeaveTheTransferAsItWasOrAreRefused) {
  enum class Transfer { ReadF, WriteU, WriteJ, ReadJ };
  struct Case {
    const char* name;
    Transfer transfer;
    Change change;
    bool refused;
  };
  const Case cases[] = {
      {"journal load while F is read", Transfer::ReadF, kLoadJournal, false},
      {"erase while F is read", Transfer::ReadF, kErase, false},
      {"firmware load while F is read", Transfer::ReadF, kLoadFirmware, true},
      {"journal load while U is written", Transfer::WriteU, kLoadJournal, false},
      {"firmware load while U is written", Transfer::WriteU, kLoadFirmware, false},
      {"journal load while a journal is written", Transfer::WriteJ, kLoadJournal, true},
      {"erase while a journal is written", Transfer::WriteJ, kErase, true},
      {"firmware load while a journal is written", Transfer::WriteJ, kLoadFirmware, false},
      {"journal load while a journal is read", Transfer::ReadJ, kLoadJournal, true},
      {"erase while a journal is read", Transfer::ReadJ, kErase, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    // A journal read needs a finished journal, so this case first writes and finishes one whole
    // journal.
    if (c.transfer == Transfer::ReadJ) {
      ASSERT_EQ(controller.Ask(KPX_CMD_JSTART), kOk);
      controller.Write(kWritten, 0, 33);
      ASSERT_EQ(controller.Ask(KPX_CMD_FINISHWR), kOk);
    }
    const std::int16_t slot = controller.WriteJournal();
    const std::uint8_t startCode = c.transfer == Transfer::ReadF    ? KPX_CMD_FSTART
                                   : c.transfer == Transfer::WriteU ? KPX_CMD_USTART
                                                                    : KPX_CMD_JSTART;
    ASSERT_EQ(controller.Ask(startCode, startCode == KPX_CMD_USTART ? Bytes{1} : Bytes{}), kOk);
    const bool reading = c.transfer == Transfer::ReadF || c.transfer == Transfer::ReadJ;
    const Bytes& data = c.transfer == Transfer::ReadF ? kFirmware : kWritten;
    // 16 of the 33 blocks are moved before the change and 17 after it.
    reading ? controller.Read(data, 0, 16) : controller.Write(data, 0, 16);

    // The change is made 500 ms after the last request, while the transfer stands between two
    // requests.
    EXPECT_EQ(c.change(controller.device, controller.now + 500ms).status,
              c.refused ? ImageStatus::TransferUnderWay : ImageStatus::Done);

    // The transfer goes on from block 16, and it must still match the data from before the change.
    reading ? controller.Read(data, 16, 33) : controller.Write(data, 16, 33);
    if (c.transfer == Transfer::WriteJ) {
      ASSERT_EQ(controller.Ask(KPX_CMD_FINISHWR), kOk);
      EXPECT_EQ(controller.Stored(DataJ, JournalStart(slot), kWritten.size()), kWritten) << "the journal is whole";
    }
    if (c.transfer == Transfer::WriteU) {
      EXPECT_EQ(controller.Stored(DataU, KPX_UBLOCK_SIZE, kWritten.size()), kWritten) << "U is as written";
    }
    // A refused change leaves F as it was. The journal slot moves only if the transfer itself
    // finished a journal.
    if (c.refused) {
      EXPECT_EQ(controller.Stored(DataF, 0, kFirmware.size()), kFirmware);
      EXPECT_EQ(controller.WriteJournal(), c.transfer == Transfer::WriteJ ? slot + 1 : slot);
    }
  }
}

TEST(TransferTest, ChangeMadeOnceTheTransferStalledIsToldAtTheControllersNextRequest) {
  Controller controller;
  // The read is left at block 10.
  ASSERT_EQ(controller.Ask(KPX_CMD_FSTART), kOk);
  controller.Read(kFirmware, 0, 10);
  // 4.9 s after the last request the read still counts as under way, so the load is refused.
  EXPECT_EQ(kLoadFirmware(controller.device, controller.now + 4900ms).status, ImageStatus::TransferUnderWay);
  // Takes the log lines so far, so the count below sees only lines logged after this point.
  controller.log.Take();

  // At 5 s the same load is accepted.
  EXPECT_EQ(kLoadFirmware(controller.device, controller.now + 5s).status, ImageStatus::Done);
  // The next request comes after the load, at the time the load was made plus 1 ms.
  controller.now += 5s;
  EXPECT_EQ(controller.Ask(KPX_CMD_RDBLOCK), kError) << "a mix of two firmwares would pass for one";
  EXPECT_EQ(controller.Ask(KPX_CMD_RDREPEAT), kError);
  const auto lines = controller.log.Take();
  // Two requests are refused, but exactly one LOG_FAULT line is expected.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const test::LogLine& line) { return line.first == LOG_FAULT; }), 1)
      << "one line tells why, however often the controller asks";

  // A new FSTART starts from block 0 again, and reads the image that was just loaded.
  ASSERT_EQ(controller.Ask(KPX_CMD_FSTART), kOk);
  controller.Read(kOtherFirmware, 0, 10);
}

TEST(TransferTest, ChangeAtATransfersRestIsMadeAtOnceAndEndsTheTransfer) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> rest;
    Change change;
    std::uint8_t nextRequest;
  };
  const Case cases[] = {
      {"a journal finished", [](Controller& controller) {
         ASSERT_EQ(controller.Ask(KPX_CMD_JSTART), kOk);
         controller.Write(kWritten, 0, 33);
         ASSERT_EQ(controller.Ask(KPX_CMD_FINISHWR), kOk);
       }, kLoadJournal, KPX_CMD_WRBLOCK},
      {"F read to its end", [](Controller& controller) {
         ASSERT_EQ(controller.Ask(KPX_CMD_FSTART), kOk);
         // Setting readPos to the last 64 bytes of F skips the rest of the area; the one read
         // below then reaches its end.
         controller.Memory([](MemoryStore& store) { store.AreaF().header->readPos = KPX_AREA_F_SIZE - 64; });
         controller.Read(kFirmware, KPX_AREA_F_SIZE / 64 - 1, KPX_AREA_F_SIZE / 64);
       }, kLoadFirmware, KPX_CMD_RDBLOCK},
      {"F read on past its end", [](Controller& controller) {
         ASSERT_EQ(controller.Ask(KPX_CMD_FSTART), kOk);
         controller.Memory([](MemoryStore& store) { store.AreaF().header->readPos = KPX_AREA_F_SIZE - 64; });
         controller.Read(kFirmware, KPX_AREA_F_SIZE / 64 - 1, KPX_AREA_F_SIZE / 64);
         // Past the end, reads go on and return whole data frames. Only the size is checked, since
         // the content after wrapping is not pinned here.
         EXPECT_EQ(controller.Ask(KPX_CMD_RDBLOCK).size(), MakeFrame(KPX_REPLY_DATA, Bytes(64)).size()) << "the read that wraps";
         EXPECT_EQ(controller.Ask(KPX_CMD_RDBLOCK).size(), MakeFrame(KPX_REPLY_DATA, Bytes(64)).size());
       }, kLoadFirmware, KPX_CMD_RDBLOCK},
      {"a journal read to its slot's end", [](Controller& controller) {
         ASSERT_EQ(controller.Ask(KPX_CMD_JSTART), kOk);
         controller.Write(kWritten, 0, 33);
         ASSERT_EQ(controller.Ask(KPX_CMD_FINISHWR), kOk);
         ASSERT_EQ(controller.Ask(KPX_CMD_JSTART), kOk);
         controller.Memory([](MemoryStore& store) {
           // Places the read at the last block of the slot being read, so the single read below
           // ends at that slot's end.
           store.AreaJ().header->readPos = JournalStart(store.AreaJ().header->readJournal) + KPX_JOURNAL_SIZE - 64;
         });
         EXPECT_EQ(controller.Ask(KPX_CMD_RDBLOCK).size(), MakeFrame(KPX_REPLY_DATA, Bytes(64)).size());
       }, kErase, KPX_CMD_RDBLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    c.rest(controller);
    // At rest the change is made at once, 1 ms after the last request.
    EXPECT_EQ(c.change(controller.device, controller.now + 1ms).status, ImageStatus::Done);
    // The next request of the old transfer is refused. A write also carries 64 data bytes, so it
    // is a full write request.
    EXPECT_EQ(controller.Ask(c.nextRequest, c.nextRequest == KPX_CMD_WRBLOCK ? Bytes(64, 1) : Bytes{}), kError);
  }
}

}  // namespace
}  // namespace kpx
