#include "client/area_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/geometry.h"
#include "protocol/frame.h"

namespace kpx::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = KPX_DEFAULT_BLOCK;
constexpr std::uint32_t kFirmwareBlocks = KPX_AREA_F_SIZE / kBlock;
constexpr std::uint32_t kJournalBlocks = KPX_JOURNAL_SIZE / kBlock;
constexpr std::uint32_t kUBlocks = KPX_UBLOCK_SIZE / kBlock;

// A reply lost at the end of a journal slot: there the repeat command would answer with the
// slot's zero block or the next slot, so the reading starts over instead.
class SlotEndLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request whose reply never came may have been lost on its way or run with its reply lost, and
// where the data could not tell which (see Reading), the area's end did not prove the count of
// blocks: the reading or writing starts over.
class CountInDoubt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bar with rate and time left on standard error when that is a terminal. Elsewhere (a log, a
// script's capture) a line now and then once it runs long, as faults on the line can make it run
// for minutes.
class Progress {
 public:
  Progress(const char* what, std::uint64_t total, bool quiet)
      : label(what),
        totalBytes(total),
        told(quiet ? Told::Never : (::isatty(STDERR_FILENO) ? Told::Bar : Told::Lines)),
        start(Clock::now()),
        lastShown(start) {}
  ~Progress() {
    if (told == Told::Bar) std::fputc('\n', stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(std::uint64_t bytes) {
    done += bytes;
    if (told == Told::Never) return;
    const auto now = Clock::now();
    const int percent = static_cast<int>(100 * done / totalBytes);
    const double seconds = std::chrono::duration<double>(now - start).count();
    if (told == Told::Lines) {
      if (now - lastShown < kLineEvery) return;
      lastShown = now;
      std::fprintf(stderr, "kpxctl: %s %d%% after %.0f s\n", label, percent, seconds);
      return;
    }
    if (done < totalBytes && now - lastShown < std::chrono::milliseconds(100)) return;
    lastShown = now;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(totalBytes - done) / rate : 0;
    const auto filled = static_cast<std::size_t>(30 * done / totalBytes);
    std::fprintf(stderr, "\r%-14s [%s%s] %3d%%  %7.1f KB/s  %3.0f s left", label, std::string(filled, '#').c_str(),
                 std::string(30 - filled, ' ').c_str(), percent, rate / 1024, left);
  }

 private:
  enum class Told { Never, Bar, Lines };
  static constexpr auto kLineEvery = std::chrono::seconds(10);

  const char* label;
  std::uint64_t totalBytes;
  std::uint64_t done = 0;
  Told told;
  Clock::time_point start;
  Clock::time_point lastShown;
};

// A reading from an area's start command on, block after block, as the device answered it.
//
// A request whose reply never came may have been lost on its way or run with its reply lost: the
// repeat command then answers the block before the one asked for, or that one. An answer that
// differs from the block before is the block asked for. One equal to it, where that block differs
// from the one before it, is taken for a lost request and the block is asked for again: the data
// seldom repeats a block just there. In a run of equal blocks the answer is taken for the block.
// Either is wrong only where the block asked for equals the one before it: the reading then holds
// one block more or one fewer of that run than the device, and is that far behind or ahead of it
// from there on. Where the area's end turns up tells (see ProveCount and JournalReading).
struct Reading {
  struct Doubt {
    std::size_t block;  // the block taken after the answer in doubt, counted from the start command
    bool askedAgain;    // the device may then be a block ahead of the reading, else behind it
  };

  std::size_t Count() const { return taken.size() / kBlock; }
  std::span<const std::uint8_t> Block(std::size_t index) const {
    return std::span<const std::uint8_t>(taken).subspan(index * kBlock, kBlock);
  }
  bool Same(std::size_t one, std::size_t other) const { return std::ranges::equal(Block(one), Block(other)); }
  Bytes Last() const { return Bytes(taken.end() - kBlock, taken.end()); }
  void Append(const Bytes& block) { taken.insert(taken.end(), block.begin(), block.end()); }
  int Ahead() const { return static_cast<int>(std::ranges::count(doubts, true, &Doubt::askedAgain)); }
  int Behind() const { return carried + static_cast<int>(std::ranges::count(doubts, false, &Doubt::askedAgain)); }

  Bytes taken;  // every block, in the order read
  std::vector<Doubt> doubts;
  int carried = 0;  // blocks the reading may be behind from before its start (see JournalReading)
};

bool AllZero(std::span<const std::uint8_t> block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t byte) { return byte == 0; });
}

// One default block, retried with the repeat command, which re-reads the block whose reply went
// missing; after the start command and a slot's end it answers the same block whether the lost
// request ran or not.
Bytes ReadBlock(Session& session, Reading& reading) {
  const auto request = [&] {
    return session.link.Request(KPX_CMD_RDBLOCK, {}, Expect{KPX_REPLY_DATA, kBlock}, KPX_CMD_RDREPEAT);
  };
  const std::size_t count = reading.Count();
  auto reply = request();
  const auto inDoubt = [&] {
    return reply.doubtful && count > 0 && std::ranges::equal(reply.data, reading.Block(count - 1));
  };
  if (inDoubt() && (count < 2 || reading.Same(count - 1, count - 2))) {
    reading.doubts.push_back({count, false});
  } else {
    for (int askedAgain = 0; inDoubt(); ++askedAgain) {
      if (askedAgain == session.attempts) {
        throw ProtocolError("block " + std::to_string(count) + " asked for " + std::to_string(askedAgain + 1) +
                            " times, and each time the repeat answered the block before it");
      }
      reading.doubts.push_back({count, true});
      ++session.blocksAskedAgain;
      reply = request();
    }
  }
  reading.Append(reply.data);
  return reply.data;
}

void ReadBlocks(Session& session, Reading& reading, std::uint32_t blocks, Progress& progress) {
  for (std::uint32_t i = 0; i < blocks; ++i) {
    ReadBlock(session, reading);
    progress.Advance(kBlock);
  }
}

// Past the end of its area a read starts again from the area's first byte, and answers that byte
// and zeros. There the device's count of blocks shows: that block must come after the `before`
// blocks left to the end, give or take a block for each doubt (see Reading), and be the only one
// like it within that span, those read meanwhile included. Where it comes where the blocks read
// put it and the doubts before it all went one way, the reading is exact; else only where they
// all lie in one run of equal blocks, whose length it then tells. `first`: the area's first byte,
// where it is known. Returns the area's blocks as the device holds them.
Bytes ProveCount(Session& session, Reading& reading, std::uint32_t before, std::optional<std::uint8_t> first) {
  const std::size_t blocks = reading.Count();
  const auto area = [&](Bytes exact) {
    exact.resize(blocks * kBlock);
    return exact;
  };
  if (reading.doubts.empty()) return area(reading.taken);
  const std::size_t end = blocks + before;
  while (reading.Count() <= end + static_cast<std::size_t>(reading.Behind())) ReadBlock(session, reading);
  const auto wraps = [&](std::size_t index) {
    const auto block = reading.Block(index);
    return (!first || block[0] == *first) && AllZero(block.subspan(1));
  };
  std::optional<std::size_t> wrap;
  const std::size_t last = end + static_cast<std::size_t>(reading.Behind());
  for (std::size_t i = end - std::min(end, static_cast<std::size_t>(reading.Ahead())); i <= last; ++i) {
    if (!wraps(i)) continue;
    if (wrap) throw CountInDoubt("the area's end could not be told from its data");
    wrap = i;
  }
  if (!wrap) throw CountInDoubt("the area did not end where the blocks read put it");

  // Those after it did not move it. Each one before it took a block more or fewer of the run
  // that holds the block before it.
  std::ptrdiff_t ahead = 0;
  std::ptrdiff_t behind = 0;
  std::size_t runStart = *wrap;
  std::size_t runEnd = 0;
  bool oneRun = true;
  for (const Reading::Doubt& doubt : reading.doubts) {
    if (doubt.block > *wrap) continue;
    ++(doubt.askedAgain ? ahead : behind);
    const std::size_t at = doubt.block - 1;
    if (runStart == *wrap) {
      runStart = runEnd = at;
      while (runStart > 0 && reading.Same(runStart - 1, at)) --runStart;
      while (runEnd + 1 < *wrap && reading.Same(runEnd + 1, at)) ++runEnd;
    }
    oneRun = oneRun && at >= runStart && at <= runEnd;
  }
  const std::ptrdiff_t extra = static_cast<std::ptrdiff_t>(*wrap) - static_cast<std::ptrdiff_t>(end);
  if (extra == 0 && (ahead == 0 || behind == 0)) return area(reading.taken);
  if (extra > behind || -extra > ahead) throw CountInDoubt("the area did not end where the blocks read put it");
  if (!oneRun) throw CountInDoubt("requests in doubt in more than one run of equal blocks");
  const std::ptrdiff_t runLength = static_cast<std::ptrdiff_t>(runEnd - runStart + 1) - extra;
  if (runLength < 1) throw CountInDoubt("the area did not end where the blocks read put it");
  const auto at = [&](std::size_t index) {
    return reading.taken.begin() + static_cast<std::ptrdiff_t>(index * kBlock);
  };
  Bytes exact(reading.taken.begin(), at(runStart));
  for (std::ptrdiff_t i = 0; i < runLength; ++i) exact.insert(exact.end(), at(runStart), at(runStart + 1));
  exact.insert(exact.end(), at(runEnd + 1), at(*wrap));
  return area(std::move(exact));
}

// Writes the blocks, each retried with the repeat command; the number of blocks that may have
// been written where the block before began (see CountInDoubt). The first block is never one:
// the repeat writes it at the start either way.
int WriteBlocks(Session& session, const Bytes& data, Progress& progress) {
  int doubts = 0;
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
    const auto reply = session.link.Request(KPX_CMD_WRBLOCK, block, Expect{KPX_REPLY_OK, 0}, KPX_CMD_WRREPEAT);
    if (reply.doubtful && at > 0) ++doubts;
    progress.Advance(kBlock);
  }
  return doubts;
}

// Journals from JSTART, newest first, kept from pass to pass. A pass that starts over reads again
// through the blocks an earlier one read, checks them, and there a lost answer costs nothing, not
// even at a slot's end.
//
// A slot's end is proven where the repeat after its last block tells the zero block from what the
// device would answer had it not got so far (see EndSlot). Where it cannot, the reading goes on as
// if the slot had ended, the doubt carried along: the next proven end proves every block since the
// last one, and only proven blocks are kept. Past the slots asked for, as many more are read as it
// takes to prove the last one. A slot with a block asked for again (see Reading) must prove its own
// end: a device ahead of the reading would take the next slot's blocks for this one's.
class JournalReading {
 public:
  JournalReading(Session& s, int slotCount) : session(s), slots(slotCount) {}

  // One pass after JSTART; throws for the pass to start over.
  void Pass(Progress& progress) {
    pending.clear();
    std::size_t at = 0;  // where the next block stands in the ring, zero blocks left out
    std::optional<Bytes> next;
    int carried = 0;
    for (int slot = 0; known.size() < Wanted(); ++slot) {
      if (slot >= slots + session.attempts) throw CountInDoubt("the end of the last journal read could not be told");
      Reading reading;
      reading.carried = carried;
      for (std::uint32_t block = 0; block + 1 < kJournalBlocks; ++block) {
        if (next) {
          reading.Append(*next);
          next.reset();
        } else {
          ReadBlock(session, reading);
        }
        Take(at, reading.Last());
        at += kBlock;
        if (slot < slots) progress.Advance(kBlock);
      }
      const SlotEnd end = EndSlot(reading, at);
      at += kBlock;
      if (slot < slots) progress.Advance(kBlock);
      next = end.next;
      carried = end.proven ? 0 : reading.Behind() + 1;
      if (end.proven) {
        known.insert(known.end(), pending.begin(), pending.end());
        pending.clear();
      }
    }
  }

  // Every slot asked for, newest first, without the zero blocks.
  Bytes Read() const { return Bytes(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(Wanted())); }
  // The bytes proven so far.
  std::size_t Proven() const { return known.size(); }
  int Slots() const { return slots; }

 private:
  struct SlotEnd {
    bool proven;
    std::optional<Bytes> next;  // the next slot's first block, when the repeat took it
  };

  std::size_t Wanted() const { return std::size_t{KPX_JOURNAL_SIZE} * static_cast<std::size_t>(slots); }

  // The block at `at`, where a reading before has given it.
  std::optional<Bytes> Expected(std::size_t at) const {
    const std::size_t place = at % KPX_AREA_J_SIZE;
    const auto from = [&](const Bytes& bytes, std::size_t offset) {
      return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + kBlock));
    };
    if (place + kBlock <= known.size()) return from(known, place);
    if (place + kBlock <= known.size() + pending.size()) return from(pending, place - known.size());
    return std::nullopt;
  }

  void Take(std::size_t at, const Bytes& block) {
    if (const auto expected = Expected(at)) {
      if (*expected != block) throw CountInDoubt("a block read again differs from its first reading");
      return;
    }
    pending.insert(pending.end(), block.begin(), block.end());
  }

  // Reads the slot's last block, at `at`, with the request that ends the slot, and takes the zero
  // block behind it.
  //
  // Neither may be repeated: after the slot's end the device answers one zero block, and a repeat
  // from then on the next slot. But a repeat right after the last block tells how the slot ended:
  // it answers the zero block where the last read ended the slot (or the next slot's first block
  // where its own first request took the zero block), and the block of the last read that ran
  // where the device had not got so far. The end is proven when only the first fits, or where the
  // device, behind in a run of equal blocks, is read on to the end (see CatchUp).
  SlotEnd EndSlot(const Reading& reading, std::size_t at) {
    const std::optional<Bytes> knownLast = Expected(at);
    const std::optional<Bytes> knownNext = Expected(at + kBlock);
    for (int attempt = 0; attempt < session.attempts; ++attempt) {
      std::string lost;
      const std::optional<Bytes> last = ReadOnce(lost);
      const auto probe = Probe();
      const Bytes& answer = probe.data;
      const bool zeros = AllZero(answer);
      // The zero block: the first request's answer, or a later one's where the first never ran.
      const bool zeroBlockFits = zeros && (!probe.repeated || probe.doubtful);
      // Its first request ran and took the zero block, and the second the next slot's first block.
      const bool nextFits = probe.repeated && (!knownNext || *knownNext == answer);
      const int behind = reading.Behind();
      const bool lostOnItsWay = !last && answer == reading.Last();
      if (reading.Ahead() > 0) {
        // A block asked for again may have been read after all, and the device be past the slot's
        // end: it then answers the zero block to the last read, and to the repeat the block that
        // read gave. Only a last block that is not the zero block, and the zero block to the
        // repeat's first request, prove the end.
        if (lostOnItsWay && behind == 0) continue;
        if (!last || AllZero(*last) || !zeros || probe.repeated || behind > 0) {
          throw CountInDoubt("a journal slot did not end where the blocks read put it");
        }
        Take(at, *last);
        return {true, std::nullopt};
      }
      if (last && !zeros && answer == *last && !probe.repeated && EndsTheRun(reading, *last)) {
        CatchUp(*last, behind);
        Take(at, *last);
        return {true, std::nullopt};
      }
      bool behindFits = false;
      if (last) {
        behindFits = behind > 0 && answer == *last;
      } else {
        // The request that ends the slot may have been lost on its way, or have run short of it.
        behindFits = lostOnItsWay || (behind > 0 && !knownLast);
        for (int back = 1; back <= behind && knownLast; ++back) {
          behindFits = behindFits || Expected(at - static_cast<std::size_t>(back) * kBlock) == answer;
        }
      }
      if (!zeroBlockFits && !nextFits) {
        if (!behindFits) throw ProtocolError("the journal did not end with its zero block");
        // Lost on its way, with the count certain: sent again.
        if (!last && behind == 0) continue;
        throw CountInDoubt("a journal slot did not end where the blocks read put it");
      }
      if (last) {
        Take(at, *last);
      } else if (!knownLast) {
        throw SlotEndLost(lost);
      }
      // Where both fit, the device is taken to be past the next slot's first block: should it not
      // be, it is behind the count, which a later slot's end tells.
      return {!behindFits && !(zeroBlockFits && nextFits), nextFits ? std::optional<Bytes>(answer) : std::nullopt};
    }
    throw SlotEndLost("the request that ends a journal slot went unanswered");
  }

  // A read that must not be repeated; none where its answer was lost, and why in `lost`.
  std::optional<Bytes> ReadOnce(std::string& lost) {
    try {
      return session.link.Request(KPX_CMD_RDBLOCK, {}, Expect{KPX_REPLY_DATA, kBlock}, {}, KpxLink::Retry::Never).data;
    } catch (const OutOfStep&) {
      throw;
    } catch (const ProtocolError& problem) {
      lost = problem.what();
      return std::nullopt;
    }
  }

  Reply Probe() { return session.link.Request(KPX_CMD_RDREPEAT, {}, Expect{KPX_REPLY_DATA, kBlock}, KPX_CMD_RDREPEAT); }

  // The device behind the reading (see Reading) holds the same blocks as the reading where every
  // block in doubt lies in the run of equal blocks that `last` ends, without blocks in doubt from
  // a slot before.
  static bool EndsTheRun(const Reading& reading, const Bytes& last) {
    if (reading.carried > 0 || reading.Behind() == 0 || reading.Ahead() > 0) return false;
    std::size_t runStart = reading.Count() - 1;
    if (!std::ranges::equal(reading.Block(runStart), last)) return false;
    while (runStart > 0 && reading.Same(runStart - 1, runStart)) --runStart;
    return std::ranges::all_of(reading.doubts, [&](const Reading::Doubt& doubt) { return doubt.block > runStart; });
  }

  // Reads on, through at most as many blocks of the run as the reading may be behind, until the
  // repeat's first request answers the zero block: the device has then ended the slot, with every
  // block it read on the way shown and equal to `last`. A read whose answer was lost is shown by
  // the repeat, but not the one that ended the slot. A repeat's lost answer may have taken the zero
  // block unseen, and the next slot's first block after it: the reading then goes on into that
  // slot, where no zero block comes within the reads allowed.
  void CatchUp(const Bytes& last, int behind) {
    for (int read = 0; read < behind + session.attempts; ++read) {
      std::string lost;
      const std::optional<Bytes> block = ReadOnce(lost);
      const auto probe = Probe();
      if (block && *block != last) break;
      if (probe.data == last) continue;
      if (block && AllZero(probe.data) && !probe.repeated) return;
      break;
    }
    throw CountInDoubt("a journal slot did not end where the blocks read put it");
  }

  Session& session;
  int slots;
  Bytes known;    // proven, from the newest slot's first block on
  Bytes pending;  // read since, not yet proven
};

// Reads U block `block` after its start command.
Bytes ReadUBlock(Session& session, std::uint8_t block) {
  Progress progress("U block", KPX_UBLOCK_SIZE, session.quiet);
  Reading reading;
  ReadBlocks(session, reading, kUBlocks, progress);
  // The device's first byte of U is known only when it is this block's.
  return ProveCount(session, reading, kUBlocks * (3u - block),
                    block == 0 ? std::optional<std::uint8_t>(reading.taken[0]) : std::nullopt);
}

// Runs `work` after the area's start command, and all of it again from there when a reply came
// out of step, was lost at a slot's end, or the count of blocks was in doubt. A stray reply may
// have passed for any request since the start, and only the start command puts the device's cursor
// where every block is known. A pass that got further than every one before it, as `progress`
// tells, does not count against the passes allowed.
template <typename Work>
void FromAreaStart(Session& session, std::uint8_t start, const Bytes& startData, Work work,
                   const std::function<std::size_t()>& progress = {}) {
  std::size_t furthest = progress ? progress() : 0;
  for (int attempt = 1, pass = 1;; ++attempt, ++pass) {
    std::string why;
    try {
      Select(session, start, startData);
      work();
      session.link.Settle();
      return;
    } catch (const OutOfStep& lost) {
      why = std::string("the replies came out of step with the requests (") + lost.what() + ")";
    } catch (const SlotEndLost& lost) {
      why = std::string("at the end of a journal slot: ") + lost.what();
    } catch (const CountInDoubt& doubt) {
      why = std::string("requests may have been lost on their way: ") + doubt.what();
    }
    if (attempt >= session.attempts) {
      throw ProtocolError(why + ", in each of " + std::to_string(attempt) + " passes from the start");
    }
    if (progress && progress() > furthest) {
      furthest = progress();
      --attempt;
    }
    if (!session.quiet) std::fprintf(stderr, "kpxctl: %s; pass %d from the area's start\n", why.c_str(), pass + 1);
  }
}

void ReadJournalsFromStart(Session& session, JournalReading& journals) {
  FromAreaStart(
      session, KPX_CMD_JSTART, {},
      [&] {
        Progress progress(journals.Slots() == 1 ? "journal" : "journals",
                          std::uint64_t{KPX_JOURNAL_SIZE} * static_cast<std::uint64_t>(journals.Slots()),
                          session.quiet);
        journals.Pass(progress);
      },
      [&] { return journals.Proven(); });
}

}  // namespace

void Select(Session& session, std::uint8_t code, const Bytes& data) {
  session.link.Request(code, data, Expect{KPX_REPLY_OK, 0});
}

Bytes ReadFirmware(Session& session) {
  Bytes firmware;
  FromAreaStart(session, KPX_CMD_FSTART, {}, [&] {
    Progress progress("firmware", KPX_AREA_F_SIZE, session.quiet);
    Reading reading;
    ReadBlocks(session, reading, kFirmwareBlocks, progress);
    firmware = ProveCount(session, reading, 0, reading.taken[0]);
  });
  return firmware;
}

Bytes ReadJournals(Session& session, int slots) {
  JournalReading journals(session, slots);
  ReadJournalsFromStart(session, journals);
  return journals.Read();
}

void WriteJournal(Session& session, const Bytes& journal, const std::string& name) {
  int doubts = 0;
  // Until it is finished, a journal written again from JSTART takes the same slot.
  FromAreaStart(session, KPX_CMD_JSTART, {}, [&] {
    Progress progress("journal", journal.size(), session.quiet);
    doubts = WriteBlocks(session, journal, progress);
  });
  // Finishing twice would move the ring on by two slots: no second try, and no new start once it
  // has been sent.
  try {
    session.link.Request(KPX_CMD_FINISHWR, {}, Expect{KPX_REPLY_OK, 0}, {}, KpxLink::Retry::Never);
    session.link.Settle();
  } catch (const OutOfStep& lost) {
    throw ProtocolError("the replies came out of step with the requests (" + std::string(lost.what()) +
                        "); the journal may or may not have been written whole");
  } catch (const ProtocolError& lost) {
    throw ProtocolError(std::string(lost.what()) + "; the journal may or may not have been finished");
  }
  if (doubts == 0) return;
  // A block whose request may never have run was written again where the one before it began, if
  // so: only the journal as the device now gives it tells, and only once finished.
  Bytes written;
  try {
    written = ReadJournals(session, 1);
  } catch (const ProtocolError& problem) {
    throw ProtocolError(std::string(problem.what()) +
                        "; the journal was finished, but could not be read back to check it");
  }
  if (written != journal) {
    throw ProtocolError("the journal was finished, but reads back different from " + name +
                        ": a write request was lost on its way");
  }
}

Bytes ReadU(Session& session, std::uint8_t block) {
  Bytes data;
  FromAreaStart(session, KPX_CMD_USTART, {block}, [&] { data = ReadUBlock(session, block); });
  return data;
}

void WriteU(Session& session, std::uint8_t block, const Bytes& data) {
  FromAreaStart(session, KPX_CMD_USTART, {block}, [&] {
    Progress progress("U block", data.size(), session.quiet);
    if (WriteBlocks(session, data, progress) == 0) return;
    // A block whose request may never have run was written where the one before it began, if
    // so; the block as the device now gives it tells, and is written again if it differs.
    Select(session, KPX_CMD_USTART, {block});
    if (ReadUBlock(session, block) != data) throw CountInDoubt("the block written reads back different");
  });
}

}  // namespace kpx::client
