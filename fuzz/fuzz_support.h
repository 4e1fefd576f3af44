#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// The peer's bytes in a heap block of exactly their size, so that ASan reports any read past the
// end instead of it landing in slack that happens to be readable.
class ExactInput {
 public:
  ExactInput(const std::uint8_t* data, std::size_t size)
      : bytes_(std::make_unique<char[]>(size)), size_(size) {
    if (size > 0) {
      std::memcpy(bytes_.get(), data, size);
    }
  }

  std::string_view View() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// A broken property is a finding: abort so that libFuzzer keeps the input as a crash artifact.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
  }
}

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// True when `part` lies inside `whole`'s bytes, i.e. it is a view of the input, not a copy or
// a view of something else.
inline bool ViewsInto(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}
