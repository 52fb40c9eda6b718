// kpxctl: plays the controller on a KPX line, to check an emulator or a device by hand or from a
// script.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

std::string HexBytes(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%s%02X", text.empty() ? "" : " ", byte);
    text += piece;
  }
  return text;
}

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

// Reads `blocks` default blocks, each retried with the repeat command, which re-reads the block
// whose reply went missing.
Bytes ReadBlocks(Session& session, std::uint32_t blocks, Progress& progress) {
  Bytes data;
  data.reserve(std::size_t{blocks} * kBlock);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const auto reply =
        session.link.Request(kpx::KPX_CMD_RDBLOCK, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, kpx::KPX_CMD_RDREPEAT);
    data.insert(data.end(), reply.data.begin(), reply.data.end());
    progress.Advance(kBlock);
  }
  return data;
}

void WriteBlocks(Session& session, const Bytes& data, Progress& progress) {
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const Bytes block(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + kBlock));
    session.link.Request(kpx::KPX_CMD_WRBLOCK, block, Expect{kpx::KPX_REPLY_OK, 0}, kpx::KPX_CMD_WRREPEAT);
    progress.Advance(kBlock);
  }
}

void Select(Session& session, std::uint8_t code, const Bytes& data = {}) {
  session.link.Request(code, data, Expect{kpx::KPX_REPLY_OK, 0});
}

// A block that must not be repeated: the last one of a slot, and the zero block after it.
Bytes ReadSlotEnd(Session& session) {
  try {
    return session.link
        .Request(kpx::KPX_CMD_RDBLOCK, {}, Expect{kpx::KPX_REPLY_DATA, kBlock}, {}, KpxLink::Retry::Never)
        .data;
  } catch (const OutOfStep&) {
    throw;
  } catch (const ProtocolError& lost) {
    throw SlotEndLost(lost.what());
  }
}

// The newest journal not yet read: its slot, then the zero block that ends it.
Bytes ReadJournal(Session& session, Progress& progress) {
  Bytes journal = ReadBlocks(session, kJournalBlocks - 1, progress);
  const Bytes last = ReadSlotEnd(session);
  journal.insert(journal.end(), last.begin(), last.end());
  progress.Advance(kBlock);
  for (const std::uint8_t byte : ReadSlotEnd(session)) {
    if (byte != 0) throw ProtocolError("the journal did not end with its zero block");
  }
  return journal;
}

// Runs `work` after the area's start command, and all of it again from there when a reply came
// out of step or was lost at a slot's end. A stray reply may have passed for any request since
// the start, and only the start command puts the device's cursor where every block is known.
template <typename Work>
void FromAreaStart(Session& session, std::uint8_t start, const Bytes& startData, Work work) {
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
    }
  }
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
            firmware = ReadBlocks(s, kFirmwareBlocks, progress);
          });
          WriteOutput(s.output, firmware);
        }}},
      {"read-journal",
       {"read-journal -o FILE",
        "Reads the newest journal (one 262,400-byte slot) into FILE.",
        {0, 0, 1, true},
        [](Session& s) {
          Bytes journal;
          FromAreaStart(s, kpx::KPX_CMD_JSTART, {}, [&] {
            Progress progress("journal", kpx::KPX_JOURNAL_SIZE, s.quiet);
            journal = ReadJournal(s, progress);
          });
          WriteOutput(s.output, journal);
        }}},
      {"read-journals",
       {"read-journals -o DIR",
        "Reads every journal slot, newest first, into DIR/journal-01.bin … journal-15.bin.",
        {0, 0, 1, true},
        [](Session& s) {
          std::error_code made;
          std::filesystem::create_directories(s.output, made);
          if (made) throw ProtocolError("cannot make " + s.output + ": " + made.message());
          std::vector<Bytes> journals;
          FromAreaStart(s, kpx::KPX_CMD_JSTART, {}, [&] {
            Progress progress("journals", std::uint64_t{kpx::KPX_JOURNAL_SIZE} * kpx::KPX_JOURNAL_COUNT, s.quiet);
            journals.clear();
            for (int slot = 1; slot <= kpx::KPX_JOURNAL_COUNT; ++slot) journals.push_back(ReadJournal(s, progress));
          });
          int slot = 0;
          for (const Bytes& journal : journals) {
            char name[32];
            std::snprintf(name, sizeof name, "journal-%02d.bin", ++slot);
            WriteOutput((std::filesystem::path(s.output) / name).string(), journal);
          }
        }}},
      {"write-journal",
       {"write-journal FILE",
        "Writes FILE (a 262,400-byte slot image) as the next journal.",
        {1, 1},
        [](Session& s) {
          const Bytes journal = ReadInput(s.arguments[0], kpx::KPX_JOURNAL_SIZE);
          // Until it is finished, a journal written again from JSTART takes the same slot.
          FromAreaStart(s, kpx::KPX_CMD_JSTART, {}, [&] {
            Progress progress("journal", journal.size(), s.quiet);
            WriteBlocks(s, journal, progress);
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
        }}},
      {"read-u",
       {"read-u BLOCK -o FILE",
        "Reads U block BLOCK (0 … 3, 2,112 bytes) into FILE.",
        {1, 1, 1, true},
        [](Session& s) {
          const std::uint8_t block = ParseUBlock(s.arguments[0]);
          Bytes data;
          FromAreaStart(s, kpx::KPX_CMD_USTART, {block}, [&] {
            Progress progress("U block", kpx::KPX_UBLOCK_SIZE, s.quiet);
            data = ReadBlocks(s, kUBlocks, progress);
          });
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
            WriteBlocks(s, data, progress);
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
      "area's start, up to --retries + 1 times in all.\n\n"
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
  link.LogTo(&records);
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
