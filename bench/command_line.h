#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What every benchmark program shares at its edges: the options it reads, through one table each,
// and the last line it prints for the driver (bench/benchmark.py).

// One option of a program. `take` receives the value (empty for a switch) and throws UsageError
// when it refuses it.
struct Option {
  std::string_view name;   // "--rounds"
  std::string_view value;  // what it takes, shown in the usage ("N,N,..."); empty for a switch
  std::string_view help;
  std::function<void(std::string_view value)> take;
};

class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads argv[1..] against `options`, then calls `check`, which throws UsageError on options that
// do not go together. --help prints the usage (`synopsis`, then a line an option) to stdout and
// ends the program with 0; an unknown option, a missing value, or one that `take` or `check`
// refuses, prints the reason and the usage to stderr and ends it with 2.
void ReadOptions(int argc, char** argv, std::string_view synopsis,
                 const std::vector<Option>& options, const std::function<void()>& check = {});

// `text` as a whole number from `lowest` to `highest`; throws UsageError naming `option`
// otherwise.
std::uint64_t Number(std::string_view option, std::string_view text, std::uint64_t lowest,
                     std::uint64_t highest);

// Prints "result: key=value ..." on a line of its own and flushes: the line the driver reads. A
// value prints with at most 15 significant digits, so a count prints whole; -1 stands for a
// figure that was not measured.
void PrintResult(std::initializer_list<std::pair<std::string_view, double>> fields);

// A whole number with its thousands set apart by spaces, as the reports print counts.
std::string Grouped(double value);
