#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// What the command lines of marrowvex-bot and marrowvex-server read alike.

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

enum class InfoRequest { None, Help, Version };

// `--help` (or `-h`) or `--version`, whichever comes first before any "--".
inline InfoRequest InfoAsked(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") {
      break;
    }
    if (argument == "--help" || argument == "-h") {
      return InfoRequest::Help;
    }
    if (argument == "--version") {
      return InfoRequest::Version;
    }
  }
  return InfoRequest::None;
}

// The value of the option `arguments[index]`, whose name ends at `equals`: what follows the
// equals sign, or else the next argument, which `index` then moves on to. Empty when neither is
// there.
inline std::optional<std::string_view> OptionValue(const std::vector<std::string>& arguments,
                                                   std::size_t& index, std::size_t equals) {
  const std::string_view argument = arguments[index];
  if (equals != std::string_view::npos) {
    return argument.substr(equals + 1);
  }
  if (index + 1 < arguments.size()) {
    return std::string_view(arguments[++index]);
  }
  return std::nullopt;
}
