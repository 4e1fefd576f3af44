/*
 * Feeds raw byte strings to the functions that check a greeting, read an answer, read a round
 * message and split a receive, and compares the verdicts and the text handed back. The calls share
 * no state here, so each row stands alone. Four tests are tables; the fifth makes its inputs by
 * cutting and altering the valid messages. Inputs holding a zero byte carry the s suffix, because
 * a plain literal turned into std::string ends at its first zero.
 */
#include "game/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The four bytes "MVX " decide whether the peer is foreign, and what follows must be exactly
// "0.9". So "MVX" without its space is a ForeignPeer, while "MVX " is a WrongVersion with an empty
// version. On WrongVersion the rest comes back unaltered: "MVX 0.9\n" gives "0.9\n".
TEST(CheckGreetingTest, ComparesTagAndVersionByteForByte) {
  struct Row {
    std::string received;
    GreetingVerdict verdict;
    std::string version;
  };
  const Row rows[] = {
      {"MVX 0.9", GreetingVerdict::Valid, ""},
      {"MVX", GreetingVerdict::ForeignPeer, ""},
      {"mvx 0.9", GreetingVerdict::ForeignPeer, ""},
      {"MVX_0.9", GreetingVerdict::ForeignPeer, ""},
      {"GET / HTTP/1.1\r\n", GreetingVerdict::ForeignPeer, ""},
      {"MVX 1.0", GreetingVerdict::WrongVersion, "1.0"},
      {"MVX 0.9\n", GreetingVerdict::WrongVersion, "0.9\n"},
      {"MVX 0.9\0"s, GreetingVerdict::WrongVersion, "0.9\0"s},
      {"MVX ", GreetingVerdict::WrongVersion, ""},
      {"MVX 0.9 ", GreetingVerdict::WrongVersion, "0.9 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.received));
    const GreetingCheck check = CheckGreeting(row.received);
    EXPECT_EQ(row.verdict, check.verdict);
    EXPECT_EQ(row.version, check.version);
  }
}

// The last byte goes whatever its value, so "Let's go!?" is accepted just like the form ending in
// zero. Without a byte to spare, "Let's go!" is cut to "Let's go" and is Unexpected.
TEST(ReadHostAnswerTest, DropsTheLastByteAndComparesTheRest) {
  struct Row {
    std::string received;
    AnswerVerdict verdict;
    std::string text;
  };
  // The remaining text is reported for Unexpected alone. A single byte and no bytes at all both
  // leave "", so dropping the last byte has to cope with empty input.
  const Row rows[] = {
      {"Let's go!\0"s, AnswerVerdict::Acceptance, ""},
      {"Let's go!?", AnswerVerdict::Acceptance, ""},
      {"U mad bro?\0"s, AnswerVerdict::Refusal, ""},
      {"Let's go!", AnswerVerdict::Unexpected, "Let's go"},
      {"Let's go!\0\0"s, AnswerVerdict::Unexpected, "Let's go!\0"s},
      {"x", AnswerVerdict::Unexpected, ""},
      {"", AnswerVerdict::Unexpected, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.received));
    const HostAnswerRead read = ReadHostAnswer(row.received);
    EXPECT_EQ(row.verdict, read.verdict);
    EXPECT_EQ(row.text, read.text);
  }
}

TEST(ReadRoundMessageTest, AcceptsOnlyTheExactMessages) {
  struct Row {
    std::string received;
    RoundVerdict verdict;
    Choice choice;
  };
  // Rows that are not a Pick carry Choice::Love only to fill the column; it is not compared.
  const Row rows[] = {
      {"C_LOVE", RoundVerdict::Pick, Choice::Love},
      {"C_DEATH", RoundVerdict::Pick, Choice::Death},
      {"C_ZOMBIES", RoundVerdict::Pick, Choice::Zombies},
      {"Bye!", RoundVerdict::PeerLeft, Choice::Love},
      {"c_love", RoundVerdict::Invalid, Choice::Love},
      {"C_LOVE\0"s, RoundVerdict::Invalid, Choice::Love},
      {"Bye!\0"s, RoundVerdict::Invalid, Choice::Love},
      {"", RoundVerdict::Invalid, Choice::Love},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.received));
    const RoundMessageRead read = ReadRoundMessage(row.received);
    EXPECT_EQ(row.verdict, read.verdict);
    if (row.verdict == RoundVerdict::Pick) {
      EXPECT_EQ(row.choice, read.choice);
      // Turning the choice back into text must give the received bytes, which ties
      // ReadRoundMessage and MessageFor to the same spelling.
      EXPECT_EQ(row.received, MessageFor(read.choice));
    }
  }
}

// Every proper prefix and every one-byte change of a valid message must be refused.
TEST(ReadRoundMessageTest, RefusesEveryPrefixAndOneByteChange) {
  for (const char* valid : {"C_LOVE", "C_DEATH", "C_ZOMBIES", "Bye!"}) {
    const std::string message = valid;
    // Starts at the empty string and stops one short of the whole: "Bye!" is tried at 0, 1, 2 and
    // 3 bytes.
    for (std::size_t size = 0; size < message.size(); ++size) {
      EXPECT_EQ(RoundVerdict::Invalid, ReadRoundMessage(message.substr(0, size)).verdict)
          << message.substr(0, size);
    }
    for (std::size_t at = 0; at < message.size(); ++at) {
      // An int, because an eight-bit counter would wrap from 255 to 0 and never end the loop.
      for (int byte = 0; byte < 256; ++byte) {
        std::string changed = message;
        changed[at] = static_cast<char>(byte);
        // One of the 256 values is the byte already there, which leaves the message valid; the
        // other 255 must be refused.
        if (changed != message) {
          EXPECT_EQ(RoundVerdict::Invalid, ReadRoundMessage(changed).verdict)
              << testing::PrintToString(changed);
        }
      }
    }
  }
}

// A receive is split only if known messages cover it to the last byte; otherwise it comes back as
// one part. "C_LOVEC_DEA" therefore stays whole instead of yielding "C_LOVE" and a rest. The zero
// byte belongs to "Let's go!", so without it "Let's go!C_LOVE" is not split. Empty input gives one
// empty part, not an empty list.
TEST(SplitMessagesTest, SplitsOnlyWholeMessagesBackToBack) {
  struct Row {
    std::string received;
    std::vector<std::string> parts;
  };
  const Row rows[] = {
      {"C_LOVEC_DEATH", {"C_LOVE", "C_DEATH"}},
      {"C_ZOMBIESBye!", {"C_ZOMBIES", "Bye!"}},
      {"Let's go!\0C_LOVE"s, {"Let's go!\0"s, "C_LOVE"}},
      {"MVX 0.9U mad bro?\0"s, {"MVX 0.9", "U mad bro?\0"s}},
      {"C_LOVEC_LOVEC_LOVE", {"C_LOVE", "C_LOVE", "C_LOVE"}},
      {"C_LOVE", {"C_LOVE"}},
      {"C_LOVE\0"s, {"C_LOVE\0"s}},
      {"MVX 0.9\n", {"MVX 0.9\n"}},
      {"Let's go!?", {"Let's go!?"}},
      {"C_LOVEC_DEA", {"C_LOVEC_DEA"}},
      {"C_LOVEjunk", {"C_LOVEjunk"}},
      {"Let's go!C_LOVE", {"Let's go!C_LOVE"}},
      {"", {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.received));
    const std::vector<std::string_view> parts = SplitMessages(row.received);
    // Copied into strings because a vector of views does not compare with a vector of strings.
    EXPECT_EQ(row.parts, std::vector<std::string>(parts.begin(), parts.end()));
  }
}

}  // namespace
