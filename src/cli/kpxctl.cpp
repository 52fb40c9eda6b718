// kpxctl: plays the controller on a KPX line, to check an emulator or a device by hand or from a
// script.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <string>
#include <vector>

#include "cli/kpx_link.h"
#include "memory/geometry.h"
#include "platform/standard_descriptors.h"
#include "protocol/frame.h"
#include "records/run_records.h"

namespace {

using kpx::client::Bytes;
using kpx::client::Expect;
using kpx::client::HexBytes;
using kpx::client::KpxLink;
using kpx::client::OutOfStep;
using kpx::client::ProtocolError;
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

// A request whose reply never came may have been lost on its way or run with its reply lost: the
// repeat command then answers the block asked for, or the one before it. Where the two hold the
// same bytes nothing tells them apart, and a reading that went on from there may be a block behind
// the device. The count of blocks was not proven: the reading starts over.
class CountInDoubt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bar with rate and time left on standard error, only when that is a terminal.
class Progress {
 public:
  Progress(const char* what, std::uint64_t total, bool quiet)
      : label(what), totalBytes(total), shown(!quiet && ::isatty(STDERR_FILENO)), start(Clock::now()) {}
  ~Progress() {
    if (shown) std::fputc('\n', stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(std::uint64_t bytes) {
    done += bytes;
    if (!shown) return;
    const auto now = Clock::now();
    if (done < totalBytes && now - lastDrawn < std::chrono::milliseconds(100)) return;
    lastDrawn = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(totalBytes - done) / rate : 0;
    const auto filled = static_cast<std::size_t>(30 * done / totalBytes);
    std::fprintf(stderr, "\r%-14s [%s%s] %3d%%  %7.1f KB/s  %3.0f s left", label, std::string(filled, '#').c_str(),
                 std::string(30 - filled, ' ').c_str(), static_cast<int>(100 * done / totalBytes), rate / 1024, left);
  }

 private:
  const char* label;
  std::uint64_t totalBytes;
  std::uint64_t done = 0;
  bool shown;
  Clock::time_point start;
  Clock::time_point lastDrawn{};
};

struct Session {
  KpxLink& link;
  bool quiet;
  int attempts;                        // of a whole area, from its start command
  std::vector<std::string> arguments;  // after the command word, without -o FILE
  std::string output;                  // -o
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

// A reading from an area's start command on, block after block.
struct Reading {
  // The block read last; none where a repeat answers the same block whether a lost request ran or
  // not (right after a start command, and at a slot's first block).
  Bytes previous;
  int doubts = 0;  // blocks whose request may never have run, see CountInDoubt
};

bool AllZero(const Bytes& block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t byte) { return byte == 0; });
}

// One default block, retried with the repeat command, which re-reads the block whose reply went
// missing.
Bytes ReadBlock(Session& session, Reading& reading) {
  const auto reply =
      session.link.Request(kpx::KPX_CMD_RDBLOCK, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, kpx::KPX_CMD_RDREPEAT);
  if (reply.doubtful && reply.data == reading.previous) ++reading.doubts;
  reading.previous = reply.data;
  return reply.data;
}

Bytes ReadBlocks(Session& session, Reading& reading, std::uint32_t blocks, Progress& progress) {
  Bytes data;
  data.reserve(std::size_t{blocks} * kBlock);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const Bytes block = ReadBlock(session, reading);
    data.insert(data.end(), block.begin(), block.end());
    progress.Advance(kBlock);
  }
  return data;
}

// Past the end of its area a read starts again from the area's first byte, and answers that byte
// and zeros. A device that ran fewer reads than were counted gives that block later: it must come
// exactly after the `before` blocks left to the end, and not again within as many reads as were in
// doubt, those read meanwhile included. `first`: the area's first byte, where it is known.
void ProveCount(Session& session, Reading& reading, std::uint32_t before, std::optional<std::uint8_t> first) {
  if (reading.doubts == 0) return;
  const auto wraps = [&](const Bytes& block) {
    return (!first || block[0] == *first) && std::all_of(block.begin() + 1, block.end(), [](auto b) { return b == 0; });
  };
  for (std::uint32_t i = 0; i < before; ++i) ReadBlock(session, reading);
  if (!wraps(ReadBlock(session, reading))) throw CountInDoubt("the area did not end where the blocks read put it");
  for (int i = 0; i < reading.doubts; ++i) {
    if (wraps(ReadBlock(session, reading))) throw CountInDoubt("the area's end could not be told from its data");
  }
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
// takes to prove the last one.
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
      reading.doubts = carried;
      for (std::uint32_t block = 0; block + 1 < kJournalBlocks; ++block) {
        Bytes data = next ? std::move(*next) : ReadBlock(session, reading);
        next.reset();
        reading.previous = data;
        Take(at, data);
        at += kBlock;
        if (slot < slots) progress.Advance(kBlock);
      }
      const SlotEnd end = EndSlot(reading, at);
      at += kBlock;
      if (slot < slots) progress.Advance(kBlock);
      next = end.next;
      carried = end.proven ? 0 : reading.doubts + 1;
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
  // where the device had not got so far. The end is proven when only the first fits.
  SlotEnd EndSlot(const Reading& reading, std::size_t at) {
    const std::optional<Bytes> knownLast = Expected(at);
    const std::optional<Bytes> knownNext = Expected(at + kBlock);
    for (int attempt = 0; attempt < session.attempts; ++attempt) {
      std::optional<Bytes> last;
      std::string lost;
      try {
        last = session.link
                   .Request(kpx::KPX_CMD_RDBLOCK, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, {}, KpxLink::Retry::Never)
                   .data;
      } catch (const OutOfStep&) {
        throw;
      } catch (const ProtocolError& problem) {
        lost = problem.what();
      }
      const auto probe =
          session.link.Request(kpx::KPX_CMD_RDREPEAT, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, kpx::KPX_CMD_RDREPEAT);
      const Bytes& answer = probe.data;
      const bool zeros = AllZero(answer);
      // The zero block: the first request's answer, or a later one's where the first never ran.
      const bool zeroBlockFits = zeros && (!probe.repeated || probe.doubtful);
      // Its first request ran and took the zero block, and the second the next slot's first block.
      const bool nextFits = probe.repeated && (!knownNext || *knownNext == answer);
      bool behindFits = false;
      if (last) {
        behindFits = reading.doubts > 0 && answer == *last;
      } else {
        // The request that ends the slot may have been lost on its way, or have run short of it.
        behindFits = answer == reading.previous || (reading.doubts > 0 && !knownLast);
        for (int behind = 1; behind <= reading.doubts && knownLast; ++behind) {
          behindFits = behindFits || Expected(at - static_cast<std::size_t>(behind) * kBlock) == answer;
        }
      }
      if (!zeroBlockFits && !nextFits) {
        if (!behindFits) throw ProtocolError("the journal did not end with its zero block");
        // Lost on its way, with the count certain: sent again.
        if (!last && reading.doubts == 0) continue;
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

  Session& session;
  int slots;
  Bytes known;    // proven, from the newest slot's first block on
  Bytes pending;  // read since, not yet proven
};

// Reads U block `block` after its start command.
Bytes ReadUBlock(Session& session, std::uint8_t block) {
  Progress progress("U block", kpx::KPX_UBLOCK_SIZE, session.quiet);
  Reading reading;
  Bytes data = ReadBlocks(session, reading, kUBlocks, progress);
  // The device's first byte of U is known only when it is this block's.
  ProveCount(session, reading, kUBlocks * (3u - block),
             block == 0 ? std::optional<std::uint8_t>(data[0]) : std::nullopt);
  return data;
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
  for (int attempt = 1;; ++attempt) {
    try {
      Select(session, start, startData);
      work();
      session.link.Settle();
      return;
    } catch (const OutOfStep& lost) {
      if (attempt >= session.attempts) {
        throw ProtocolError(std::string("the replies came out of step with the requests (") + lost.what() +
                            ") in each of " + std::to_string(attempt) + " passes from the start");
      }
    } catch (const SlotEndLost& lost) {
      if (attempt >= session.attempts) {
        throw ProtocolError(std::string("at the end of a journal slot: ") + lost.what());
      }
    } catch (const CountInDoubt& doubt) {
      if (attempt >= session.attempts) {
        throw ProtocolError(std::string("requests may have been lost on their way: ") + doubt.what() + ", in each of " +
                            std::to_string(attempt) + " passes from the start");
      }
    }
    if (progress && progress() > furthest) {
      furthest = progress();
      --attempt;
    }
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
        "Sends a ping with two bytes (hexadecimal, default 12 34) and checks the echo.",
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
            firmware = ReadBlocks(s, reading, kFirmwareBlocks, progress);
            ProveCount(s, reading, 0, firmware[0]);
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

std::string Usage() {
  std::string text =
      "Usage: kpxctl --port DEVICE [--timeout MS] [--retries N] [--quiet] [--log FILE]\n"
      "              COMMAND [ARGS]\n"
      "  or:  kpxctl COMMAND --help\n\n"
      "Plays the controller on a KPX line (115200 baud, 8N1, raw, exclusive) to check an\n"
      "emulator or a device. Every request waits for its reply up to --timeout (default\n"
      "200 ms) and is sent again up to --retries times (default 3), once the line has been\n"
      "quiet for a time-out; a block read or write is retried with the protocol's repeat\n"
      "command. A reply that comes outside its exchange starts a read or write over from its\n"
      "area's start, up to --retries + 1 times in all; so does a request that may have been\n"
      "lost on its way where the blocks cannot prove it ran (a journal written is then read\n"
      "back once finished).\n\n"
      "--log FILE appends every request sent, every reply heard and every exchange that went\n"
      "wrong to FILE, a line each in the emulator's log format (local time with milliseconds,\n"
      "level, text), after a START line with the command line.\n\nCommands:\n";
  for (const auto& [name, command] : Commands()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-24s %s\n", command.synopsis, command.help);
    text += line;
  }
  text +=
      "\nExit status: 0 done; 1 protocol error (error reply, bad reply, no reply after the\n"
      "retries, replies out of step with the requests), or the log file cannot be opened;\n"
      "2 the port cannot be opened; 64 the command line or an input file is wrong.\n";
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
  kpx::records::RecordPaths recordPaths;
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
      case 'l': recordPaths.log = optarg; break;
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
      std::printf("Usage: kpxctl --port DEVICE %s\n\n%s\n", command.synopsis, command.help);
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

  kpx::records::RunRecords records;
  std::string unusable;
  if (!records.Open(recordPaths, "kpxctl " + kpx::records::QuotedArguments(argc, argv), unusable)) {
    std::fprintf(stderr, "kpxctl: %s\n", unusable.c_str());
    return kExitProtocol;
  }
  KpxLink link(port, std::chrono::milliseconds(timeoutMs), retries);
  if (recordPaths.log) link.LogTo(&records);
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
  if (link.RetriesUsed() > 0 && !quiet) std::fprintf(stderr, "kpxctl: %d request(s) repeated\n", link.RetriesUsed());
  return kExitDone;
}
