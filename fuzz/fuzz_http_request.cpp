// Arbitrary bytes as a connection's input, requests cut from it one after another: a request is
// told from the bytes that have come, so more bytes never change what was decided; a whole
// request takes no more than the input, its body is as long as it says, its path is absolute and
// its header names are lower-case tokens; and nothing past the bounds is ever taken.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "control/http_request.h"
#include "fuzz_fail.h"

namespace {

using kpx::control::CutRequest;
using kpx::control::HttpLimits;
using kpx::control::RequestCut;
using kpx::fuzz::Fail;

// Small bounds, so that short inputs reach them.
HttpLimits Limits() {
  HttpLimits limits;
  limits.mostHeaderBytes = 512;
  limits.mostBodyBytes = 256;
  return limits;
}

bool Same(const RequestCut& a, const RequestCut& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == RequestCut::Refused) return a.status == b.status && a.why == b.why;
  if (a.kind == RequestCut::NeedMore) return true;
  return a.length == b.length && a.keepAlive == b.keepAlive && a.request.method == b.request.method &&
         a.request.path == b.request.path && a.request.query == b.request.query &&
         a.request.headers == b.request.headers && a.request.body == b.request.body;
}

void CheckWhole(const RequestCut& cut, std::size_t size, const HttpLimits& limits) {
  const auto& request = cut.request;
  if (cut.length == 0 || cut.length > size) Fail("a request longer than its input");
  if (request.body.size() > limits.mostBodyBytes) Fail("a body past the bound");
  if (cut.length - request.body.size() > limits.mostHeaderBytes) Fail("a head past the bound");
  if (request.method.empty()) Fail("no method");
  if (request.path.empty() || request.path.front() != '/') Fail("a path that is not absolute");
  if (request.path.find('\0') != std::string::npos) Fail("a NUL in the path");
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      Fail("a header name not in lower case");
    }
    if (name.find_first_of(" \t:\r\n") != std::string::npos) Fail("a header name that is no token");
    if (value.find_first_of("\r\n") != std::string::npos) Fail("a line end in a header value");
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) Fail("a header value not trimmed");
  }
  const std::string length = request.Header("content-length");
  if (request.body.size() != (length.empty() ? 0 : std::stoul(length))) Fail("a body not as long as it says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t state = (data[0] | (std::uint32_t{data[1]} << 8)) | 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const HttpLimits limits = Limits();
  // A few pipelined requests, each checked against cuts of its input at random points.
  for (int request = 0; request < 8 && !input.empty(); ++request) {
    const RequestCut whole = CutRequest(input, limits);
    for (int prefix = 0; prefix < 8; ++prefix) {
      state = state * 1'103'515'245u + 12'345u;
      const std::size_t cut = (state >> 8) % (input.size() + 1);
      const RequestCut early = CutRequest(input.substr(0, cut), limits);
      if (early.kind != RequestCut::NeedMore && !Same(early, whole)) Fail("more bytes changed a decision");
    }
    if (whole.kind == RequestCut::Refused && (whole.status < 400 || whole.status > 505 || whole.why.empty())) {
      Fail("a refusal without an error status and its reason");
    }
    if (whole.kind != RequestCut::Whole) break;
    CheckWhole(whole, input.size(), limits);
    input.remove_prefix(whole.length);
  }
  return 0;
}
