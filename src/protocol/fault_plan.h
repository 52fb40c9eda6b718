#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Faults put on the line on purpose, so that a controller's retries and time-outs can be tried
// against a device that fails.
namespace kpx {

// One fault: what it does, to which requests and how often. Written KIND[,WHEN][,codes=C1+C2].
struct FaultRule {
  enum class Kind { LoseRequest, LoseReply, CorruptReply, CutReply, ErrorReply, Noise, Delay };
  enum class When { Always, Percent, Every, First };

  std::string text;  // as the operator wrote it
  Kind kind = Kind::LoseReply;
  std::uint32_t delayMs = 0;  // Delay
  When when = When::Always;
  // Percent: a request is hit when a draw of 32 random bits falls below this (2^32 is always).
  std::uint64_t threshold = 0;
  std::uint32_t count = 0;                // Every and First
  std::optional<std::bitset<256>> codes;  // none: every code

  bool Takes(std::uint8_t code) const { return !codes || codes->test(code); }
};

inline constexpr std::size_t kFaultKindCount = static_cast<std::size_t>(FaultRule::Kind::Delay) + 1;

// The kind as --fault names it ("delay" for delay=MS).
std::string_view FaultKindName(FaultRule::Kind kind);

// KIND[,WHEN][,codes=C1+C2]; none, with the reason, when the text says anything else.
std::optional<FaultRule> ParseFaultRule(std::string_view text, std::string& error);

// The most faults on the line at once: each request goes through every one, and a change holds them
// all in memory and in its log line.
inline constexpr std::size_t kMostFaultRules = 1000;

struct FaultOptions {
  std::vector<FaultRule> rules;  // in the order given
  std::uint64_t seed = 0;
};

// A seed from the clock, for a run that names none.
std::uint64_t SeedFromClock();

// The log's first line for what is put on the line, or empty when nothing is: the faults as
// written with the seed that repeats the run, and the pacing of replies.
std::string DescribeLine(const FaultOptions& faults, bool pace);

// Decides, request by request, which faults hit and what they do. The random choices come from
// the seed alone, in the order of the requests, so that one seed repeats a run exactly.
//
// Faults on the request act before it would be executed: a lost request is dropped, one refused
// with an error reply is not executed. Faults on the reply then act on what goes on the line, in
// the order given; they do nothing to a request that gets no reply.
//
// Threading: one thread at a time (the engine's, under its receive lock).
class FaultPlan {
 public:
  FaultPlan(std::vector<FaultRule> rules, std::uint64_t seed);

  // Draws what befalls the next request, whose command code is `code`. Every rule counts the
  // requests that its codes take in, hit or not.
  void Begin(std::uint8_t code);
  bool Hit() const { return !hits.empty(); }
  bool RequestLost() const { return lost; }
  bool RequestRefused() const { return refused; }
  // What goes on the line in place of the reply `frame`, `hold` later; empty when nothing goes.
  std::span<const std::uint8_t> Damage(const std::uint8_t* frame, std::uint32_t length,
                                       std::chrono::milliseconds& hold);
  // What the faults did to the request, for its log line; empty when they changed nothing.
  const std::string& Said() const { return said; }
  // Whether a fault of `kind` changed the request or its reply: what Said tells, kind by kind.
  bool Applied(FaultRule::Kind kind) const { return applied.test(static_cast<std::size_t>(kind)); }

 private:
  std::uint32_t Below(std::uint32_t bound);
  void Say(FaultRule::Kind kind, const std::string& part);

  std::vector<FaultRule> rules;
  std::vector<std::uint64_t> seen;  // requests that each rule's codes took in
  std::mt19937_64 random;
  std::vector<const FaultRule*> hits;
  bool lost = false;
  bool refused = false;
  std::string said;
  std::bitset<kFaultKindCount> applied;
  std::vector<std::uint8_t> out;
};

}  // namespace kpx
