#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

// Messages to send, in order: views of the protocol's static texts. Held in place rather than on
// the heap, because a host makes a list of them for every message it takes. No game step sends
// more than Capacity; one more is a fault of the caller's and throws.
class Messages {
 public:
  static constexpr std::size_t Capacity = 4;

  Messages() = default;
  Messages(std::initializer_list<std::string_view> list) {
    for (const std::string_view text : list) {
      Add(text);
    }
  }

  void Add(std::string_view text) {
    if (count == Capacity) {
      throw std::length_error("more messages at once than a game step sends");
    }
    texts[count++] = text;
  }

  // Puts `text` ahead of the others.
  void AddFirst(std::string_view text) {
    Add(text);
    for (std::size_t i = count - 1; i > 0; --i) {
      std::swap(texts[i], texts[i - 1]);
    }
  }

  [[nodiscard]] std::size_t size() const { return count; }
  [[nodiscard]] bool empty() const { return count == 0; }
  [[nodiscard]] std::string_view operator[](std::size_t index) const { return texts[index]; }
  [[nodiscard]] const std::string_view* begin() const { return texts.data(); }
  [[nodiscard]] const std::string_view* end() const { return texts.data() + count; }

 private:
  std::array<std::string_view, Capacity> texts{};
  std::size_t count = 0;
};
