/*
 * Turns argv into Options with getopt_long, then checks how the options combine, so a runner gets
 * only a coherent set. Each option either sets a field or, through SetCommand, picks the one
 * command, where Command::Window counts as none picked. Help and version end the parse at once.
 * Nothing throws: ParseOptions puts one message into ParseResult::error and stops at the first
 * problem, whether a bad value in the loop or the first conflict in the check chain after it.
 * LineFaults, StartText and UsageText turn the parsed result or the platform into settings and
 * text for the runners.
 */
#include "cli/options.h"

#include <getopt.h>

#include <cstring>

#include "cli/data_folder.h"
#include "cli/headless_platform.h"
#include "protocol/whole_number.h"
#include "version/resource_ver.h"

namespace kpx::cli {
namespace {

// These are the values getopt_long returns for each option, since every table entry has a null
// flag. Long-only options start at 256, above any character value, so none can be mistaken for 'h'
// or for the '?' and ':' that report errors.
enum OptionId : int {
  kHelp = 'h',
  kDataDir = 256,
  kLoadFirmware,
  kLoadJournal,
  kErase,
  kHeadless,
  kPort,
  kPty,
  kLink,
  kNoReconnect,
  kRealTime,
  kListPorts,
  kVersion,
  kFault,
  kFaultSeed,
  kPace,
  kLog,
  kCapture,
  kTcp,
  kRfc2217,
  kTcpClients,
  kControl,
  kControlToken,
  kSync,
  kReplay,
  kScenario,
  kReport,
  // Saves and --info.
  kSaveJournals = 400,
  kSaveJournal,
  kSaveFirmware,
  kInfo,
  kJson,
  kRtc,
  kRtcFrozen,
};

// Command::Window counts as no command given yet, so the first command option always takes. After
// that, only the same command again is accepted: --erase --erase parses, while --erase --info
// fails with the message below. --help and --version do not come through here, and they override
// whatever was set.
bool SetCommand(Options& options, Command command, std::string& error) {
  if (options.command != Command::Window && options.command != command) {
    error =
        "only one of --headless, --list-ports, --load-firmware, --load-journal, --erase, --save-journals, "
        "--save-journal, --save-firmware and --info may be given";
    return false;
  }
  options.command = command;
  return true;
}

// --rtc and --rtc-frozen.
bool ParseClockOption(int id, const char* value, ClockSetting& clock, std::string& error) {
  // For kRtcFrozen, value is null because the option takes no argument. Only the frozen flag is
  // set and the rest of clock is left as it is, so a start time from --rtc is kept.
  if (id == kRtcFrozen) {
    clock.frozen = true;
    return true;
  }
  std::string why;
  // ParseClockStart fills clock from the --rtc text, and its reason goes out prefixed with the
  // option name.
  if (!ParseClockStart(value, clock, why)) {
    error = "option --rtc: " + why;
    return false;
  }
  return true;
}

}  // namespace

ParseResult ParseOptions(int argc, char* const argv[]) {
  // The table is static, so it is built once. The all-null entry ends it, as getopt_long requires.
  // has_arg decides whether optarg is set, and val is the OptionId that the switch below receives.
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"data-dir", required_argument, nullptr, kDataDir},
      {"load-firmware", required_argument, nullptr, kLoadFirmware},
      {"load-journal", required_argument, nullptr, kLoadJournal},
      {"erase", no_argument, nullptr, kErase},
      {"headless", no_argument, nullptr, kHeadless},
      {"port", required_argument, nullptr, kPort},
      {"pty", no_argument, nullptr, kPty},
      {"link", required_argument, nullptr, kLink},
      {"no-reconnect", no_argument, nullptr, kNoReconnect},
      {"realtime", no_argument, nullptr, kRealTime},
      {"list-ports", no_argument, nullptr, kListPorts},
      {"version", no_argument, nullptr, kVersion},
      {"fault", required_argument, nullptr, kFault},
      {"fault-seed", required_argument, nullptr, kFaultSeed},
      {"pace", no_argument, nullptr, kPace},
      {"log", required_argument, nullptr, kLog},
      {"capture", required_argument, nullptr, kCapture},
      {"replay", required_argument, nullptr, kReplay},
      {"tcp", required_argument, nullptr, kTcp},
      {"rfc2217", required_argument, nullptr, kRfc2217},
      {"tcp-clients", required_argument, nullptr, kTcpClients},
      {"control", required_argument, nullptr, kControl},
      {"control-token", required_argument, nullptr, kControlToken},
      {"sync", required_argument, nullptr, kSync},
      {"scenario", required_argument, nullptr, kScenario},
      {"report", required_argument, nullptr, kReport},
      // Saves and --info.
      {"save-journals", required_argument, nullptr, kSaveJournals},
      {"save-journal", required_argument, nullptr, kSaveJournal},
      {"save-firmware", required_argument, nullptr, kSaveFirmware},
      {"info", no_argument, nullptr, kInfo},
      {"json", no_argument, nullptr, kJson},
      {"rtc", required_argument, nullptr, kRtc},
      {"rtc-frozen", no_argument, nullptr, kRtcFrozen},
      {nullptr, 0, nullptr, 0},
  };
  ParseResult result;
  // options is a reference into result, so every field set below is returned with it.
  Options& options = result.options;
  // The whole command line is kept as text for the START line that StartText builds.
  options.arguments = records::QuotedArguments(argc, argv);
  // 0 rather than 1 makes glibc start afresh, so the parser can run more than once per process;
  // the leading ':' lets us word the errors ourselves.
  optind = 0;
  // opterr 0 keeps getopt_long from printing messages of its own to standard error.
  opterr = 0;
  int id;
  // getopt_long writes index only when it matches a long option, so it is reset to -1 after every
  // option. The empty-value check then uses only an index set by the current call, never one left
  // over from an earlier option.
  int index = -1;
  // The option string holds only -h; every other option is long-only.
  while ((id = getopt_long(argc, argv, ":h", kLongOptions, &index)) != -1) {
    // Every value names a file, a folder or a device: an empty one names nothing.
    if (optarg != nullptr && *optarg == '\0' && index >= 0) {
      // For example, --log= stops here with "option --log needs a value" before the switch sees
      // it.
      result.error = std::string("option --") + kLongOptions[index].name + " needs a value";
      return result;
    }
    index = -1;
    switch (id) {
      // Help and Version return before the rest of argv is read and before the checks after the
      // loop. So --help --bogus still shows the usage, and either option replaces a command
      // already chosen.
      case kHelp: options.command = Command::Help; return result;
      case kVersion: options.command = Command::Version; return result;
      // Options that store a value keep the last one given: --data-dir a --data-dir b uses b.
      case kDataDir: options.dataDir = optarg; break;
      case kLoadFirmware:
      case kLoadJournal:
        if (!SetCommand(options, id == kLoadFirmware ? Command::LoadFirmware : Command::LoadJournal, result.error)) {
          return result;
        }
        // The loads and the saves share this one file field. SetCommand has made sure only one
        // such command is in effect, and repeating that command keeps the last file.
        options.file = optarg;
        break;
      case kErase:
        if (!SetCommand(options, Command::Erase, result.error)) return result;
        break;
      case kHeadless:
        if (!SetCommand(options, Command::Headless, result.error)) return result;
        break;
      case kListPorts:
        if (!SetCommand(options, Command::ListPorts, result.error)) return result;
        break;
      case kPort: options.port = optarg; break;
      case kPty: options.pty = true; break;
      case kLink: options.link = optarg; break;
      case kLog: options.records.log = optarg; break;
      case kCapture: options.records.capture = optarg; break;
      case kReplay: options.replay = optarg; break;
      case kNoReconnect: options.noReconnect = true; break;
      case kRealTime: options.realTime = true; break;
      case kFault: {
        // The count is checked before the rule is parsed, so once kMostFaultRules rules are held,
        // any further --fault fails, even a valid one.
        if (options.faults.size() == kMostFaultRules) {
          result.error =
              "option --fault: at most " + std::to_string(kMostFaultRules) + " faults are put on the line at once";
          return result;
        }
        std::string why;
        const auto rule = ParseFaultRule(optarg, why);
        if (!rule) {
          result.error = "option --fault: " + why;
          return result;
        }
        // Rules are kept in the order given, which is the order in which several faults that hit
        // one request act.
        options.faults.push_back(*rule);
        break;
      }
      case kFaultSeed: {
        // The seed is an optional, so 0 is a real seed: the checks after the loop test whether a
        // seed was given, not its value.
        const auto seed = WholeNumber<std::uint64_t>(optarg);
        if (!seed) {
          result.error =
              std::string("option --fault-seed: '") + optarg + "' is not a whole number from 0 to 18446744073709551615";
          return result;
        }
        options.faultSeed = *seed;
        break;
      }
      case kPace: options.pace = true; break;
      case kTcp:
      case kRfc2217: {
        // At most one served line is allowed: a second --tcp or --rfc2217 is refused, even the
        // same option given twice.
        if (options.serve) {
          result.error = "only one of --tcp and --rfc2217 may be given";
          return result;
        }
        // --tcp serves raw bytes; --rfc2217 serves telnet with its serial port commands.
        const auto wire = id == kTcp ? serial::NetworkLine::Wire::Raw : serial::NetworkLine::Wire::Telnet;
        std::string why;
        options.serve = serial::ParseServedAddress(optarg, wire, why);
        if (!options.serve) {
          result.error = std::string("option --") + (id == kTcp ? "tcp" : "rfc2217") + ": " + why;
          return result;
        }
        break;
      }
      case kTcpClients:
        if (std::strcmp(optarg, "reject") != 0 && std::strcmp(optarg, "replace") != 0) {
          result.error = std::string("option --tcp-clients: '") + optarg + "' is neither replace nor reject";
          return result;
        }
        // Only the two exact, case-sensitive words pass. replace leaves refuseNewClients false,
        // the same as not giving the option.
        options.refuseNewClients = std::strcmp(optarg, "reject") == 0;
        break;
      case kControl: {
        std::string why;
        // The control address is read with the same rules as a --tcp address.
        options.control = serial::ParseServedAddress(optarg, serial::NetworkLine::Wire::Raw, why);
        if (!options.control) {
          result.error = "option --control: " + why;
          return result;
        }
        break;
      }
      // Only the file's name is stored here; the token itself is not read while parsing.
      case kControlToken: options.controlToken = optarg; break;
      case kSync:
        // Only exact, case-sensitive matches are accepted; anything else is a usage error.
        if (std::strcmp(optarg, "acknowledged") == 0) {
          options.sync = SyncMode::Acknowledged;
        } else if (std::strcmp(optarg, "every-write") == 0) {
          options.sync = SyncMode::EveryWrite;
        } else if (std::strcmp(optarg, "off") == 0) {
          options.sync = SyncMode::Off;
        } else {
          result.error = std::string("option --sync: '") + optarg + "' is none of acknowledged, every-write, off";
          return result;
        }
        break;
      case kScenario: {
        std::string why;
        // The scenario file is read and parsed now, so a wrong file becomes a command-line error
        // and main exits with its usage status. A repeated --scenario reads each file and keeps
        // the last.
        auto read = scenario::ReadScenario(optarg, why);
        if (!read) {
          result.error = "option --scenario: " + why;
          return result;
        }
        // The scenario is held as a shared pointer to a const Scenario, so the parsed file can be
        // shared read-only with whatever runs it.
        options.scenario = std::make_shared<const scenario::Scenario>(std::move(*read));
        break;
      }
      case kReport: options.report = optarg; break;
      // Saves and --info.
      case kSaveJournals:
      case kSaveJournal:
      case kSaveFirmware: {
        // Picks the save command from the option id.
        const Command save = id == kSaveJournals  ? Command::SaveJournals
                             : id == kSaveJournal ? Command::SaveJournal
                                                  : Command::SaveFirmware;
        if (!SetCommand(options, save, result.error)) return result;
        options.file = optarg;
        break;
      }
      case kInfo:
        if (!SetCommand(options, Command::Info, result.error)) return result;
        break;
      case kJson: options.json = true; break;
      case kRtc:
      case kRtcFrozen:
        // Both clock options write into the one ClockSetting, in the order they are given.
        if (!ParseClockOption(id, optarg, options.clock, result.error)) return result;
        break;
      // The leading ':' of the option string makes getopt_long return ':' for a missing value.
      // argv[optind - 1] is the option as typed, so --port at the end of the line reads "option
      // --port needs a value".
      case ':': result.error = std::string("option ") + argv[optind - 1] + " needs a value"; return result;
      // Anything else is '?', meaning an option not in the table, and it is named as typed.
      default: result.error = std::string("unknown option ") + argv[optind - 1]; return result;
    }
  }
  // The options of a served line: the window and the headless program serve one, nothing else does.
  const bool serves = options.command == Command::Headless || options.command == Command::Window;
  // The checks from here run in this order, and only the first that matches is reported, so the
  // order decides the message. For example, a window given --pty --port X passes every earlier
  // check and fails at "--port and --pty exclude each other". Stray arguments come first, and only
  // the first one is named.
  if (optind < argc) {
    result.error = std::string("unexpected argument ") + argv[optind];
  } else if (!HasPseudoTerminals() && (options.pty || options.link)) {
    // Where HasPseudoTerminals is false, --pty and --link are refused whatever the command.
    result.error = "--pty and --link need pseudo-terminals, which this system does not have";
  } else if (!HasPseudoTerminals() && options.command == Command::Headless && !options.port && !options.serve) {
    // On such a system, headless has no default line, so it needs --port or a served line.
    // options.serve is set by --rfc2217 as well as by --tcp.
    result.error = "--headless needs --port PORT or --tcp PORT here, e.g. --port COM3";
  } else if ((options.noReconnect || options.realTime) && options.command != Command::Headless) {
    // These two options change only how the headless program serves, so the window and the other
    // commands refuse them.
    result.error = "--no-reconnect and --realtime go with --headless";
  } else if ((!options.faults.empty() || options.faultSeed || options.pace) && !serves) {
    // faultSeed is tested for presence, so --fault-seed 0 without a serving command also ends
    // here.
    result.error = "--fault, --fault-seed and --pace go with --headless or the window";
  } else if (options.faultSeed && options.faults.empty()) {
    // A seed with no fault rule has nothing to steer.
    result.error = "--fault-seed goes with --fault";
  } else if (!options.clock.IsPcClock() && !serves) {
    // The clock options count as given once options.clock is no longer the PC's clock.
    result.error = "--rtc and --rtc-frozen go with --headless or the window";
  } else if ((options.port || options.pty || options.link) && !serves) {
    // Only a program that serves a line can use a device, a pseudo-terminal or a link.
    result.error = "--port, --pty and --link go with --headless or the window";
  } else if ((options.records.log || options.records.capture) && !serves) {
    // A log or a capture records a served line, so --list-ports and the image commands refuse
    // them.
    result.error = "--log and --capture go with --headless or the window";
  } else if (options.replay && options.command != Command::Headless) {
    // Only the headless program replays a capture; the window and the other commands refuse
    // --replay.
    result.error = "--replay goes with --headless";
  } else if ((options.serve || options.refuseNewClients) && !serves) {
    // Both network serving options and the reject choice need a command that serves a line.
    result.error = "--tcp, --rfc2217 and --tcp-clients go with --headless or the window";
  } else if (options.pty && options.port) {
    // Both options name the line to serve on, so only one may be given.
    result.error = "--port and --pty exclude each other";
  } else if (options.serve && (options.port || options.pty)) {
    // The message names whichever network option was given, read back from the wire of the parsed
    // address.
    result.error = std::string(options.serve->wire == serial::NetworkLine::Wire::Raw ? "--tcp" : "--rfc2217") +
                   " serves a line of its own: it excludes --port and --pty";
  } else if (options.link && options.serve) {
    // --link points at a pseudo-terminal, and a line served over the network makes none.
    result.error = "--link goes with a pty, not with --tcp or --rfc2217";
  } else if (options.link && options.port) {
    // With --port no pseudo-terminal is made either, so the link would have nothing to point at.
    result.error = "--link goes with a pty, not with --port";
  } else if (options.refuseNewClients && !options.serve) {
    // reject refuses clients of a network line, so it needs one.
    result.error = "--tcp-clients goes with --tcp or --rfc2217";
  } else if (options.link && options.command == Command::Window && !options.pty) {
    // Only the window needs --pty spelled out. Headless serves a new pseudo-terminal by default,
    // so --headless --link PATH passes every check, since the earlier checks have already refused
    // --link with --port, --tcp or --rfc2217.
    result.error = "--link goes with --pty";
  } else if (options.json && options.command != Command::Info) {
    // JSON output exists only for --info.
    result.error = "--json goes with --info";
  } else if ((options.control || options.controlToken) && !serves) {
    // The control API steers a running emulator, so only the two programs that serve a line take
    // it.
    result.error = "--control and --control-token go with --headless or the window";
  } else if (options.controlToken && !options.control) {
    // A token file with no control address has nothing to guard.
    result.error = "--control-token goes with --control";
  } else if (options.control && !options.controlToken && !serial::IsLoopbackHost(options.control->host)) {
    // Anyone who can reach the address could erase the journals.
    result.error = "--control on an address other than loopback needs --control-token FILE";
  } else if (options.scenario && !serves) {
    // A scenario drives a served device, in either of the two programs.
    result.error = "--scenario goes with --headless or the window";
  } else if (options.report && !options.scenario) {
    // The report holds a scenario's verdicts, so it needs one.
    result.error = "--report goes with --scenario";
  } else if (options.report && options.command != Command::Headless) {
    // This is checked after the --scenario test, so --report with no scenario gets that message
    // first, whatever the command.
    result.error = "--report goes with --headless: the window shows the verdict in its log";
  } else if (options.scenario && options.scenario->clock && !options.clock.IsPcClock()) {
    // A scenario that sets the device's clock excludes an explicit clock option, because both
    // would set the same clock.
    result.error = "--rtc and --rtc-frozen go with no scenario that sets the device's clock";
  }
  return result;
}

FaultOptions LineFaults(const Options& options) {
  // Returns the rules in command-line order, with the --fault-seed value when one was given, 0
  // included; otherwise the seed comes from SeedFromClock.
  return {options.faults, options.faultSeed.value_or(SeedFromClock())};
}

std::string StartText(const Options& options) {
  // Builds the version text, then one space and the recorded arguments; with no arguments, no
  // space is added.
  return "kpx-emulator " + version::ProgramVersionText() + (options.arguments.empty() ? "" : " ") + options.arguments;
}

// The usage text is joined from raw string pieces, whose "usage" delimiter lets the text hold
// quotes and brackets. HasPseudoTerminals picks the --pty lines, the --port example and the way
// the headless program is ended, so the text differs by platform.
std::string UsageText(const std::string& programName) {
  // DefaultDataFolderHelp is spliced in right after "without" and finishes the --data-dir
  // sentence. Its text must end with a newline for the --sync line after it to start on a line of
  // its own.
  return "Usage: " + programName + R"usage( [--data-dir DIR] [COMMAND]

Emulator of the KPX serial memory device. The device memory lives in three image
files, KPX_memf.bin (firmware, area F), KPX_memj.bin (15 journals, area J) and
KPX_memu.bin (area U); missing files are created and formatted.

Without a command the operator window opens; it takes these options too:
  --port DEVICE         choose and open DEVICE at start-up instead of the first
                        free port; also socket://HOST:PORT or rfc2217://HOST:PORT
  --tcp, --rfc2217 [ADDR:]PORT
                        add a line served over the network to the ports, and
                        choose it (see below)
)usage" +
         std::string(HasPseudoTerminals()
                         ? R"usage(  --pty [--link PATH]   add a new pseudo-terminal to the ports, as "Виртуальный
                        порт (/dev/pts/N)", and choose it
)usage"
                         : "") +
         R"usage(
Serving the controller without a window:
  --headless            answer the controller on a serial line (115200 baud, 8N1)
                        and print every exchange on standard output; )usage" +
         (HasPseudoTerminals() ? R"usage(SIGINT,
                        SIGTERM or SIGHUP ends it
  --port DEVICE         the serial device to serve on, e.g. /dev/ttyUSB0
  --pty                 serve on a new pseudo-terminal and print its device path
                        first, as "PTY /dev/pts/N" (the default without --port)
  --link PATH           with a pseudo-terminal: also a symbolic link to it at PATH,
                        made once the line is served, removed at exit; refused
                        when PATH exists (but for a link left by a killed emulator)
)usage"
                               : R"usage(Ctrl+C ends it
  --port PORT           the serial port to serve on, e.g. COM3
)usage") +
         R"usage(  --port socket://HOST:PORT, --port rfc2217://HOST:PORT
                        serve a controller cabled to a device server (ser2net and
                        the like), over raw TCP or RFC 2217 (115200 8N1, DTR and
                        RTS set there); a connection lost is a lost line
  --tcp [ADDR:]PORT     serve the line over raw TCP: a client (pyserial's
                        socket://, a controller simulator) connects and its bytes
                        are the line's; on 127.0.0.1 unless ADDR is given (IPv6
                        in brackets); PORT 0 takes a free one. First output line:
                        "TCP socket://ADDR:PORT"
  --rfc2217 [ADDR:]PORT as --tcp, but telnet with the serial port commands of RFC
                        2217 (pyserial's rfc2217://, labgrid); first output line:
                        "RFC2217 rfc2217://ADDR:PORT"
  --tcp-clients replace|reject
                        a new connection while a client is served replaces it
                        (default) or is refused; every connection opened,
                        replaced, refused or lost is logged with its address
)usage" +
         R"usage(  --no-reconnect        exit when the port cannot be opened or is lost, instead of
                        trying again every second
  --realtime            serve the line from a real-time thread where the system
                        grants it: steadier under heavy competing load, slower
                        wake-ups on an idle machine (default: the highest normal
                        priority)

Steering a running emulator, for the headless program and the window alike:
  --control [ADDR:]PORT serve the control API (HTTP with JSON) on ADDR, loopback
                        when none is given; port 0 takes a free port
  --control-token FILE  every control request must carry the token on FILE's first
                        line (Authorization: Bearer); needed for any address but
                        loopback

A device that fails on purpose, for the headless program and the window alike:
  --fault KIND[,WHEN][,codes=C1+C2]
                        put a fault on the line; repeatable, several faults that
                        hit one request act in the order given. KIND:
                          lose-request   the request is dropped, not executed
                          lose-reply     executed, its reply is not sent
                          corrupt-reply  one byte of the reply is changed
                          cut-reply      only the first part of the reply is sent
                          error-reply    not executed, KPX_REPLY_ERROR is sent
                          noise          a few random bytes go before the reply
                          delay=MS       the reply leaves MS ms late; the replies
                                         behind it wait their turn
                        WHEN: p=PERCENT (each request by chance), every=N (the
                        Nth, 2Nth, ... request), first=N (the first N requests);
                        none: every request. codes= takes only those command
                        codes (decimal or 0x..), which are then what WHEN counts.
                        Each request hit gets one FAULT line saying what was done
  --fault-seed N        the seed of the random choices, so that a run repeats
                        exactly (default: from the clock; the first log line
                        gives the seed in use)
  --pace                replies leave at the line's 115200 baud (86.8 us a byte)
                        on a pseudo-terminal or a line served over the network
                        (there at the baud rate an RFC 2217 client set), as they
                        would on a real line; a real port paces itself

The device's clock, for the headless program and the window alike (default: the
PC's clock):
  --rtc TIME            start the clock that the controller reads at TIME and let it
                        run: YYYY-MM-DDTHH:MM:SSZ in UTC, e.g. 2038-01-19T03:14:00Z,
                        or @SECONDS since 1970; it runs on from there however the
                        PC's clock is set meanwhile
  --rtc +S, --rtc -S    start it S seconds ahead of or behind the PC's clock
  --rtc-frozen          keep it still: at TIME when given, else at the PC's time at
                        start-up
                        The controller reads the clock's low 32 bits: from
                        2106-02-07T06:28:16Z (@4294967296) on they start again at 0.
                        The first log line names a clock that is not the PC's

A controller's test, for the headless program and the window alike:
  --scenario FILE       take the device's start, its steps and the expectations on
                        the controller from FILE (TOML, see the README); each step
                        taken is one "Сценарий: ..." log line. Headless, the run
                        ends once every expectation is decided or at the file's
                        time limit and prints one verdict line per expectation; a
                        wrong file is refused with its line and key (status 64)
  --report FILE         with --scenario, headless: the verdict as JUnit XML as well

Records of a run, for the window and --headless:
  --log FILE            append every log line to FILE as standard output shows it
                        (local time with milliseconds, level, text), after a START
                        line that tells how the program was started
  --capture FILE        write every byte received and sent on the line to FILE, made
                        anew: a pcap capture (serial data with its direction, link
                        type 250) that tshark and Wireshark read
  --replay FILE         (--headless) answer as the capture FILE of an earlier run
                        did: a request that is the recording's next gets its
                        recorded reply instead of the device's (the device still
                        executes it); the first that is not, or one beyond the
                        recording, is a FAULT line, and the device answers from
                        then on. A FILE that holds no whole session is refused

Serial ports:
  --list-ports          list the machine's serial ports, one a line: the device to
                        give to --port, its name, and "usb" or "busy" where they
                        apply (busy: held by another program, or the console)

Commands on the memory images:
  --load-firmware FILE  copy FILE into area F from offset 0 (at most 262208 bytes);
                        ".bin" is added to a name without an extension
  --load-journal FILE   put a saved journal of exactly 262400 bytes into the next
                        journal slot of area J, as if the controller had written it;
                        ".jur" is added to a name without an extension
  --erase               erase area J: every journal and the journal cursors
  --save-journals DIR   write every journal that area J holds into DIR (made when
                        missing) as a journal file (.jur, the layout --load-journal
                        reads), newest first: journal-01.jur is the newest, then
                        journal-02.jur and so on; a name that exists is kept and
                        the new file numbered, "journal-01 (2).jur". A slot holds a
                        journal unless every byte of it is 0xFF (erased); the
                        newest is the slot before the write slot, then the ring is
                        walked backwards (slot 0 comes after slot 14)
  --save-journal FILE   write the newest journal to FILE; ".jur" is added to a
                        name without an extension
  --save-firmware FILE  write area F, all 262208 bytes as they are, to FILE; ".bin"
                        is added to a name without an extension
                        The saves never replace a file (status 1, the file named)
                        and write through a temporary file in the same folder, so a
                        full disk leaves no file half-written
  --info [--json]       print what the images hold: the firmware version as the
                        window shows it, F's cursors, J's slot indexes and cursors,
                        and the slots that hold a journal, newest first; --json: as
                        one JSON object

Options:
  --data-dir DIR        folder of the image files, created if missing; without
)usage" + DefaultDataFolderHelp() +
         R"usage(  --sync acknowledged|every-write|off
                        when what the device stores is put on the disk, so that it
                        outlives the PC losing power: acknowledged (default) before
                        the OK of a journal's FINISHWR and of the write that
                        completes a U block or F, and before a load or an erase is
                        told done; every-write before every write's OK as well; off
                        never (the system writes the pages within about half a
                        minute). A sync that fails is an ERROR reply and a FAULT line
  --version             print the program's version
  -h, --help            show this text

Exit status: 0 done (for --headless: ended by a signal); 1 the command failed or
warned (the message says which), or the file of --log or --capture cannot be
opened; 2 the port cannot be opened or was lost, with --no-reconnect, or the
pseudo-terminal cannot be made; 3 the image files cannot be used; with --scenario,
0 every expectation met, 1 one broken (or undecided when the run ended early), 4 the
time limit came with one undecided; 64 the command line or the scenario is wrong, or
the capture of --replay holds no whole session.
)usage";
}

}  // namespace kpx::cli
