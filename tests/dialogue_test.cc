#include "console/dialogue.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string RestOf(std::istream& in) {
  in.clear();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReadIntegerTest, TakesOnlySigned32BitNumbers) {
  struct Row {
    const char* typed;
    std::optional<std::int32_t> want;
    const char* leftOver;
  };
  const Row rows[] = {
      {"2\n", 2, "\n"},
      {" \n\n-7 x\n", -7, " x\n"},
      {"+3\n", 3, "\n"},
      {"2 3\n", 2, " 3\n"},
      {"2147483647\n", 2147483647, "\n"},
      {"-2147483648\n", -2147483647 - 1, "\n"},
      {"2147483648\n", std::nullopt, "\n"},
      {"-2147483649\n", std::nullopt, "\n"},
      {"x\n", std::nullopt, "x\n"},
      {"-\n", std::nullopt, nullptr},
      {"", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.typed)));
    std::istringstream in(row.typed);
    EXPECT_EQ(row.want, ReadInteger(in));
    if (row.leftOver != nullptr) {
      EXPECT_EQ(row.leftOver, RestOf(in));
    }
  }
}

TEST(ReadPortTest, TakesOnlyNumbersThatFit) {
  struct Row {
    const char* typed;
    std::optional<std::uint16_t> want;
    const char* leftOver;
  };
  const Row rows[] = {
      {"8080\n", 8080, "\n"},
      {" \n\n65535 x\n", 65535, " x\n"},
      {"0\n", 0, "\n"},
      {"65536\n", std::nullopt, nullptr},
      {"4294967296\n", std::nullopt, nullptr},
      {"-1\n", std::nullopt, nullptr},
      {"-0\n", std::nullopt, nullptr},
      {"port\n", std::nullopt, "port\n"},
      {"", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.typed)));
    std::istringstream in(row.typed);
    EXPECT_EQ(row.want, ReadPort(in));
    if (row.leftOver != nullptr) {
      EXPECT_EQ(row.leftOver, RestOf(in));
    }
  }
}

TEST(ReadLineTest, ConsumesTheLineEndOnly) {
  std::istringstream in("127.0.0.1\n8080\n");
  EXPECT_EQ("127.0.0.1", ReadLine(in));
  EXPECT_EQ("8080\n", RestOf(in));
  std::istringstream ended("no line end");
  EXPECT_EQ("no line end", ReadLine(ended));
  EXPECT_EQ("", ReadLine(ended));
}

// A script written on Windows: the CR of each CR LF is no part of the entry; a CR inside stays.
TEST(ReadLineTest, TakesCrLfAsALineEnd) {
  std::istringstream in("127.0.0.1\r\n\r\na\rb\r\nlast\r");
  EXPECT_EQ("127.0.0.1", ReadLine(in));
  EXPECT_EQ("", ReadLine(in));
  EXPECT_EQ("a\rb", ReadLine(in));
  EXPECT_EQ("last", ReadLine(in));
}

// On a pipe or file, a discard drops the rest of the entry's line and never the next line.
TEST(DiscardPendingInputTest, DropsTheRestOfTheCurrentLineOnly) {
  std::istringstream in("2 3\n1\n\n5000\n");
  EXPECT_EQ(2, ReadInteger(in));
  DiscardPendingInput(in);
  EXPECT_EQ(1, ReadInteger(in));
  DiscardPendingInput(in);
  EXPECT_EQ(5000, ReadInteger(in));  // the empty line is skipped by the read, not the discard
}

TEST(DiscardPendingInputTest, AfterAWholeLineDropsNothing) {
  std::istringstream in("2\nlocalhost\n5000\n");
  EXPECT_EQ(2, ReadInteger(in));
  DiscardPendingInput(in);
  EXPECT_EQ("localhost", ReadLine(in));
  DiscardPendingInput(in);
  EXPECT_EQ(5000, ReadPort(in));
}

// The same entries with CR LF line ends: a discard takes the CR with the rest of the line, and a
// number's read steps over it.
TEST(DiscardPendingInputTest, HandlesCrLfLineEnds) {
  std::istringstream in("2 3\r\n1\r\n\r\nlocalhost\r\n5000\r\nx\r\n4\r\n");
  EXPECT_EQ(2, ReadInteger(in));
  DiscardPendingInput(in);
  EXPECT_EQ(1, ReadInteger(in));
  DiscardPendingInput(in);
  EXPECT_EQ("", ReadLine(in));  // the empty line, not the CR LF after the 1
  DiscardPendingInput(in);
  EXPECT_EQ("localhost", ReadLine(in));
  DiscardPendingInput(in);
  EXPECT_EQ(5000, ReadPort(in));
  DiscardPendingInput(in);
  EXPECT_EQ(std::nullopt, ReadInteger(in));
  in.clear();
  DiscardPendingInput(in);
  EXPECT_EQ(4, ReadInteger(in));
  DiscardPendingInput(in);
  EXPECT_EQ("", RestOf(in));
}

TEST(DiscardPendingInputTest, DropsAFailedEntryAndStopsAtEndOfInput) {
  std::istringstream in("x y\n3");
  EXPECT_EQ(std::nullopt, ReadInteger(in));
  in.clear();
  DiscardPendingInput(in);
  EXPECT_EQ(3, ReadInteger(in));
  DiscardPendingInput(in);  // nothing left: must return at once
  EXPECT_EQ(std::nullopt, ReadInteger(in));
  EXPECT_TRUE(in.eof());
}

TEST(TerminalSafeTest, ShowsOnlyPrintableAsciiAndLineEnds) {
  struct Row {
    std::string bytes;
    std::string shown;
  };
  const Row rows[] = {
      {"C_LOVE", "C_LOVE"},
      {"0.9\n", "0.9\n"},
      {std::string("Let's go!\0", 10), "Let's go!\\x00"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
      {"\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
      {"\\x1b", "\\x1b"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    EXPECT_EQ(row.shown, TerminalSafe(row.bytes));
  }
}

}  // namespace
