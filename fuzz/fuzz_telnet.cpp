// Arbitrary bytes in arbitrary chunks into both ends of a telnet line: never more data out than
// in, the same data and answers whatever the chunking, the input itself when it holds no IAC,
// answers that are whole telnet commands and grow no faster than the input, and a bounded
// subnegotiation buffer. The input escaped comes back unchanged.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_fail.h"
#include "serial/telnet.h"

namespace {

using kpx::fuzz::Fail;
using kpx::serial::kIac;
using kpx::serial::TelnetLine;
using Bytes = std::vector<std::uint8_t>;

struct Received {
  Bytes data;
  Bytes answers;
};

// Chunks of 1 to 40 bytes, so that the cuts fall inside the sequences, their sizes drawn from `seed`.
Received Feed(TelnetLine& line, const std::uint8_t* input, std::size_t size, std::uint32_t seed) {
  Received out;
  Bytes chunk;
  std::uint32_t state = seed | 1;
  while (size > 0) {
    state = state * 1'103'515'245u + 12'345u;
    const std::size_t count = std::min<std::size_t>(size, 1 + (state >> 16) % 40);
    chunk.assign(input, input + count);
    const std::size_t kept = line.Receive(chunk.data(), count, out.answers);
    if (kept > count) Fail("more data out than bytes in");
    if (line.HeldBytes() > TelnetLine::kMaxSubnegotiation) Fail("subnegotiation buffer grew");
    out.data.insert(out.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept));
    input += count;
    size -= count;
  }
  return out;
}

// Only option answers (IAC verb option) and subnegotiations (IAC SB ... IAC SE, with IAC doubled
// inside); nothing that the other end could take for line data.
bool WholeCommands(const Bytes& answers) {
  constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kDont = 254;
  std::size_t at = 0;
  while (at < answers.size()) {
    if (answers.size() - at < 3 || answers[at] != kIac) return false;
    const std::uint8_t verb = answers[at + 1];
    if (verb >= kWill && verb <= kDont) {
      at += 3;
      continue;
    }
    if (verb != kSb) return false;
    for (at += 2;; ++at) {
      if (at + 1 >= answers.size()) return false;
      if (answers[at] != kIac) continue;
      if (answers[at + 1] == kSe) break;
      if (answers[at + 1] != kIac) return false;
      ++at;
    }
    at += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | (std::uint32_t{data[1]} << 8);
  data += 2;
  size -= 2;
  const bool hasIac = std::find(data, data + size, kIac) != data + size;
  for (const auto side : {TelnetLine::Side::AccessServer, TelnetLine::Side::Client}) {
    TelnetLine chunked(side);
    const Received received = Feed(chunked, data, size, seed);
    TelnetLine whole(side);
    Bytes all(data, data + size);
    Bytes wholeAnswers;
    all.resize(whole.Receive(all.data(), all.size(), wholeAnswers));
    if (received.data != all || received.answers != wholeAnswers) Fail("the chunking changed the outcome");
    if (!hasIac && (received.data != Bytes(data, data + size) || !received.answers.empty())) {
      Fail("bytes without IAC did not pass unchanged");
    }
    if (!WholeCommands(received.answers)) Fail("an answer is not a whole telnet command");
    // The costliest request, the signature's 6 bytes, is answered with 18.
    if (received.answers.size() > 3 * size) Fail("answers grew faster than the input");

    Bytes escaped;
    TelnetLine::Escape(data, size, escaped);
    TelnetLine line(side);
    const Received back = Feed(line, escaped.data(), escaped.size(), seed);
    if (back.data != Bytes(data, data + size) || !back.answers.empty()) Fail("escaped bytes did not come back");
  }
  return 0;
}
