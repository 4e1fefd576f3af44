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

// A whole decimal number as ParseNumber reads it, and without a leading zero ("0" itself aside):
// some readers take "010" as octal, and an address or a port must mean one thing to everyone.
template <typename Number>
std::optional<Number> ParsePlainNumber(std::string_view text, Number limit) {
  if (text.size() > 1 && text.front() == '0') {
    return std::nullopt;
  }
  return ParseNumber<Number>(text, limit);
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

struct ValueOption {
  std::string_view name;
  std::string_view value;
  std::string error;  // set when `arguments[index]` is no option of this kind or lacks its value
};

// The options, besides `--help` and `--version`, that take no value, and those that take one.
struct OptionKinds {
  bool (*isFlag)(std::string_view name);
  bool (*takesValue)(std::string_view name);
};

// Reads `arguments[index]` as an option that takes a value, with its value after an equals sign
// or else in the next argument, which `index` then moves on to. A flag given "=VALUE" is named
// as such: "unknown option" would send the user looking for a flag that is there.
inline ValueOption ReadValueOption(const std::vector<std::string>& arguments, std::size_t& index,
                                   OptionKinds kinds) {
  const std::string_view argument = arguments[index];
  const std::size_t equals = argument.find('=');
  ValueOption option{argument.substr(0, equals), {}, {}};
  if (equals != std::string_view::npos &&
      (kinds.isFlag(option.name) || option.name == "--help" || option.name == "--version")) {
    option.error = std::string(option.name) + " takes no value";
  } else if (!kinds.takesValue(option.name)) {
    option.error = "unknown option '" + std::string(option.name) + "'";
  } else if (equals != std::string_view::npos) {
    option.value = argument.substr(equals + 1);
  } else if (index + 1 < arguments.size()) {
    option.value = arguments[++index];
  } else {
    option.error = std::string(option.name) + " needs a value";
  }
  return option;
}
