/*
 * Runs PlayRounds over a loopback connection with string streams as the console, then checks the
 * player's transcript and, in all but the reset test, the bytes the peer received. Where the
 * peer's answers can be fixed beforehand they are sent before the loop starts, and one thread is
 * enough. The first test answers pick by pick instead, so the loop runs on a second thread. The
 * transcript is read only after the loop has returned.
 */
#include "game/round_loop.h"

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer.h"
#include "tests/support/texts.h"

namespace {

using namespace std::string_literals;

const std::string& Menu = ChoiceMenu;

struct Game {
  std::string transcript;  // what the local player's console showed
  std::string peerGot;     // every byte the peer received until the local side closed
  // Whether the peer saw the connection close, as ReadUntilClosed reports it.
  bool closed = false;
};

// Runs PlayRounds with `typed` as console input against a peer that sent `peerSends` (one send
// each) before the game started, then half-closed: a script that runs out shows as a failed
// receive instead of a hang.
Game PlayAgainstUpfrontPeer(const std::string& typed, const std::vector<std::string>& peerSends) {
  Connection local;
  RawPeer peer;
  // EXPECT rather than ASSERT, because a failed ASSERT does a bare return, which does not compile
  // in a function that returns a value.
  EXPECT_TRUE(ConnectLoopback(local, peer));
  for (const std::string& bytes : peerSends) {
    SendRaw(peer, bytes);
  }
  HalfClose(peer);
  std::istringstream in(typed);
  std::ostringstream out;
  PlayRounds(local, in, out);
  // The local end has to be closed before ReadUntilClosed collects the peer's bytes up to that
  // close.
  local.socket.disconnect();
  const ReadToClose got = ReadUntilClosed(peer);
  return {out.str(), got.bytes, got.closed};
}

TEST(PlayRoundsTest, PlaysRoundsScoresAndLeavesOnExit) {
  Connection local;
  RawPeer peer;
  ASSERT_TRUE(ConnectLoopback(local, peer));
  // DEATH, LOVE, LOVE, then exit. Against the peer's LOVE, LOVE, DEATH this gives a victory, a
  // draw and a defeat, so the score ends at 1 to 1.
  std::istringstream in("2\n1\n1\n0\n");
  std::ostringstream out;
  // The future is declared after the objects the lambda captures by reference. Should an ASSERT
  // return early, its destructor runs first and waits for the loop, so the streams and the
  // connection outlive the thread.
  auto game = std::async(std::launch::async, [&] { PlayRounds(local, in, out); });
  // The peer answers each pick only after it arrived, so every receive holds one message.
  std::string peerGot;
  for (const char* answer : {"C_LOVE", "C_LOVE", "C_DEATH"}) {
    peerGot += ReadOnce(peer);
    SendRaw(peer, answer);
  }
  // Bounds the wait, so a stuck loop is reported as a failure. Once the future is ready, the other
  // thread's writes to `out` can be read here.
  ASSERT_EQ(std::future_status::ready, game.wait_for(std::chrono::seconds(10)));
  local.socket.disconnect();
  peerGot += ReadUntilClosed(peer).bytes;
  EXPECT_EQ(std::string(Menu) +
                "You chose DEATH!\nWaiting for enemy to choose...\n"
                "Your DEATH makes your enemy's LOVE obsolete!\n"
                "Victory!\nYour points: 1\nEnemy's points: 0\n" +
                Menu +
                "You chose LOVE!\nWaiting for enemy to choose...\n"
                "LOVE + LOVE = TRUE LOVE! Everybody wins!\n"
                "Draw!\nYour points: 1\nEnemy's points: 0\n" +
                Menu +
                "You chose LOVE!\nWaiting for enemy to choose...\n"
                "Your enemy overcomes your LOVE with the power of DEATH!\n"
                "Defeat!\nYour points: 1\nEnemy's points: 1\n" +
                Menu + "Bye!\n",
            out.str());
  // Messages travel with nothing between them, so three picks and the goodbye form one run of
  // bytes.
  EXPECT_EQ("C_DEATHC_LOVEC_LOVEBye!", peerGot);
}

TEST(PlayRoundsTest, EndsEachWayWithOneByeLine) {
  struct Row {
    const char* name;
    std::string typed;
    std::vector<std::string> peerSends;
    std::string shownAfterFirstMenu;
    std::string peerGot;
  };
  const std::string round1 =
      Round("DEATH", "Your DEATH makes your enemy's LOVE obsolete!", "Victory", 1, 0);
  // The peer gets "Bye!" only when the local player leaves, by 0 or by the end of input; after the
  // peer left, closed or sent something invalid, it gets the pick and no more. In the last row one
  // receive holds two picks: LOVE settles round one and ZOMBIES must be kept for round two, giving
  // 2 to 0. The escape literal is broken before "C_LOVE" because \x07 would otherwise take the C
  // as a further hex digit.
  const Row rows[] = {
      {"ignored entries, menu shown once",
       "x\n5\n-1\n2\n0\n",
       {"C_LOVE"},
       round1 + "Bye!\n",
       "C_DEATHBye!"},
      {"rest of the line dropped", "2 3\n0\n", {"C_LOVE"}, round1 + "Bye!\n", "C_DEATHBye!"},
      {"own exit does not wait for the peer's pick", "0\n", {"C_LOVE"}, "Bye!\n", "Bye!"},
      {"end of input leaves", "2\n", {"C_LOVE"}, round1 + "Bye!\n", "C_DEATHBye!"},
      {"end of input at once", "", {}, "Bye!\n", "Bye!"},
      {"peer leaves",
       "2\n",
       {"Bye!"},
       "You chose DEATH!\nWaiting for enemy to choose...\nYour enemy left!\nBye!\n",
       "C_DEATH"},
      {"peer closes",
       "2\n",
       {},
       "You chose DEATH!\nWaiting for enemy to choose...\n"
       "Did not receive enemy's choice! He probably left.\nBye!\n",
       "C_DEATH"},
      {"invalid message shown escaped",
       "2\n",
       {"\x1b[2J\x1b]0;pwned\x07"
        "C_LOVE"},
       "You chose DEATH!\nWaiting for enemy to choose...\n"
       "Got invalid message \"\\x1b[2J\\x1b]0;pwned\\x07C_LOVE\" from enemy, aborting!\nBye!\n",
       "C_DEATH"},
      {"pick with a zero byte is invalid",
       "2\n",
       {"C_LOVE\0"s},
       "You chose DEATH!\nWaiting for enemy to choose...\n"
       "Got invalid message \"C_LOVE\\x00\" from enemy, aborting!\nBye!\n",
       "C_DEATH"},
      {"two picks in one segment",
       "2\n1\n",
       {"C_LOVEC_ZOMBIES"},
       round1 + Round("LOVE", "You charm your enemy's ZOMBIES with your LOVE!", "Victory", 2, 0) +
           "Bye!\n",
       "C_DEATHC_LOVEBye!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Game game = PlayAgainstUpfrontPeer(row.typed, row.peerSends);
    EXPECT_EQ(std::string(Menu) + row.shownAfterFirstMenu, game.transcript);
    EXPECT_EQ(row.peerGot, game.peerGot);
    EXPECT_TRUE(game.closed);
  }
}

// A peer that is gone for good: whichever way the network reports it, the loop ends cleanly.
TEST(PlayRoundsTest, PeerResetWhileChoosingEndsTheGame) {
  Connection local;
  RawPeer peer;
  ASSERT_TRUE(ConnectLoopback(local, peer));
  ResetClose(peer);
  // Several picks are typed so that the loop does not run out of input if the reset is not noticed
  // in the first round.
  std::istringstream in("3\n3\n3\n");
  std::ostringstream out;
  PlayRounds(local, in, out);
  const std::string shown = out.str();
  // After a reset the send may fail at once, or it may still be accepted and leave the receive to
  // fail, so either message passes.
  const bool sendFailed =
      shown.find("Could not send choice to enemy! Maybe he left.\nBye!\n") != std::string::npos;
  const bool receiveFailed =
      shown.find("Did not receive enemy's choice! He probably left.\nBye!\n") != std::string::npos;
  EXPECT_TRUE(sendFailed || receiveFailed) << shown;
  // "Bye!\n" is five bytes long. As find returns the first match, a match at size minus five means
  // that no earlier one exists.
  EXPECT_EQ(shown.find("Bye!"), shown.size() - 5) << "one Bye! line, at the end";
}

}  // namespace
