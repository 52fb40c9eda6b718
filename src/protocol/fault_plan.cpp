#include "protocol/fault_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "protocol/frame.h"
#include "protocol/whole_number.h"

namespace kpx {
namespace {

constexpr std::uint64_t kAlways = std::uint64_t{1} << 32;
// Far above one draw in 2^32, the finest the draws can tell: a smaller percentage would never hit.
constexpr double kLeastPercent = 0.000001;
// For one rule, and for all the delays on one reply together.
constexpr std::uint32_t kLongestDelayMs = 60'000;
constexpr std::uint32_t kMostNoise = 8;

struct KindName {
  std::string_view name;
  FaultRule::Kind kind;
};
constexpr KindName kKinds[] = {
    {"lose-request", FaultRule::Kind::LoseRequest},   {"lose-reply", FaultRule::Kind::LoseReply},
    {"corrupt-reply", FaultRule::Kind::CorruptReply}, {"cut-reply", FaultRule::Kind::CutReply},
    {"error-reply", FaultRule::Kind::ErrorReply},     {"noise", FaultRule::Kind::Noise},
};

bool CommandCode(std::string_view text, std::size_t& code) {
  const bool hex = text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X");
  const auto value = WholeNumber<std::size_t>(hex ? text.substr(2) : text, hex ? 16 : 10);
  if (!value || *value > 0xFF) return false;
  code = *value;
  return true;
}

std::string Quoted(std::string_view item) {
  std::string text(1, '\'');
  text.append(item);
  text += '\'';
  return text;
}

bool ParseWhat(std::string_view item, FaultRule& rule, std::string& error) {
  for (const KindName& known : kKinds) {
    if (item == known.name) {
      rule.kind = known.kind;
      return true;
    }
  }
  if (item.substr(0, 6) == "delay=") {
    rule.kind = FaultRule::Kind::Delay;
    const auto delay = WholeNumber<std::uint32_t>(item.substr(6));
    if (delay && *delay >= 1 && *delay <= kLongestDelayMs) {
      rule.delayMs = *delay;
      return true;
    }
    error = Quoted(item) + ": the delay is a whole number of milliseconds from 1 to 60000";
    return false;
  }
  error = "unknown fault '" + std::string(item) +
          "' (lose-request, lose-reply, corrupt-reply, cut-reply, error-reply, noise, delay=MS)";
  return false;
}

bool ParseItem(std::string_view item, FaultRule& rule, bool& whenGiven, std::string& error) {
  const auto refuse = [&](const char* why) {
    error = Quoted(item) + ": " + why;
    return false;
  };
  const std::size_t equals = item.find('=');
  const std::string_view key = item.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
  if (key == "codes") {
    if (rule.codes) return refuse("codes given twice");
    rule.codes.emplace();
    for (std::size_t at = 0; at <= value.size();) {
      const std::size_t plus = std::min(value.find('+', at), value.size());
      std::size_t code = 0;
      if (!CommandCode(value.substr(at, plus - at), code)) {
        return refuse("command codes are 0 to 255, decimal or 0x.., joined by '+'");
      }
      rule.codes->set(code);
      at = plus + 1;
    }
    return true;
  }
  if (key != "p" && key != "every" && key != "first") {
    return refuse("unknown setting (p=PERCENT, every=N, first=N, codes=C1+C2)");
  }
  if (whenGiven) return refuse("only one of p=, every= and first= may be given");
  whenGiven = true;
  if (key == "p") {
    double percent = 0;
    const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), percent);
    if (value.empty() || problem != std::errc() || end != value.data() + value.size() || !(percent >= kLeastPercent) ||
        percent > 100) {
      return refuse("the percentage is a number from 0.000001 to 100");
    }
    rule.when = FaultRule::When::Percent;
    rule.threshold = static_cast<std::uint64_t>(percent / 100 * static_cast<double>(kAlways) + 0.5);
    return true;
  }
  rule.when = key == "every" ? FaultRule::When::Every : FaultRule::When::First;
  const auto count = WholeNumber<std::uint32_t>(value);
  if (!count || *count == 0) return refuse("N is a whole number from 1");
  rule.count = *count;
  return true;
}

}  // namespace

std::string_view FaultKindName(FaultRule::Kind kind) {
  for (const KindName& known : kKinds) {
    if (known.kind == kind) return known.name;
  }
  return "delay";
}

std::optional<FaultRule> ParseFaultRule(std::string_view text, std::string& error) {
  FaultRule rule;
  rule.text = text;
  bool whenGiven = false;
  std::size_t at = 0;
  for (bool first = true; at <= text.size(); first = false) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    if (!(first ? ParseWhat(item, rule, error) : ParseItem(item, rule, whenGiven, error))) return std::nullopt;
    at = comma + 1;
  }
  return rule;
}

std::uint64_t SeedFromClock() {
  // The low bits change fastest; the seed is printed, so nothing hangs on its spread.
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

std::string DescribeLine(const FaultOptions& faults, bool pace) {
  std::string text;
  if (!faults.rules.empty()) {
    // The seed first: a long line is cut at the window's edge, and the faults are on the operator's
    // command line anyway.
    text = "Помехи на линии (--fault-seed " + std::to_string(faults.seed) + "): ";
    const char* separator = "";
    for (const FaultRule& rule : faults.rules) {
      text += separator;
      text += rule.text;
      separator = "; ";
    }
  }
  if (pace) text += text.empty() ? "Ответы со скоростью линии (--pace)" : "; ответы со скоростью линии (--pace)";
  return text;
}

FaultPlan::FaultPlan(std::vector<FaultRule> faultRules, std::uint64_t seed)
    : rules(std::move(faultRules)), seen(rules.size(), 0), random(seed) {
  hits.reserve(rules.size());
  out.reserve(KPX_MAX_FRAME + kMostNoise * rules.size());
}

std::uint32_t FaultPlan::Below(std::uint32_t bound) {
  return static_cast<std::uint32_t>(((random() >> 32) * bound) >> 32);
}

void FaultPlan::Say(FaultRule::Kind kind, const std::string& part) {
  applied.set(static_cast<std::size_t>(kind));
  if (!said.empty()) said += "; ";
  said += part;
}

void FaultPlan::Begin(std::uint8_t code) {
  hits.clear();
  said.clear();
  applied.reset();
  lost = refused = false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const FaultRule& rule = rules[i];
    if (!rule.Takes(code)) continue;
    const std::uint64_t number = ++seen[i];
    bool hit = true;
    switch (rule.when) {
      case FaultRule::When::Always: break;
      case FaultRule::When::Percent: hit = (random() >> 32) < rule.threshold; break;
      case FaultRule::When::Every: hit = number % rule.count == 0; break;
      case FaultRule::When::First: hit = number <= rule.count; break;
    }
    if (!hit) continue;
    hits.push_back(&rule);
    lost = lost || rule.kind == FaultRule::Kind::LoseRequest;
    refused = refused || rule.kind == FaultRule::Kind::ErrorReply;
  }
  // A refusal answers ERROR, which a request that gets no reply never hears from a real device:
  // such a request is left alone.
  refused = refused && !lost && GetsReply(code);
  if (lost) Say(FaultRule::Kind::LoseRequest, "запрос потерян");
  if (refused) Say(FaultRule::Kind::ErrorReply, "запрос не выполнен, ответ ERROR");
}

std::span<const std::uint8_t> FaultPlan::Damage(const std::uint8_t* frame, std::uint32_t length,
                                                std::chrono::milliseconds& hold) {
  std::uint8_t reply[KPX_MAX_FRAME];
  std::copy(frame, frame + length, reply);
  std::uint32_t kept = length;
  bool replySent = true;
  std::uint32_t delayMs = 0;
  std::uint8_t sumChange = 0;  // what the changes so far added to the frame's checksum sum
  out.clear();
  char part[96];
  for (const FaultRule* rule : hits) {
    switch (rule->kind) {
      case FaultRule::Kind::LoseRequest:
      case FaultRule::Kind::ErrorReply: break;
      case FaultRule::Kind::LoseReply:
        if (replySent) Say(FaultRule::Kind::LoseReply, "ответ потерян");
        replySent = false;
        break;
      case FaultRule::Kind::CorruptReply: {
        // The code byte, or one of the data and checksum bytes that are still there; never the
        // length, which would make the controller wait for another frame's bytes instead of
        // finding a wrong sum.
        const std::uint32_t choices = (kept > KPX_CODE_OFFSET ? 1 : 0) + (kept > KPX_DATA_OFFSET ? kept - KPX_DATA_OFFSET : 0);
        if (!replySent || choices == 0) break;
        const std::uint32_t pick = Below(choices);
        const std::uint32_t at = pick == 0 ? KPX_CODE_OFFSET : KPX_DATA_OFFSET + pick - 1;
        const auto was = reply[at];
        // A second change could undo the first one's effect on the 8-bit sum and hand the
        // controller a wrong frame that passes: the one value that would do so is never chosen.
        // A first change always breaks the sum, and draws as it always did.
        const auto undoing = static_cast<std::uint8_t>(was ^ static_cast<std::uint8_t>(was - sumChange));
        std::uint32_t flip = 1 + Below(sumChange == 0 ? 255 : 254);
        if (sumChange != 0 && flip >= undoing) ++flip;
        reply[at] = static_cast<std::uint8_t>(was ^ flip);
        sumChange = static_cast<std::uint8_t>(sumChange + reply[at] - was);
        std::snprintf(part, sizeof part, "байт %u ответа 0x%02X вместо 0x%02X", at, reply[at], was);
        Say(FaultRule::Kind::CorruptReply, part);
        break;
      }
      case FaultRule::Kind::CutReply:
        if (!replySent || kept < 2) break;
        kept = 1 + Below(kept - 1);
        std::snprintf(part, sizeof part, "ответ оборван: отправлено %u байт из %u", kept, length);
        Say(FaultRule::Kind::CutReply, part);
        break;
      case FaultRule::Kind::Noise: {
        // Never a sync byte: no frame can begin in the noise, so it is never a whole frame, nor
        // the start of one that would swallow the reply behind it.
        const std::uint32_t count = 1 + Below(kMostNoise);
        for (std::uint32_t i = 0; i < count; ++i) {
          const auto value = static_cast<std::uint8_t>(Below(255));
          out.push_back(value >= KPX_SYNC_1 ? static_cast<std::uint8_t>(value + 1) : value);
        }
        std::snprintf(part, sizeof part, "%u байт шума перед ответом", count);
        Say(FaultRule::Kind::Noise, part);
        break;
      }
      case FaultRule::Kind::Delay: delayMs = std::min(delayMs + rule->delayMs, kLongestDelayMs); break;
    }
  }
  if (replySent) out.insert(out.end(), reply, reply + kept);
  hold = std::chrono::milliseconds(out.empty() ? 0 : delayMs);
  if (hold.count() > 0) {
    std::snprintf(part, sizeof part, "ответ задержан на %u мс", delayMs);
    Say(FaultRule::Kind::Delay, part);
  }
  return out;
}

}  // namespace kpx
