/*
 * Runs kpxctl: global options are taken with getopt_long up to the command word, the command is
 * looked up in a fixed table, and the words after it are checked against that command's Words
 * before anything goes on the line. A Session then carries the link, the words and the flags into
 * the command's function, which talks through KpxLink or the area functions and prints its result.
 * The exception a run ends with decides the exit status, and the counts of repeated requests and
 * of blocks asked for again are printed only after a run that succeeded. The help text is built
 * from the same table, so a command's synopsis and help live in one place.
 */
#include "client/commands.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/area_transfer.h"
#include "client/input_file.h"
#include "client/kpx_link.h"
#include "client/session_replay.h"
#include "memory/geometry.h"
#include "memory/journal_file.h"
#include "operator/exit_status.h"
#include "protocol/frame.h"
#include "protocol/whole_number.h"
#include "records/record_file.h"
#include "records/run_records.h"
#include "records/stream_log_sink.h"
#include "records/stream_output.h"

namespace kpx::client {
namespace {

using Clock = std::chrono::steady_clock;

// kpxctl's log file: appended to, after a START line with the command line. What goes wrong with
// it is told in English, as every other message of kpxctl's.
class LogFile {
 public:
  // False with the reason in `problem`.
  bool Open(const std::filesystem::path& path, const std::string& startText, std::string& problem) {
    std::string reason;
    stream = records::OpenRecordFile(path, records::FileMode::Append, reason);
    if (stream) {
      std::string start;
      records::LogLineFormatter().Append(start, std::chrono::system_clock::now(), "START", startText);
      // A START line that cannot be written gives up the log just as a failed open does, with the
      // write's reason in `reason`.
      if (!records::WriteToStream(stream.get(), start, records::kAtOnce, reason)) stream.reset();
    }
    const std::string name = records::PathText(path);
    if (!stream) {
      problem = "cannot open the log file '" + name + "': " + reason;
      return false;
    }
    // The sink's callback gets the file's name by copy, since this `name` ends with Open; it only
    // reports the refusal on standard error and throws nothing.
    lines = std::make_unique<records::StreamLogSink>(stream.get(), [name](const std::string& refusal) {
      std::fprintf(stderr, "kpxctl: the log file '%s' takes no more lines: %s\n", name.c_str(), refusal.c_str());
    });
    return true;
  }

  // Null without a log file.
  kpx::LogSink* Lines() const { return lines.get(); }

 private:
  // Declared before `lines`, so it is destroyed after it, and the sink never outlives the stream
  // it writes into.
  kpx::records::FilePtr stream;
  std::unique_ptr<kpx::records::StreamLogSink> lines;  // writes into `stream` until it ends
};

std::uint8_t ParseByte(const std::string& word) {
  std::string_view digits = word;
  // The prefix is optional: "0x1f", "1F" and "ff" are accepted, while "100" passes as a number but
  // is refused by the range check.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  const auto value = WholeNumber<unsigned>(digits, 16);
  if (!value || *value > 0xFF) throw UsageError("'" + word + "' is not a hexadecimal byte");
  return static_cast<std::uint8_t>(*value);
}

std::uint8_t ParseUBlock(const std::string& word) {
  const auto value = WholeNumber<unsigned>(word);
  // Only 0 to 3 pass; "4" is refused before any request is made.
  if (!value || *value > 3) throw UsageError("U block '" + word + "' is not 0 … 3");
  return static_cast<std::uint8_t>(*value);
}

// What kpxctl writes is a new file, as the emulator's saves are: a name that exists is never
// replaced, and a write that fails leaves nothing behind.
[[noreturn]] void RefuseExisting(const std::filesystem::path& path) {
  throw std::runtime_error(records::PathText(path) + " exists already: not replaced");
}

// Asked before the reading, which may take minutes on a poor line, so that it is not spent on a
// file that would be refused; the write itself refuses a name made meanwhile.
void RefuseIfExists(const std::filesystem::path& path) {
  std::error_code unknown;  // left for the write to tell
  // symlink_status does not follow a link, so a link whose target is missing still counts as an
  // existing name and is refused.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, unknown))) RefuseExisting(path);
}

void WriteOutput(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::string reason;
  // Exists means the name appeared after RefuseIfExists was asked; RefuseExisting never returns,
  // so that case does not run on into Failed.
  switch (records::WriteNewFile(path, bytes, reason)) {
    case records::NewFile::Written: return;
    case records::NewFile::Exists: RefuseExisting(path);
    case records::NewFile::Failed: throw std::runtime_error("cannot write " + records::PathText(path) + ": " + reason);
  }
}

// How a journal stands in a file: as the operator's tools keep it (.jur, the records in reverse
// order), or as the slot holds it. The slot image is the one asked for by --raw, and the one a name
// ending in .bin means, as kpxctl wrote journals before it spoke .jur.
enum class JournalLayout { File, Slot };

bool HasExtension(const std::filesystem::path& path, std::string_view extension) {
  std::string ending = path.extension().string();
  // Lower-cased so that a name ending in .BIN or .Bin is taken as a slot image as well.
  std::ranges::transform(ending, ending.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ending == extension;
}

JournalLayout LayoutOf(const Session& s, const std::string& path) {
  // A name with the journal extension contradicts --raw and is refused; without --raw only the
  // .bin ending picks the slot layout, so "x.bin" gives Slot and "x.dat" gives File.
  if (s.raw && HasExtension(path, KPX_JOURNAL_EXTENSION)) {
    throw UsageError("--raw is for slot images, but " + path + " is named as a journal file");
  }
  return s.raw || HasExtension(path, ".bin") ? JournalLayout::Slot : JournalLayout::File;
}

// The journal of `slot` (a slot image) laid out for a file, or back.
Bytes InLayout(JournalLayout layout, std::span<const std::uint8_t> slot) {
  // The slot layout is copied unchanged; for the file layout SwapJournalRecordOrder is applied,
  // and write-journal uses the same call to turn a file back into a slot image.
  return layout == JournalLayout::Slot ? Bytes(slot.begin(), slot.end()) : SwapJournalRecordOrder(slot);
}

// The name of the `place`th journal in a folder, 1 the newest.
std::string JournalName(JournalLayout layout, int place) {
  // Place 3 in the slot layout gives "journal-03.bin"; the two-digit padding keeps the names in
  // reading order when they are listed.
  char name[32];
  std::snprintf(name, sizeof name, "journal-%02d%s", place,
                layout == JournalLayout::Slot ? ".bin" : KPX_JOURNAL_EXTENSION);
  return name;
}

// The words that a command takes after its name: from `fewest` to `most` of them, in steps of
// `step` (ping's bytes come in pairs), -o FILE where `output` says so, then required, and --raw
// where `raw` says so.
struct Words {
  std::size_t fewest = 0;
  std::size_t most = 0;
  // Checked after parsing as (count - fewest) % step == 0, so ping's {0, 2, 2} takes 0 or 2 bytes
  // and refuses 1.
  std::size_t step = 1;
  bool output = false;
  bool raw = false;    // --raw: a journal's slot image, not its file
  bool clock = false;  // --compare-clock
};

// One table entry: synopsis and help feed both Usage and a command's own --help, words drive the
// parsing in RunKpxctl, and run does the work on a Session that is ready.
struct Command {
  const char* synopsis;
  const char* help;
  Words words;
  std::function<void(Session&)> run;
};

const std::map<std::string, Command>& Commands() {
  // Built once on first use. Being a std::map, it makes Usage list the commands in alphabetical
  // order, not in the order written here.
  static const std::map<std::string, Command> commands = {
      {"ping",
       {"ping [B0 B1]",
        "Sends a ping with two bytes (hexadecimal; 12 34 if none are given) and checks the echo.",
        {0, 2, 2},
        [](Session& s) {
          Bytes data{0x12, 0x34};
          if (s.arguments.size() == 2) data = {ParseByte(s.arguments[0]), ParseByte(s.arguments[1])};
          const auto start = Clock::now();
          const auto reply = s.link.Request(KPX_CMD_PING, data, Expect{KPX_REPLY_PING, 4});
          const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
          // The echo is each sent byte complemented, then two zero bytes: 12 34 must come back as
          // ED CB 00 00. The time printed covers the whole Request call.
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
          const auto reply = s.link.Request(KPX_CMD_GETVERSION, {}, Expect{KPX_REPLY_DATA, 4});
          // Bytes 1 and 2 form a little-endian number in hundredths: 2E 01 gives 46 + 256 = 302,
          // printed as 3.02. FF FF in both is taken as no firmware.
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
          const auto reply = s.link.Request(KPX_CMD_RD_RTC, {}, Expect{KPX_REPLY_DATA, 4});
          std::uint32_t seconds = 0;
          // The four data bytes are little-endian seconds, read from the last byte down: 01 00 00
          // 00 gives 1, printed as 1970-01-01 00:00:01 UTC because gmtime_r counts from the Unix
          // epoch.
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
          // Send, not Request: no reply is awaited, so nothing checks that the device took the
          // command.
          s.link.Send(KPX_CMD_COLDSTART, {});
          std::printf("cold start sent\n");
        }}},
      {"erase",
       {"erase",
        "Erases the journal area.",
        {},
        [](Session& s) {
          Select(s, KPX_CMD_ERASE);
          std::printf("journals erased\n");
        }}},
      {"read-firmware",
       {"read-firmware -o FILE",
        "Reads the whole firmware area (262,208 bytes) into FILE.",
        {0, 0, 1, true},
        [](Session& s) {
          RefuseIfExists(s.output);
          WriteOutput(s.output, ReadFirmware(s));
        }}},
      {"read-journal",
       {"read-journal [--raw] -o FILE",
        "Reads the newest journal into FILE as a journal file (.jur: the slot's 832-byte head, then its "
        "4,087 records in reverse order); with --raw, or a FILE ending in .bin, as the slot holds it "
        "(262,400 bytes either way).",
        {0, 0, 1, true, true},
        [](Session& s) {
          // LayoutOf runs first, so --raw with a journal-named file is refused before the name is
          // checked or the line is used.
          const JournalLayout layout = LayoutOf(s, s.output);
          RefuseIfExists(s.output);
          WriteOutput(s.output, InLayout(layout, ReadJournals(s, 1)));
        }}},
      {"read-journals",
       {"read-journals [--raw] -o DIR",
        "Reads every journal slot, newest first, and writes each that holds a journal (not erased) into "
        "DIR as a journal file: journal-01.jur (the newest), journal-02.jur …; with --raw the image of "
        "every slot, erased or not: journal-01.bin … journal-15.bin.",
        {0, 0, 1, true, true},
        [](Session& s) {
          const JournalLayout layout = s.raw ? JournalLayout::Slot : JournalLayout::File;
          const std::filesystem::path folder = s.output;
          // Any name that the reading may write, so that the journals of two readings never mix.
          for (int place = 1; place <= KPX_JOURNAL_COUNT; ++place) RefuseIfExists(folder / JournalName(layout, place));
          std::error_code made;
          // create_directories sets no error for a folder that exists already, so a DIR can be
          // used again as long as none of the journal names is in it.
          std::filesystem::create_directories(folder, made);
          if (made) throw ProtocolError("cannot make " + s.output + ": " + made.message());
          const Bytes all = ReadJournals(s, KPX_JOURNAL_COUNT);
          int saved = 0;
          for (int slot = 0; slot < KPX_JOURNAL_COUNT; ++slot) {
            // Slot n of the reading starts at n × KPX_JOURNAL_SIZE, the newest at 0, as
            // ReadJournals lays them back to back.
            const auto journal = std::span<const std::uint8_t>(all).subspan(
                static_cast<std::size_t>(slot) * KPX_JOURNAL_SIZE, KPX_JOURNAL_SIZE);
            // In the file layout, slots without a journal are skipped and `saved` counts only the
            // slots written, so the names have no gaps: journals in slots 0 and 2 become places 1
            // and 2. With --raw every slot is written and the place is slot + 1.
            if (layout == JournalLayout::File && !SlotHoldsJournal(journal)) continue;
            WriteOutput(folder / JournalName(layout, ++saved), InLayout(layout, journal));
          }
          if (saved == 0) {
            std::printf("no slot holds a journal: nothing written in %s\n", s.output.c_str());
          } else {
            std::printf("%d written in %s: %s (the newest) … %s\n", saved, s.output.c_str(),
                        JournalName(layout, 1).c_str(), JournalName(layout, saved).c_str());
          }
        }}},
      {"write-journal",
       {"write-journal [--raw] FILE",
        "Writes FILE, a journal file (.jur, 262,400 bytes), as the next journal; with --raw, or a FILE "
        "ending in .bin, a slot image, written as it is.",
        {1, 1, 1, false, true},
        [](Session& s) {
          const std::string& name = s.arguments[0];
          const JournalLayout layout = LayoutOf(s, name);
          // The input must be KPX_JOURNAL_SIZE bytes in either layout, since both hold the same
          // bytes in another order; a journal file is turned into a slot image before it is sent.
          WriteJournal(s, InLayout(layout, ReadInput(name, KPX_JOURNAL_SIZE)), name);
        }}},
      {"read-u",
       {"read-u BLOCK -o FILE",
        "Reads U block BLOCK (0 … 3, 2,112 bytes) into FILE.",
        {1, 1, 1, true},
        [](Session& s) {
          const std::uint8_t block = ParseUBlock(s.arguments[0]);
          RefuseIfExists(s.output);
          WriteOutput(s.output, ReadU(s, block));
        }}},
      {"write-u",
       {"write-u BLOCK FILE",
        "Writes FILE (2,112 bytes) into U block BLOCK (0 … 3).",
        {2, 2},
        [](Session& s) {
          const std::uint8_t block = ParseUBlock(s.arguments[0]);
          // The block is parsed on the line before, so a wrong block number is refused without
          // FILE being opened.
          WriteU(s, block, ReadInput(s.arguments[1], KPX_UBLOCK_SIZE));
        }}},
      {"replay",
       {"replay [--compare-clock] CAPTURE",
        "Plays the controller's side of the session in CAPTURE, a capture that the emulator's --capture "
        "wrote: each request as it was, once (a repeat would hide a difference, so --retries does not "
        "apply), each reply compared with the recorded one; the clock's reply (KPX_CMD_RD_RTC) by its "
        "status and length only, unless --compare-clock. A request that went unanswered in the recording "
        "must go unanswered for --timeout; a cold start is not waited for. The first reply that differs "
        "ends the replay with the request's number, its bytes, both replies and where the request "
        "stands in its area, exit status 1.",
        {1, 1, 1, false, false, true},
        [](Session& s) { ReplaySession(s, s.arguments[0]); }}},
      {"raw",
       {"raw CODE [DATA...]",
        "Sends one frame of the code and data bytes (hexadecimal) and prints the reply frame.",
        {1, 1 + 255},
        [](Session& s) {
          Bytes data;
          // Each word after CODE becomes one data byte; the Words limit of 1 + 255 holds DATA to
          // at most 255 bytes.
          for (std::size_t i = 1; i < s.arguments.size(); ++i) data.push_back(ParseByte(s.arguments[i]));
          const auto reply = s.link.Raw(ParseByte(s.arguments[0]), data);
          // Only a missing reply is made an error here; any reply frame that does come is printed
          // whole in hexadecimal, whatever its code.
          if (!reply) throw ProtocolError("no reply");
          std::printf("%s\n", HexBytes(reply->frame).c_str());
        }}},
  };
  return commands;
}

// A whole number from 0 to 1,000,000, or -1.
int ParseCount(const char* text) {
  const auto value = WholeNumber<unsigned>(text);
  // Anything that is not a whole number, or is above 1,000,000, becomes -1, which the --timeout
  // and --retries checks in RunKpxctl refuse.
  return value && *value <= 1'000'000 ? static_cast<int>(*value) : -1;
}

// `text` broken into lines of at most 80 columns, each after `indent` spaces but the first, which
// goes on from column `indent`.
std::string Wrapped(std::string_view text, std::size_t indent) {
  constexpr std::size_t kWidth = 80;
  // A column for each character of UTF-8 (as "…"), not for each byte.
  const auto columns = [](std::string_view word) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are counted: "…"
    // is three bytes and one column.
    return static_cast<std::size_t>(std::ranges::count_if(word, [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::string lines;
  std::size_t column = indent;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, space - at);
    // A word goes on the current line if the line is still empty or the word fits after one space;
    // a word wider than the line is set alone, not cut. With indent 32, a 20-column word at column
    // 62 would end at 83, so it starts a new line at column 32.
    if (column > indent && column + 1 + columns(word) > kWidth) {
      lines += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      lines += ' ';
      ++column;
    }
    lines += word;
    column += columns(word);
    // Steps past the space. At the end of the text `space` equals its size, so `at` moves beyond
    // it and the loop ends.
    at = space + 1;
  }
  return lines + '\n';
}

constexpr std::size_t kHelpColumn = 32;

// A command's or an option's words, indented, up to the column of its help.
std::string Column(std::string_view words) {
  std::string column = "  " + std::string(words) + ' ';
  // A synopsis longer than 29 characters is not padded, and its help follows after the one space.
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
          "journal written is then read back once finished). A file that -o names, or that goes into the "
          "DIR it names, must not exist: none is replaced, and none is left half-written.",
          0) +
      "\nCommands:\n";
  for (const auto& [name, command] : Commands()) text += Column(command.synopsis) + Wrapped(command.help, kHelpColumn);
  text += "\nOptions:\n";
  constexpr std::pair<const char*, const char*> kOptionHelp[] = {
      {"--port DEVICE",
       "the serial line, e.g. /dev/ttyUSB0 or a pseudo-terminal, or a network line: socket://HOST:PORT "
       "(raw TCP) or rfc2217://HOST:PORT, as an emulator's --tcp or --rfc2217 or a device server offers "
       "it (required)"},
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
  // Appended apart: GCC 12 takes "\n" + a temporary here for an overlapping copy (-Wrestrict).
  text += '\n';
  text += Wrapped(
      "Exit status: 0 done; 1 protocol error (error reply, bad reply, no reply after the retries, "
      "replies out of step with the requests, blocks that could not be proven), the log file "
      "cannot be opened, or an output file exists already or cannot be written; 2 the port cannot "
      "be opened; 64 the command line or an input file is wrong.",
      0);
  return text;
}

}  // namespace

int RunKpxctl(int argc, char* argv[]) {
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
  // Silences getopt's own messages. An unknown option, or one missing its value, comes back
  // through the default case, which reports the word once with the usage.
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
      case 'h': std::fputs(Usage().c_str(), stdout); return op::kExitDone;
      default:
        std::fprintf(stderr, "kpxctl: bad option %s\n\n%s", argv[optind - 1], Usage().c_str());
        return op::kExitUsage;
    }
  }
  if (optind >= argc) {
    std::fprintf(stderr, "kpxctl: no command\n\n%s", Usage().c_str());
    return op::kExitUsage;
  }
  const std::string name = argv[optind];
  const auto found = Commands().find(name);
  if (found == Commands().end()) {
    std::fprintf(stderr, "kpxctl: unknown command %s\n\n%s", name.c_str(), Usage().c_str());
    return op::kExitUsage;
  }
  const Command& command = found->second;
  std::vector<std::string> arguments;
  std::optional<std::string> output;
  bool raw = false;
  bool compareClock = false;
  std::string wrong;
  // --help anywhere after the command wins, even after a wrong word: once `wrong` is set, the
  // remaining words are still scanned, but only for --help.
  for (int i = optind + 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::printf("Usage: kpxctl --port DEVICE [OPTION]... %s\n\n%s", command.synopsis,
                  Wrapped(command.help, 0).c_str());
      return op::kExitDone;
    }
    if (!wrong.empty()) continue;
    if (word == "--raw" && command.words.raw) {
      raw = true;
    } else if (word == "--compare-clock" && command.words.clock) {
      compareClock = true;
    } else if (word == "-o" && command.words.output) {
      // -o takes the next word even if it starts with '-', but not an empty one. Given twice, it
      // is refused; the last one is not simply kept.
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
  // write-u with one word fails on 1 < 2 fewest; ping with one byte fails on (1 - 0) % 2 = 1; both
  // report missing words.
  if (wrong.empty() && (arguments.size() < words.fewest || (arguments.size() - words.fewest) % words.step != 0)) {
    wrong = "missing words";
  }
  if (wrong.empty() && words.output && !output) wrong = "-o is required";
  if (!wrong.empty()) {
    std::fprintf(stderr, "kpxctl %s: %s; usage: kpxctl --port DEVICE %s\n", name.c_str(), wrong.c_str(),
                 command.synopsis);
    return op::kExitUsage;
  }
  // Checked after the command's words, so "kpxctl ping --help" prints without --port. The -1 that
  // ParseCount gives for a bad --timeout or --retries is refused here.
  if (port.empty() || timeoutMs <= 0 || retries < 0) {
    std::fprintf(stderr, "kpxctl: --port is required, --timeout must be positive, --retries not negative\n");
    return op::kExitUsage;
  }

  LogFile log;
  if (logPath) {
    std::string unusable;
    // Opened before the link is made, so a log that cannot be opened ends the run before the port
    // is touched.
    if (!log.Open(*logPath, "kpxctl " + records::QuotedArguments(argc, argv), unusable)) {
      std::fprintf(stderr, "kpxctl: %s\n", unusable.c_str());
      return op::kExitCommandFailed;
    }
  }
  KpxLink link(port, std::chrono::milliseconds(timeoutMs), retries);
  link.LogTo(log.Lines());
  // `attempts` counts the first pass too: --retries 3 allows 4 passes over an area from its start
  // command.
  Session session{link, quiet, retries + 1, arguments, output.value_or(""), raw, compareClock};
  try {
    command.run(session);
  } catch (const UsageError& problem) {
    std::fprintf(stderr, "kpxctl %s: %s\n", name.c_str(), problem.what());
    return op::kExitUsage;
  } catch (const PortUnavailable& problem) {
    link.Log(LOG_FAULT, problem.what());
    std::fprintf(stderr, "kpxctl: %s\n", problem.what());
    return op::kExitPortUnusable;
  } catch (const std::exception& problem) {
    link.Log(LOG_FAULT, problem.what());
    std::fprintf(stderr, "kpxctl %s: %s\n", name.c_str(), problem.what());
    return op::kExitCommandFailed;
  }
  // Reached only after a run that succeeded; with --quiet neither count is printed.
  if (!quiet && link.RetriesUsed() > 0) std::fprintf(stderr, "kpxctl: %d request(s) repeated\n", link.RetriesUsed());
  if (!quiet && session.blocksAskedAgain > 0) {
    std::fprintf(stderr, "kpxctl: %d block(s) asked for again, their requests taken for lost on their way\n",
                 session.blocksAskedAgain);
  }
  return op::kExitDone;
}

}  // namespace kpx::client
