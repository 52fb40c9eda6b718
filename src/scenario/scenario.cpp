/*
 * Reads a scenario written in TOML with toml++ and turns it into a Scenario: the starting device,
 * the steps and the expectations. Reader walks the root table. It reads time_limit first, then the
 * device, then the steps in two passes, names first and then each step's event and action, then
 * checks the `after` links for cycles, and last the expectations. Every check throws a Refusal
 * carrying the line of the offending node, so reading stops at the first problem. ParseScenario
 * turns such a throw, or toml++'s own parse error, into a "name:line: ..." message. Any file a
 * scenario names is read right away, relative to the scenario's folder, and its size is checked at
 * that point.
 */
#include "scenario/scenario.h"

#include <toml++/toml.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "memory/geometry.h"
#include "memory/image_commands.h"
#include "protocol/frame.h"

namespace kpx::scenario {
namespace {

// Thrown at the first thing wrong, with the line it is on; caught where the scenario is read.
struct Refusal {
  std::uint32_t line;
  std::string key;
  std::string why;
};

std::uint32_t LineOf(const toml::node& node) { return node.source().begin.line; }

// Never returns, so callers can use the checked value directly after the call with no else branch.
[[noreturn]] void Refuse(const toml::node& node, const std::string& key, const std::string& why) {
  throw Refusal{LineOf(node), key, why};
}

// Every key of `table` must be one of `known`: a misspelt key would otherwise be a step or an
// expectation silently left out.
void OnlyKnownKeys(const toml::table& table, const std::string& where, std::initializer_list<std::string_view> known) {
  // `where` is the key's prefix: an unknown "clok" inside [device] is reported as "device.clok".
  for (const auto& [key, value] : table) {
    bool found = false;
    for (std::string_view name : known) found = found || key.str() == name;
    if (!found) Refuse(value, where + std::string(key.str()), "unknown key");
  }
}

// value_exact accepts only a TOML integer, so 2.0 and "2" are refused. The bounds are inclusive,
// and every caller passes a maximum of at most UINT32_MAX, so the cast to uint32 keeps the value.
std::uint32_t WholeNumber(const toml::node& node, const std::string& key, std::int64_t least, std::int64_t most) {
  const auto number = node.value_exact<std::int64_t>();
  if (!number || *number < least || *number > most) {
    Refuse(node, key, "must be a whole number from " + std::to_string(least) + " to " + std::to_string(most));
  }
  return static_cast<std::uint32_t>(*number);
}

std::string Text(const toml::node& node, const std::string& key) {
  const auto text = node.value_exact<std::string>();
  // An empty string is refused like a value of the wrong type, so callers never see "".
  if (!text || text->empty()) Refuse(node, key, "must be a text that is not empty");
  return *text;
}

bool Flag(const toml::node& node, const std::string& key) {
  const auto flag = node.value_exact<bool>();
  if (!flag) Refuse(node, key, "must be true or false");
  return *flag;
}

std::chrono::milliseconds Seconds(const toml::node& node, const std::string& key) {
  // Starts at -1 so that a value that is neither an integer nor a float fails the range check
  // below.
  double seconds = -1;
  if (const auto whole = node.value_exact<std::int64_t>()) seconds = static_cast<double>(*whole);
  if (const auto real = node.value_exact<double>()) seconds = *real;
  // Beyond a year no run of a test lasts.
  if (!(seconds >= 0 && seconds <= 366.0 * 24 * 3600)) Refuse(node, key, "must be a number of seconds from 0 on");
  // Rounds to whole milliseconds: 1.5 gives 1500 ms and 0.0004 gives 0 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

// `name` as `node`'s line holds it.
std::uint8_t CodeNamed(const std::string& name, const toml::node& node, const std::string& key) {
  // The match is exact and case-sensitive against the names in KnownCommands.
  for (const CommandInfo& command : KnownCommands()) {
    if (name == command.name) return command.code;
  }
  Refuse(node, key, "'" + name + "' is no command the device knows (KPX_CMD_RDBLOCK, KPX_CMD_PING, ...)");
}

std::uint8_t CommandCode(const toml::node& node, const std::string& key) {
  return CodeNamed(Text(node, key), node, key);
}

class Reader {
 public:
  Reader(std::filesystem::path base) : folder(std::move(base)) {}

  // time_limit is read before the steps because a Seconds event with no `after` is checked against
  // it while the steps are read.
  Scenario Read(const toml::table& root) {
    OnlyKnownKeys(root, "", {"time_limit", "device", "step", "expect"});
    if (const toml::node* limit = root.get("time_limit")) scenario.timeLimit = Seconds(*limit, "time_limit");
    if (const toml::node* device = root.get("device")) ReadDevice(Table(*device, "device"));
    if (const toml::node* steps = root.get("step")) {
      const toml::array* list = steps->as_array();
      if (list == nullptr) Refuse(*steps, "step", "must be a list of tables: [[step]]");
      // Names first: a step may wait for one written after it.
      for (std::size_t i = 0; i < list->size(); ++i) {
        // Table refuses any entry that is not a table, so the second pass below can dereference
        // as_table() without a check.
        const toml::table& step = Table((*list)[i], StepKey(i));
        Step& made = scenario.steps.emplace_back();
        // Unnamed steps get "step N", numbered from 1. A step explicitly named "step 2" therefore
        // clashes with an unnamed second step and is refused by the check below.
        made.name = "step " + std::to_string(i + 1);
        if (const toml::node* name = step.get("name")) made.name = Text(*name, StepKey(i) + ".name");
        for (std::size_t j = 0; j < i; ++j) {
          if (scenario.steps[j].name == made.name)
            Refuse((*list)[i], StepKey(i) + ".name", "another step has this name");
        }
      }
      // The second pass fills in each step that the first pass created, at the same index, so an
      // `after` can name any step.
      for (std::size_t i = 0; i < list->size(); ++i) ReadStep(*(*list)[i].as_table(), i);
      // Runs only once every `after` link has been set.
      RefuseCycles(*list);
    }
    if (const toml::node* expect = root.get("expect")) ReadExpectations(Table(*expect, "expect"));
    // Moves the result out, so one Reader reads one scenario only.
    return std::move(scenario);
  }

 private:
  static std::string StepKey(std::size_t i) { return "step[" + std::to_string(i + 1) + "]"; }

  static const toml::table& Table(const toml::node& node, const std::string& key) {
    const toml::table* table = node.as_table();
    if (table == nullptr) Refuse(node, key, "must be a table");
    return *table;
  }

  std::vector<std::uint8_t> FileContent(const toml::node& node, const std::string& key) {
    // With std::filesystem, a name that is an absolute path replaces `folder` instead of being
    // joined to it.
    const std::filesystem::path file = folder / Text(node, key);
    std::ifstream in(file, std::ios::binary);
    if (!in) Refuse(node, key, "cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::uint8_t> Firmware(const toml::node& node, const std::string& key) {
    std::vector<std::uint8_t> content = FileContent(node, key);
    // Firmware smaller than the area is accepted; only more bytes than the area holds is refused.
    if (content.size() > KPX_AREA_F_SIZE) {
      Refuse(node, key, "holds more than the " + std::to_string(KPX_AREA_F_SIZE) + " bytes of the firmware area");
    }
    return content;
  }

  std::vector<std::uint8_t> Journal(const toml::node& node, const std::string& key) {
    std::vector<std::uint8_t> content = FileContent(node, key);
    // A journal must match KPX_JOURNAL_SIZE exactly, whether it is loaded or expected.
    if (content.size() != KPX_JOURNAL_SIZE) {
      Refuse(node, key, "a journal file holds exactly " + std::to_string(KPX_JOURNAL_SIZE) + " bytes");
    }
    return content;
  }

  std::vector<std::vector<std::uint8_t>> Journals(const toml::node& node, const std::string& key) {
    const toml::array* files = node.as_array();
    if (files == nullptr) Refuse(node, key, "must be a list of journal files");
    std::vector<std::vector<std::uint8_t>> journals;
    for (std::size_t i = 0; i < files->size(); ++i) {
      // Each entry is named by its 1-based position, for example "device.journals[2]", and the
      // list order is kept.
      journals.push_back(Journal((*files)[i], key + "[" + std::to_string(i + 1) + "]"));
    }
    return journals;
  }

  static ClockSetting Clock(const toml::node& node, const std::string& key, bool frozen) {
    ClockSetting clock;
    std::string why;
    if (!ParseClockStart(Text(node, key), clock, why)) Refuse(node, key, why);
    // Applied after parsing, so frozen comes only from clock_frozen and not from the clock text.
    clock.frozen = frozen;
    return clock;
  }

  void ReadDevice(const toml::table& device) {
    OnlyKnownKeys(device, "device.", {"erase", "firmware", "journals", "clock", "clock_frozen"});
    if (const toml::node* erase = device.get("erase")) scenario.erase = Flag(*erase, "device.erase");
    if (const toml::node* firmware = device.get("firmware")) scenario.firmware = Firmware(*firmware, "device.firmware");
    if (const toml::node* journals = device.get("journals")) scenario.journals = Journals(*journals, "device.journals");
    const toml::node* frozen = device.get("clock_frozen");
    // clock_frozen is checked as a flag even when it is false.
    const bool still = frozen != nullptr && Flag(*frozen, "device.clock_frozen");
    if (const toml::node* clock = device.get("clock")) {
      scenario.clock = Clock(*clock, "device.clock", still);
    } else if (still) {
      // clock_frozen with no clock gives a default ClockSetting with only `frozen` set.
      scenario.clock = ClockSetting{};
      scenario.clock->frozen = true;
    }
  }

  void ReadStep(const toml::table& step, std::size_t i) {
    const std::string key = StepKey(i);
    OnlyKnownKeys(step, key + ".", {"name", "when", "do"});
    const toml::node* when = step.get("when");
    const toml::node* act = step.get("do");
    // Both keys are checked to exist before Table looks at them, so each missing key is reported
    // by its own name.
    if (when == nullptr) Refuse(step, key + ".when", "a step needs the event it waits for");
    if (act == nullptr) Refuse(step, key + ".do", "a step needs what it does");
    Step& made = scenario.steps[i];
    made.event = ReadEvent(Table(*when, key + ".when"), key + ".when.");
    made.action = ReadAction(Table(*act, key + ".do"), key + ".do.");
  }

  // The one key of `table` that names its kind, of `kinds`.
  static std::string OneKind(const toml::table& table, const std::string& where,
                             std::initializer_list<std::string_view> kinds) {
    // Kinds are checked in the listed order. If a `when` has both request and ping, the ping is
    // refused with "goes with no request".
    std::string found;
    for (std::string_view kind : kinds) {
      if (!table.contains(kind)) continue;
      if (!found.empty()) Refuse(*table.get(kind), where + std::string(kind), "goes with no " + found + " in one step");
      found = kind;
    }
    if (found.empty()) {
      std::string names;
      for (std::string_view kind : kinds) names += (names.empty() ? "" : ", ") + std::string(kind);
      // `where` ends in a dot, which is cut off, so the missing table is named "step[2].when".
      Refuse(table, where.substr(0, where.size() - 1), "needs one of " + names);
    }
    return found;
  }

  Event ReadEvent(const toml::table& when, const std::string& where) {
    OnlyKnownKeys(when, where, {"request", "nth", "area", "offset", "journal", "ping", "seconds", "after"});
    // nth, area and after are not kinds of their own; they are companions that refuseOthers allows
    // only alongside their kind.
    const std::string kind = OneKind(when, where, {"request", "offset", "journal", "ping", "seconds"});
    const auto refuseOthers = [&](std::initializer_list<std::string_view> allowed) {
      for (const auto& [name, value] : when) {
        bool ok = name.str() == kind;
        for (std::string_view other : allowed) ok = ok || name.str() == other;
        if (!ok) Refuse(value, where + std::string(name.str()), "does not go with " + kind);
      }
    };
    Event event;
    if (kind == "request") {
      refuseOthers({"nth"});
      event.kind = Event::Kind::Request;
      event.code = CommandCode(*when.get("request"), where + "request");
      // Without nth, the step waits for the first request with that code.
      if (const toml::node* nth = when.get("nth")) event.nth = WholeNumber(*nth, where + "nth", 1, UINT32_MAX);
    } else if (kind == "offset") {
      refuseOthers({"area"});
      event.kind = Event::Kind::Offset;
      const toml::node* area = when.get("area");
      if (area == nullptr) Refuse(when, where + "area", "an offset needs its area: F, J or U");
      const std::string name = Text(*area, where + "area");
      std::uint32_t size = 0;
      if (name == "F") {
        event.area = AreaId::F;
        size = KPX_AREA_F_SIZE;
      } else if (name == "J") {
        event.area = AreaId::J;
        size = KPX_AREA_J_SIZE;
      } else if (name == "U") {
        event.area = AreaId::U;
        size = KPX_AREA_U_SIZE;
      } else {
        Refuse(*area, where + "area", "'" + name + "' is none of F, J, U");
      }
      // An offset past the area's end is never reached: the step could never be taken.
      event.offset = WholeNumber(*when.get("offset"), where + "offset", 0, size - 1);
    } else if (kind == "journal") {
      refuseOthers({});
      event.kind = Event::Kind::Journal;
      event.nth = WholeNumber(*when.get("journal"), where + "journal", 1, UINT32_MAX);
    } else if (kind == "ping") {
      refuseOthers({});
      event.kind = Event::Kind::Ping;
      const toml::node& bytes = *when.get("ping");
      const toml::array* pair = bytes.as_array();
      if (pair == nullptr || pair->size() != 2)
        Refuse(bytes, where + "ping", "must be the ping's two bytes, [0x12, 0x34]");
      for (std::size_t b = 0; b < 2; ++b) {
        // Each byte is checked separately, in the range 0 to 255, and the error names the "ping"
        // key as a whole.
        event.ping[b] = static_cast<std::uint8_t>(WholeNumber((*pair)[b], where + "ping", 0, 255));
      }
    } else {
      refuseOthers({"after"});
      event.kind = Event::Kind::Seconds;
      event.delay = Seconds(*when.get("seconds"), where + "seconds");
      if (const toml::node* after = when.get("after")) {
        const std::string name = Text(*after, where + "after");
        // Names are unique by now, so at most one step matches. The match may be this step itself
        // or a later one; RefuseCycles deals with that.
        for (std::size_t j = 0; j < scenario.steps.size(); ++j) {
          if (scenario.steps[j].name == name) event.after = j;
        }
        if (!event.after) Refuse(*after, where + "after", "no step is named '" + name + "'");
      }
      // Only a delay counted from the line opening can be compared with the limit; a delay after
      // another step has no known start time here.
      if (!event.after && scenario.timeLimit && event.delay > *scenario.timeLimit) {
        Refuse(*when.get("seconds"), where + "seconds", "comes after the time limit: the step could never be taken");
      }
    }
    return event;
  }

  static FaultRule Fault(const toml::node& node, const std::string& key) {
    std::string why;
    const auto rule = ParseFaultRule(Text(node, key), why);
    if (!rule) Refuse(node, key, why);
    return *rule;
  }

  Action ReadAction(const toml::table& act, const std::string& where) {
    OnlyKnownKeys(act, where,
                  {"fault", "count", "from_then_on", "stop_answering", "drop_line_ms", "clock", "clock_frozen",
                   "load_firmware", "load_journal", "erase", "faults", "seed", "end"});
    const std::string kind = OneKind(act, where,
                                     {"fault", "stop_answering", "drop_line_ms", "clock", "load_firmware",
                                      "load_journal", "erase", "faults", "end"});
    // Each key must be the kind or one of its companions: count and from_then_on go with fault,
    // clock_frozen with clock, and seed with faults.
    for (const auto& [name, value] : act) {
      const std::string_view key = name.str();
      const bool belongs = key == kind || ((key == "count" || key == "from_then_on") && kind == "fault") ||
                           (key == "clock_frozen" && kind == "clock") || (key == "seed" && kind == "faults");
      if (!belongs) Refuse(value, where + std::string(key), "does not go with " + kind);
    }
    // The chosen kind's key is present, since OneKind found it.
    const toml::node& value = *act.get(kind);
    Action action;
    if (kind == "fault") {
      action.kind = Action::Kind::Fault;
      FaultRule rule = Fault(value, where + kind);
      action.faultText = rule.text;
      const toml::node* count = act.get("count");
      const toml::node* always = act.get("from_then_on");
      if (count != nullptr && always != nullptr) Refuse(*always, where + "from_then_on", "goes with no count");
      if (always != nullptr && !Flag(*always, where + "from_then_on")) {
        Refuse(*always, where + "from_then_on", "leave it out for that reply only");
      }
      // Without from_then_on, the rule is rewritten to First with the count (1 by default). With
      // count = 3, the three requests that follow the step get the fault. With from_then_on, the
      // rule stays as parsed and `count` stays empty.
      if (always == nullptr) {
        // The rule counts from the step on: its first N requests are the step's.
        if (rule.when != FaultRule::When::Always) {
          Refuse(value, where + kind, "a fault with p=, every= or first= of its own goes with from_then_on");
        }
        action.count = count != nullptr ? WholeNumber(*count, where + "count", 1, UINT32_MAX) : 1;
        rule.when = FaultRule::When::First;
        rule.count = *action.count;
      }
      action.faults.rules.push_back(std::move(rule));
    } else if (kind == "stop_answering") {
      if (!Flag(value, where + kind)) Refuse(value, where + kind, "leave the step out for a device that answers");
      action.kind = Action::Kind::StopAnswering;
      std::string why;
      // Stopping answering is expressed as a lose-request fault rule.
      action.faults.rules.push_back(*ParseFaultRule("lose-request", why));
    } else if (kind == "drop_line_ms") {
      action.kind = Action::Kind::DropLine;
      // 1 ms up to 3,600,000 ms, which is one hour.
      action.span = std::chrono::milliseconds(WholeNumber(value, where + kind, 1, 3'600'000));
    } else if (kind == "clock") {
      action.kind = Action::Kind::Clock;
      const toml::node* frozen = act.get("clock_frozen");
      action.clock = Clock(value, where + kind, frozen != nullptr && Flag(*frozen, where + "clock_frozen"));
      // The clock text is kept as written so that the log can show it.
      action.clockText = Text(value, where + kind);
    } else if (kind == "load_firmware" || kind == "load_journal") {
      const bool firmware = kind == "load_firmware";
      action.kind = firmware ? Action::Kind::LoadFirmware : Action::Kind::LoadJournal;
      action.file = Text(value, where + kind);
      // Files are read, and their sizes checked, when the scenario is read, not when the step is
      // taken.
      action.content = firmware ? Firmware(value, where + kind) : Journal(value, where + kind);
    } else if (kind == "erase") {
      if (!Flag(value, where + kind)) Refuse(value, where + kind, "leave the step out for no erase");
      action.kind = Action::Kind::Erase;
    } else if (kind == "faults") {
      action.kind = Action::Kind::Faults;
      const toml::array* list = value.as_array();
      if (list == nullptr) Refuse(value, where + kind, "must be a list of faults as --fault takes them, [] for none");
      for (std::size_t i = 0; i < list->size(); ++i) {
        FaultRule rule = Fault((*list)[i], where + kind + "[" + std::to_string(i + 1) + "]");
        // The rules' texts are joined with single spaces for the log; an empty list leaves
        // faultText empty.
        action.faultText += (action.faultText.empty() ? "" : " ") + rule.text;
        action.faults.rules.push_back(std::move(rule));
      }
      // Without seed, the seed keeps the FaultOptions default.
      if (const toml::node* seed = act.get("seed"))
        action.faults.seed = WholeNumber(*seed, where + "seed", 0, UINT32_MAX);
    } else {
      // End must be true; writing end = false is refused.
      if (!Flag(value, where + kind)) Refuse(value, where + kind, "leave the step out for a run that goes on");
      action.kind = Action::Kind::End;
    }
    return action;
  }

  // A step that waits for itself, through the steps it waits for, is never taken.
  void RefuseCycles(const toml::array& list) {
    // Follows the `after` chain from each step. It is refused if the chain comes back to that
    // step, or if it takes more hops than there are steps, which catches a loop further along the
    // chain. For example, with step 1 after 2, step 2 after 3 and step 3 after 2, the walk from
    // step 1 goes 2, 3, 2, 3, 2, passes 3 hops and refuses step 1.
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      std::size_t at = i;
      for (std::size_t hops = 0; scenario.steps[at].event.after; ++hops) {
        at = *scenario.steps[at].event.after;
        if (at == i || hops > scenario.steps.size()) {
          // The `when` node exists because ReadStep refused any step without one.
          Refuse(*list[i].as_table()->get("when"), StepKey(i) + ".when.after",
                 "the step waits for itself: it could never be taken");
        }
      }
    }
  }

  void ReadExpectations(const toml::table& expect) {
    OnlyKnownKeys(expect, "expect.",
                  {"journals", "journal_files", "firmware_read_whole", "u_blocks_written", "requests",
                   "requests_at_least", "requests_at_most", "no_checksum_faults"});
    // Returns a reference to the new element. The caller must finish with it before the next add,
    // because emplace_back can move the elements.
    const auto add = [&](Expectation::Kind kind, std::string name, std::uint32_t count = 0, std::uint8_t code = 0) {
      Expectation& made = scenario.expectations.emplace_back();
      made.kind = kind;
      made.name = std::move(name);
      made.count = count;
      made.code = code;
      return std::ref(made);
    };
    if (const toml::node* n = expect.get("journals")) {
      const std::uint32_t count = WholeNumber(*n, "expect.journals", 0, UINT32_MAX);
      add(Expectation::Kind::Journals, "journals = " + std::to_string(count), count);
    }
    if (const toml::node* files = expect.get("journal_files")) {
      auto journals = Journals(*files, "expect.journal_files");
      // An empty list would be a goal with nothing to compare, so it is refused.
      if (journals.empty()) Refuse(*files, "expect.journal_files", "names no journal file");
      Expectation& made =
          add(Expectation::Kind::JournalFiles, "journal_files", static_cast<std::uint32_t>(journals.size()));
      std::string names;
      // Every entry has already passed Text inside Journals, so value<std::string>() holds a value
      // here.
      for (const auto& file : *files->as_array()) names += (names.empty() ? "" : ", ") + *file.value<std::string>();
      made.name = "journal_files = [" + names + "]";
      made.journals = std::move(journals);
    }
    if (const toml::node* whole = expect.get("firmware_read_whole")) {
      if (!Flag(*whole, "expect.firmware_read_whole"))
        Refuse(*whole, "expect.firmware_read_whole", "leave it out instead");
      add(Expectation::Kind::FirmwareReadWhole, "firmware_read_whole");
    }
    if (const toml::node* n = expect.get("u_blocks_written")) {
      // Starts at 1, unlike journals, which may be expected as 0.
      const std::uint32_t count = WholeNumber(*n, "expect.u_blocks_written", 1, UINT32_MAX);
      add(Expectation::Kind::UBlocksWritten, "u_blocks_written = " + std::to_string(count), count);
    }
    const std::pair<const char*, Expectation::Kind> counts[] = {
        {"requests", Expectation::Kind::RequestsExactly},
        {"requests_at_least", Expectation::Kind::RequestsAtLeast},
        {"requests_at_most", Expectation::Kind::RequestsAtMost}};
    // Each table maps command names to counts. "[expect.requests_at_least] KPX_CMD_PING = 3"
    // becomes the expectation named "requests_at_least.KPX_CMD_PING = 3"; substr(7) drops the
    // "expect." prefix.
    for (const auto& [key, kind] : counts) {
      const toml::node* node = expect.get(key);
      if (node == nullptr) continue;
      const std::string where = std::string("expect.") + key;
      for (const auto& [name, value] : Table(*node, where)) {
        const std::string command(name.str());
        const std::uint8_t code = CodeNamed(command, value, where + "." + command);
        const std::uint32_t count = WholeNumber(value, where + "." + command, 0, UINT32_MAX);
        add(kind, where.substr(7) + "." + command + " = " + std::to_string(count), count, code);
      }
    }
    if (const toml::node* none = expect.get("no_checksum_faults")) {
      if (!Flag(*none, "expect.no_checksum_faults")) Refuse(*none, "expect.no_checksum_faults", "leave it out instead");
      add(Expectation::Kind::NoChecksumFaults, "no_checksum_faults");
    }
  }

  std::filesystem::path folder;
  Scenario scenario;
};

}  // namespace

std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name,
                                      const std::filesystem::path& folder, std::string& error) {
  try {
    // toml::parse throws toml::parse_error on a syntax error, which is caught below like a
    // Refusal.
    const toml::table root = toml::parse(text, name);
    Scenario scenario = Reader(folder).Read(root);
    scenario.file = name;
    return scenario;
  } catch (const toml::parse_error& failure) {
    // Either error becomes "name:line: ..."; a refusal also names the key, as in "s.toml:12:
    // step[2].when.nth: must be a whole number from 1 to 4294967295".
    error = name + ":" + std::to_string(failure.source().begin.line) + ": " + std::string(failure.description());
  } catch (const Refusal& refusal) {
    error = name + ":" + std::to_string(refusal.line) + ": " + refusal.key + ": " + refusal.why;
  }
  return std::nullopt;
}

std::optional<Scenario> ReadScenario(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file.string() + ": cannot be read";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Files named in the scenario are looked up next to the scenario file. A bare file name has an
  // empty parent path, so those names are taken relative to the working directory.
  return ParseScenario(text.str(), file.string(), file.parent_path(), error);
}

}  // namespace kpx::scenario
