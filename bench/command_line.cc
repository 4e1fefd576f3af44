/*
 * Turns a command line into calls on a table of options, and formats the figures a program prints.
 * ReadOptions matches each argument and hands its value to that option's `take`, which may use
 * Number to check it. Number reports bad text by throwing UsageError, so it belongs inside `take`
 * or `check`, where ReadOptions catches the error and exits.
 */
#include "bench/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Width of the usage's first column, the option and what it takes.
constexpr int OptionColumn = 26;

std::string Usage(std::string_view synopsis, const std::vector<Option>& options) {
  std::string text = "usage: " + std::string(synopsis) + "\n";
  for (const Option& option : options) {
    std::string left = "  " + std::string(option.name);
    if (!option.value.empty()) {
      left += " " + std::string(option.value);
    }
    // Pads to the column but never cuts: "  --rounds N,N,..." grows from 18 characters to 26,
    // while one of 30 becomes 31, so a space still parts it from the help.
    left.resize(std::max<std::size_t>(left.size() + 1, OptionColumn), ' ');
    std::string_view help = option.help;
    // A help of several lines continues under its first.
    for (std::size_t end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
      text += left + std::string(help.substr(0, end)) + "\n";
      left.assign(OptionColumn, ' ');
      help.remove_prefix(end + 1);
    }
    text += left + std::string(help) + "\n";
  }
  return text;
}

}  // namespace

void ReadOptions(int argc, char** argv, std::string_view synopsis,
                 const std::vector<Option>& options, const std::function<void()>& check) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view name = argv[i];
      // Arguments act in order, so options before --help have already been taken, and an unknown
      // one before it ends the program first.
      if (name == "--help") {
        std::fputs(Usage(synopsis, options).c_str(), stdout);
        std::exit(0);
      }
      const auto option = std::find_if(options.begin(), options.end(),
                                       [&](const Option& known) { return known.name == name; });
      if (option == options.end()) {
        throw UsageError("unknown option: " + std::string(name));
      }
      if (option->value.empty()) {
        option->take({});
      } else if (i + 1 < argc) {
        // Stepping past the value keeps the loop from reading it as an option; it is taken as it
        // is, even if it starts with dashes.
        option->take(argv[++i]);
      } else {
        throw UsageError(std::string(name) + " needs a value: " + std::string(option->value));
      }
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (check) {
      check();
    }
  } catch (const UsageError& error) {
    const std::string_view program = synopsis.substr(0, synopsis.find(' '));
    std::fprintf(stderr, "%.*s: %s\n%s", static_cast<int>(program.size()), program.data(),
                 error.what(), Usage(synopsis, options).c_str());
    std::exit(2);
  }
}

std::uint64_t Number(std::string_view option, std::string_view text, std::uint64_t lowest,
                     std::uint64_t highest) {
  // strtoull needs a terminating null, which a view into a longer list lacks.
  const std::string digits(text);
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it.
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
  // strtoull stops at the first stray character, so "12x" leaves `end` short of the end; it would
  // also wrap "-1" to the largest value instead of failing.
  if (digits.empty() || end != digits.c_str() + digits.size() || errno != 0 || digits[0] == '-' ||
      value < lowest || value > highest) {
    throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(lowest) +
                     " to " + std::to_string(highest));
  }
  return value;
}

void PrintResult(std::initializer_list<std::pair<std::string_view, double>> fields) {
  std::string line = "result:";
  for (const auto& [key, value] : fields) {
    char number[32];
    std::snprintf(number, sizeof number, "%.15g", value);
    line += " " + std::string(key) + "=" + number;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Grouped(double value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(static_cast<long long>((negative ? -value : value) + 0.5));
  // Working from the right keeps the positions still to come valid: 1234567 becomes "1234 567",
  // then "1 234 567".
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, " ");
  }
  return negative ? "-" + digits : digits;
}
