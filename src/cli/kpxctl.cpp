// kpxctl: plays the controller on a KPX line, to check an emulator or a device by hand or from a
// script.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/kpx_link.h"
#include "memory/geometry.h"
#include "platform/standard_descriptors.h"
#include "protocol/frame.h"
#include "records/record_file.h"
#include "records/run_records.h"
#include "records/stream_log_sink.h"
#include "records/stream_output.h"

namespace {

using kpx::client::Bytes;
using kpx::client::Expect;
using kpx::client::HexBytes;
using kpx::client::KpxLink;
using kpx::client::OutOfStep;
using kpx::client::ProtocolError;
using kpx::client::Reply;
using Clock = std::chrono::steady_clock;

constexpr int kExitDone = 0;
constexpr int kExitProtocol = 1;
constexpr int kExitPort = 2;
constexpr int kExitUsage = 64;

constexpr std::uint32_t kBlock = kpx::KPX_DEFAULT_BLOCK;
constexpr std::uint32_t kFirmwareBlocks = kpx::KPX_AREA_F_SIZE / kBlock;
constexpr std::uint32_t kJournalBlocks = kpx::KPX_JOURNAL_SIZE / kBlock;
constexpr std::uint32_t kUBlocks = kpx::KPX_UBLOCK_SIZE / kBlock;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// kpxctl's log file: appended to, after a START line with the command line. What goes wrong with
// it is told in English, as every other message of kpxctl's.
class LogFile {
 public:
  // False with the reason in `problem`.
  bool Open(const std::filesystem::path& path, const std::string& startText, std::string& problem) {
    namespace records = kpx::records;
    std::string reason;
    stream = records::OpenRecordFile(path, records::FileMode::Append, reason);
    if (stream) {
      std::string start;
      records::LogLineFormatter().Append(start, std::chrono::system_clock::now(), "START", startText);
      if (!records::WriteToStream(stream.get(), start, records::kAtOnce, reason)) stream.reset();
    }
    const std::string name = records::PathText(path);
    if (!stream) {
      problem = "cannot open the log file '" + name + "': " + reason;
      return false;
    }
    lines = std::make_unique<records::StreamLogSink>(stream.get(), [name](const std::string& refusal) {
      std::fprintf(stderr, "kpxctl: the log file '%s' takes no more lines: %s\n", name.c_str(), refusal.c_str());
    });
    return true;
  }

  // Null without a log file.
  kpx::LogSink* Lines() const { return lines.get(); }

 private:
  kpx::records::FilePtr stream;
  std::unique_ptr<kpx::records::StreamLogSink> lines;  // writes into `stream` until it ends
};

struct Session {
  KpxLink& link;
  bool quiet;
  int attempts;                        // of a whole area, from its start command
  std::vector<std::string> arguments;  // after the command word, without -o FILE
  std::string output;                  // -o
  int blocksAskedAgain = 0;            // taken for lost on their way, see Reading
};

std::uint8_t ParseByte(const std::string& word) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(word.c_str(), &end, 16);
  if (word.empty() || *end != '\0' || value > 0xFF) throw UsageError("'" + word + "' is not a hexadecimal byte");
  return static_cast<std::uint8_t>(value);
}

std::uint8_t ParseUBlock(const std::string& word) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || value > 3) throw UsageError("U block '" + word + "' is not 0 … 3");
  return static_cast<std::uint8_t>(value);
}

// The file's bytes, from a regular file of `size` bytes only: a device or a pipe may never end,
// and a file of the wrong size is refused before it is read. One byte more than `size` is read,
// so that a file grown since its size was taken is refused too.
Bytes ReadInput(const std::string& path, std::size_t size) {
  const auto refuseSize = [&](std::uintmax_t held) {
    throw UsageError(path + " holds " + std::to_string(held) + " bytes, not " + std::to_string(size));
  };
  Bytes bytes(size + 1);
  std::size_t got = 0;
#ifdef _WIN32
  // No FIFOs here: what the path names now is what the open below finds.
  std::error_code problem;
  const auto kind = std::filesystem::status(path, problem);
  if (problem) throw UsageError("cannot open " + path + ": " + problem.message());
  if (!std::filesystem::is_regular_file(kind)) throw UsageError(path + " is not a regular file");
  const std::uintmax_t held = std::filesystem::file_size(path, problem);
  if (problem) throw UsageError("cannot open " + path + ": " + problem.message());
  if (held != size) refuseSize(held);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot open " + path);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  got = static_cast<std::size_t>(in.gcount());
#else
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file};
  struct stat kind {};
  if (::fstat(file, &kind) != 0) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(kind.st_mode)) throw UsageError(path + " is not a regular file");
  if (static_cast<std::uintmax_t>(kind.st_size) != size) refuseSize(static_cast<std::uintmax_t>(kind.st_size));
  ssize_t count = 0;
  while (got < bytes.size() && (count = ::read(file, bytes.data() + got, bytes.size() - got)) > 0) {
    got += static_cast<std::size_t>(count);
  }
#endif
  if (got != size) refuseSize(got);
  bytes.resize(size);
  return bytes;
}

void WriteOutput(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw ProtocolError("cannot write " + path);
}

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
    return session.link.Request(kpx::KPX_CMD_RDBLOCK, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, kpx::KPX_CMD_RDREPEAT);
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
    const auto reply =
        session.link.Request(kpx::KPX_CMD_WRBLOCK, block, Expect{kpx::KPX_REPLY_OK, 0}, kpx::KPX_CMD_WRREPEAT);
    if (reply.doubtful && at > 0) ++doubts;
    progress.Advance(kBlock);
  }
  return doubts;
}

void Select(Session& session, std::uint8_t code, const Bytes& data = {}) {
  session.link.Request(code, data, Expect{kpx::KPX_REPLY_OK, 0});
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

  std::size_t Wanted() const { return std::size_t{kpx::KPX_JOURNAL_SIZE} * static_cast<std::size_t>(slots); }

  // The block at `at`, where a reading before has given it.
  std::optional<Bytes> Expected(std::size_t at) const {
    const std::size_t place = at % kpx::KPX_AREA_J_SIZE;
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
      return session.link
          .Request(kpx::KPX_CMD_RDBLOCK, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, {}, KpxLink::Retry::Never)
          .data;
    } catch (const OutOfStep&) {
      throw;
    } catch (const ProtocolError& problem) {
      lost = problem.what();
      return std::nullopt;
    }
  }

  Reply Probe() {
    return session.link.Request(kpx::KPX_CMD_RDREPEAT, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, kpx::KPX_CMD_RDREPEAT);
  }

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
  Progress progress("U block", kpx::KPX_UBLOCK_SIZE, session.quiet);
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

void ReadJournals(Session& session, JournalReading& journals) {
  FromAreaStart(
      session, kpx::KPX_CMD_JSTART, {},
      [&] {
        Progress progress(journals.Slots() == 1 ? "journal" : "journals",
                          std::uint64_t{kpx::KPX_JOURNAL_SIZE} * static_cast<std::uint64_t>(journals.Slots()),
                          session.quiet);
        journals.Pass(progress);
      },
      [&] { return journals.Proven(); });
}

// The words that a command takes after its name: from `fewest` to `most` of them, in steps of
// `step` (ping's bytes come in pairs), and -o FILE where `output` says so, then required.
struct Words {
  std::size_t fewest = 0;
  std::size_t most = 0;
  std::size_t step = 1;
  bool output = false;
};

struct Command {
  const char* synopsis;
  const char* help;
  Words words;
  std::function<void(Session&)> run;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"ping",
       {"ping [B0 B1]",
        "Sends a ping with two bytes (hexadecimal; 12 34 if none are given) and checks the echo.",
        {0, 2, 2},
        [](Session& s) {
          Bytes data{0x12, 0x34};
          if (s.arguments.size() == 2) data = {ParseByte(s.arguments[0]), ParseByte(s.arguments[1])};
          const auto start = Clock::now();
          const auto reply = s.link.Request(kpx::KPX_CMD_PING, data, Expect{kpx::KPX_REPLY_PING, 4});
          const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
          const Bytes expected{static_cast<std::uint8_t>(~data[0]), static_cast<std::uint8_t>(~data[1]), 0, 0};
          if (reply.data != expected) throw ProtocolError("ping echoed " + HexBytes(reply.data));
          std::printf("ping %s: echo %s in %lld us\n", HexBytes(data).c_str(), HexBytes(reply.data).c_str(),
                      static_cast<long long>(micros));
        }}},
      {"version",
       {"version",
        "Reads the firmware version bytes.",
        {},
        [](Session& s) {
          const auto reply = s.link.Request(kpx::KPX_CMD_GETVERSION, {}, Expect{kpx::KPX_REPLY_DATA, 4});
          const unsigned version = reply.data[1] + 256u * reply.data[2];
          if (reply.data[1] == 0xFF && reply.data[2] == 0xFF) {
            std::printf("version bytes %s: no firmware\n", HexBytes(reply.data).c_str());
          } else {
            std::printf("version bytes %s: firmware %u.%02u\n", HexBytes(reply.data).c_str(), version / 100,
                        version % 100);
          }
        }}},
      {"rtc",
       {"rtc",
        "Reads the device clock.",
        {},
        [](Session& s) {
          const auto reply = s.link.Request(kpx::KPX_CMD_RD_RTC, {}, Expect{kpx::KPX_REPLY_DATA, 4});
          std::uint32_t seconds = 0;
          for (int i = 3; i >= 0; --i) seconds = (seconds << 8) | reply.data[static_cast<std::size_t>(i)];
          const std::time_t when = seconds;
          std::tm utc{};
          gmtime_r(&when, &utc);
          char date[32];
          std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
          std::printf("rtc %u (%s)\n", seconds, date);
        }}},
      {"coldstart",
       {"coldstart",
        "Sends a cold start; the device does not answer it.",
        {},
        [](Session& s) {
          s.link.Send(kpx::KPX_CMD_COLDSTART, {});
          std::printf("cold start sent\n");
        }}},
      {"erase",
       {"erase",
        "Erases the journal area.",
        {},
        [](Session& s) {
          Select(s, kpx::KPX_CMD_ERASE);
          std::printf("journals erased\n");
        }}},
      {"read-firmware",
       {"read-firmware -o FILE",
        "Reads the whole firmware area (262,208 bytes) into FILE.",
        {0, 0, 1, true},
        [](Session& s) {
          Bytes firmware;
          FromAreaStart(s, kpx::KPX_CMD_FSTART, {}, [&] {
            Progress progress("firmware", kpx::KPX_AREA_F_SIZE, s.quiet);
            Reading reading;
            ReadBlocks(s, reading, kFirmwareBlocks, progress);
            firmware = ProveCount(s, reading, 0, reading.taken[0]);
          });
          WriteOutput(s.output, firmware);
        }}},
      {"read-journal",
       {"read-journal -o FILE",
        "Reads the newest journal (one 262,400-byte slot) into FILE.",
        {0, 0, 1, true},
        [](Session& s) {
          JournalReading journals(s, 1);
          ReadJournals(s, journals);
          WriteOutput(s.output, journals.Read());
        }}},
      {"read-journals",
       {"read-journals -o DIR",
        "Reads every journal slot, newest first, into DIR/journal-01.bin … journal-15.bin.",
        {0, 0, 1, true},
        [](Session& s) {
          std::error_code made;
          std::filesystem::create_directories(s.output, made);
          if (made) throw ProtocolError("cannot make " + s.output + ": " + made.message());
          JournalReading journals(s, kpx::KPX_JOURNAL_COUNT);
          ReadJournals(s, journals);
          const Bytes all = journals.Read();
          for (int slot = 0; slot < kpx::KPX_JOURNAL_COUNT; ++slot) {
            char name[32];
            std::snprintf(name, sizeof name, "journal-%02d.bin", slot + 1);
            const auto from = all.begin() + static_cast<std::ptrdiff_t>(slot) * kpx::KPX_JOURNAL_SIZE;
            WriteOutput((std::filesystem::path(s.output) / name).string(), Bytes(from, from + kpx::KPX_JOURNAL_SIZE));
          }
        }}},
      {"write-journal",
       {"write-journal FILE",
        "Writes FILE (a 262,400-byte slot image) as the next journal.",
        {1, 1},
        [](Session& s) {
          const Bytes journal = ReadInput(s.arguments[0], kpx::KPX_JOURNAL_SIZE);
          int doubts = 0;
          // Until it is finished, a journal written again from JSTART takes the same slot.
          FromAreaStart(s, kpx::KPX_CMD_JSTART, {}, [&] {
            Progress progress("journal", journal.size(), s.quiet);
            doubts = WriteBlocks(s, journal, progress);
          });
          // Finishing twice would move the ring on by two slots: no second try, and no new start
          // once it has been sent.
          try {
            s.link.Request(kpx::KPX_CMD_FINISHWR, {}, Expect{kpx::KPX_REPLY_OK, 0}, {}, KpxLink::Retry::Never);
            s.link.Settle();
          } catch (const OutOfStep& lost) {
            throw ProtocolError("the replies came out of step with the requests (" + std::string(lost.what()) +
                                "); the journal may or may not have been written whole");
          } catch (const ProtocolError& lost) {
            throw ProtocolError(std::string(lost.what()) + "; the journal may or may not have been finished");
          }
          if (doubts == 0) return;
          // A block whose request may never have run was written again where the one before it
          // began, if so: only the journal as the device now gives it tells, and only once finished.
          JournalReading written(s, 1);
          try {
            ReadJournals(s, written);
          } catch (const ProtocolError& problem) {
            throw ProtocolError(std::string(problem.what()) +
                                "; the journal was finished, but could not be read back to check it");
          }
          if (written.Read() != journal) {
            throw ProtocolError("the journal was finished, but reads back different from " + s.arguments[0] +
                                ": a write request was lost on its way");
          }
        }}},
      {"read-u",
       {"read-u BLOCK -o FILE",
        "Reads U block BLOCK (0 … 3, 2,112 bytes) into FILE.",
        {1, 1, 1, true},
        [](Session& s) {
          const std::uint8_t block = ParseUBlock(s.arguments[0]);
          Bytes data;
          FromAreaStart(s, kpx::KPX_CMD_USTART, {block}, [&] { data = ReadUBlock(s, block); });
          WriteOutput(s.output, data);
        }}},
      {"write-u",
       {"write-u BLOCK FILE",
        "Writes FILE (2,112 bytes) into U block BLOCK (0 … 3).",
        {2, 2},
        [](Session& s) {
          const std::uint8_t block = ParseUBlock(s.arguments[0]);
          const Bytes data = ReadInput(s.arguments[1], kpx::KPX_UBLOCK_SIZE);
          FromAreaStart(s, kpx::KPX_CMD_USTART, {block}, [&] {
            Progress progress("U block", data.size(), s.quiet);
            if (WriteBlocks(s, data, progress) == 0) return;
            // A block whose request may never have run was written where the one before it began,
            // if so; the block as the device now gives it tells, and is written again if it differs.
            Select(s, kpx::KPX_CMD_USTART, {block});
            if (ReadUBlock(s, block) != data) throw CountInDoubt("the block written reads back different");
          });
        }}},
      {"raw",
       {"raw CODE [DATA...]",
        "Sends one frame of the code and data bytes (hexadecimal) and prints the reply frame.",
        {1, 1 + 255},
        [](Session& s) {
          Bytes data;
          for (std::size_t i = 1; i < s.arguments.size(); ++i) data.push_back(ParseByte(s.arguments[i]));
          const auto reply = s.link.Raw(ParseByte(s.arguments[0]), data);
          if (!reply) throw ProtocolError("no reply");
          std::printf("%s\n", HexBytes(reply->frame).c_str());
        }}},
  };
  return commands;
}

// A whole number from 0 to 1,000,000, or -1.
int ParseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return *text == '\0' || *end != '\0' || errno != 0 || value < 0 || value > 1'000'000 ? -1 : static_cast<int>(value);
}

// `text` broken into lines of at most 80 columns, each after `indent` spaces but the first, which
// goes on from column `indent`.
std::string Wrapped(std::string_view text, std::size_t indent) {
  constexpr std::size_t kWidth = 80;
  // A column for each character of UTF-8 (as "…"), not for each byte.
  const auto columns = [](std::string_view word) {
    return static_cast<std::size_t>(std::ranges::count_if(word, [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::string lines;
  std::size_t column = indent;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, space - at);
    if (column > indent && column + 1 + columns(word) > kWidth) {
      lines += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      lines += ' ';
      ++column;
    }
    lines += word;
    column += columns(word);
    at = space + 1;
  }
  return lines + '\n';
}

constexpr std::size_t kHelpColumn = 27;

// A command's or an option's words, indented, up to the column of its help.
std::string Column(std::string_view words) {
  std::string column = "  " + std::string(words) + ' ';
  if (column.size() < kHelpColumn) column.resize(kHelpColumn, ' ');
  return column;
}

// Shaped for help2man too: the usage lines make the manual page's synopsis, and "Options:" its
// OPTIONS section, which ends the description.
std::string Usage() {
  std::string text =
      "Usage: kpxctl --port DEVICE [OPTION]... COMMAND [ARGS]\n"
      "  or:  kpxctl COMMAND --help\n\n" +
      Wrapped(
          "Plays the controller on a KPX line (115200 baud, 8N1, raw, exclusive) to check an emulator or "
          "a device. A request whose reply does not come is sent again once the line has been quiet for a "
          "time-out; a block read or write is retried with the protocol's repeat command. A read or write "
          "starts over from its area's start when a reply came outside its exchange, or when the blocks "
          "cannot prove where the device stands after a request that may have been lost on its way (a "
          "journal written is then read back once finished).",
          0) +
      "\nCommands:\n";
  for (const auto& [name, command] : Commands()) text += Column(command.synopsis) + Wrapped(command.help, kHelpColumn);
  text += "\nOptions:\n";
  constexpr std::pair<const char*, const char*> kOptionHelp[] = {
      {"--port DEVICE", "the serial line, e.g. /dev/ttyUSB0 or a pseudo-terminal (required)"},
      {"--timeout MS", "how long a request waits for its reply (default 200)"},
      {"--retries N",
       "how often a request is sent again, and a read or write started over from its area's start "
       "(default 3)"},
      {"--quiet",
       "nothing on standard error but errors: no progress, no passes started over, no count of repeated "
       "requests"},
      {"--log FILE",
       "append every request sent, every reply heard and every exchange that went wrong to FILE, a "
       "line each in the emulator's log format (local time with milliseconds, level, text), after a "
       "START line with the command line"},
      {"-h, --help", "show this text"},
  };
  for (const auto& [option, help] : kOptionHelp) text += Column(option) + Wrapped(help, kHelpColumn);
  text += "\n" + Wrapped(
                     "Exit status: 0 done; 1 protocol error (error reply, bad reply, no reply after the retries, "
                     "replies out of step with the requests, blocks that could not be proven), or the log file "
                     "cannot be opened; 2 the port cannot be opened; 64 the command line or an input file is wrong.",
                     0);
  return text;
}

}  // namespace

int main(int argc, char* argv[]) {
  kpx::platform::OpenMissingStandardDescriptors();
  static const option kOptions[] = {{"port", required_argument, nullptr, 'p'},
                                    {"timeout", required_argument, nullptr, 't'},
                                    {"retries", required_argument, nullptr, 'r'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"log", required_argument, nullptr, 'l'},
                                    {nullptr, 0, nullptr, 0}};
  std::string port;
  std::optional<std::filesystem::path> logPath;
  int timeoutMs = 200;
  int retries = 3;
  bool quiet = false;
  opterr = 0;
  int id;
  // '+': options end at the command word; what follows belongs to the command.
  while ((id = getopt_long(argc, argv, "+hq", kOptions, nullptr)) != -1) {
    switch (id) {
      case 'p': port = optarg; break;
      case 't': timeoutMs = ParseCount(optarg); break;
      case 'r': retries = ParseCount(optarg); break;
      case 'q': quiet = true; break;
      case 'l': logPath = optarg; break;
      case 'h': std::fputs(Usage().c_str(), stdout); return kExitDone;
      default:
        std::fprintf(stderr, "kpxctl: bad option %s\n\n%s", argv[optind - 1], Usage().c_str());
        return kExitUsage;
    }
  }
  if (optind >= argc) {
    std::fprintf(stderr, "kpxctl: no command\n\n%s", Usage().c_str());
    return kExitUsage;
  }
  const std::string name = argv[optind];
  const auto found = Commands().find(name);
  if (found == Commands().end()) {
    std::fprintf(stderr, "kpxctl: unknown command %s\n\n%s", name.c_str(), Usage().c_str());
    return kExitUsage;
  }
  const Command& command = found->second;
  std::vector<std::string> arguments;
  std::optional<std::string> output;
  std::string wrong;
  for (int i = optind + 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::printf("Usage: kpxctl --port DEVICE [OPTION]... %s\n\n%s", command.synopsis,
                  Wrapped(command.help, 0).c_str());
      return kExitDone;
    }
    if (!wrong.empty()) continue;
    if (word == "-o" && command.words.output) {
      if (output) {
        wrong = "-o given twice";
      } else if (i + 1 >= argc || *argv[i + 1] == '\0') {
        wrong = "-o needs a FILE";
      } else {
        output = argv[++i];
      }
    } else if (word.size() > 1 && word[0] == '-') {
      wrong = "unknown option '" + word + "'";
    } else if (arguments.size() < command.words.most) {
      arguments.push_back(word);
    } else {
      wrong = "unexpected word '" + word + "'";
    }
  }
  const Words& words = command.words;
  if (wrong.empty() && (arguments.size() < words.fewest || (arguments.size() - words.fewest) % words.step != 0)) {
    wrong = "missing words";
  }
  if (wrong.empty() && words.output && !output) wrong = "-o is required";
  if (!wrong.empty()) {
    std::fprintf(stderr, "kpxctl %s: %s; usage: kpxctl --port DEVICE %s\n", name.c_str(), wrong.c_str(),
                 command.synopsis);
    return kExitUsage;
  }
  if (port.empty() || timeoutMs <= 0 || retries < 0) {
    std::fprintf(stderr, "kpxctl: --port is required, --timeout must be positive, --retries not negative\n");
    return kExitUsage;
  }

  LogFile log;
  if (logPath) {
    std::string unusable;
    if (!log.Open(*logPath, "kpxctl " + kpx::records::QuotedArguments(argc, argv), unusable)) {
      std::fprintf(stderr, "kpxctl: %s\n", unusable.c_str());
      return kExitProtocol;
    }
  }
  KpxLink link(port, std::chrono::milliseconds(timeoutMs), retries);
  link.LogTo(log.Lines());
  Session session{link, quiet, retries + 1, arguments, output.value_or("")};
  try {
    command.run(session);
  } catch (const UsageError& problem) {
    std::fprintf(stderr, "kpxctl %s: %s\n", name.c_str(), problem.what());
    return kExitUsage;
  } catch (const kpx::client::PortUnavailable& problem) {
    link.Log(kpx::LOG_FAULT, problem.what());
    std::fprintf(stderr, "kpxctl: %s\n", problem.what());
    return kExitPort;
  } catch (const std::exception& problem) {
    link.Log(kpx::LOG_FAULT, problem.what());
    std::fprintf(stderr, "kpxctl %s: %s\n", name.c_str(), problem.what());
    return kExitProtocol;
  }
  if (!quiet && link.RetriesUsed() > 0) std::fprintf(stderr, "kpxctl: %d request(s) repeated\n", link.RetriesUsed());
  if (!quiet && session.blocksAskedAgain > 0) {
    std::fprintf(stderr, "kpxctl: %d block(s) asked for again, their requests taken for lost on their way\n",
                 session.blocksAskedAgain);
  }
  return kExitDone;
}
