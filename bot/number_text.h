#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

// Numbers typed on a command line.

// A whole decimal number from `text` within 0..`limit`; no sign, blank or trailing character.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, Number limit) {
  Number value{};
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}
