#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace kpx {

// The whole of `text` as a number in `base`: nothing before or after it, no space, no sign where
// the type takes none, nothing out of the type's range. The one rule for every number that the
// programs take from a command line or an option's value.
template <typename Number>
std::optional<Number> WholeNumber(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || problem != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kpx
