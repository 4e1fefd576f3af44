#pragma once

// A restart in place on Linux, as the epoll loop (loop_linux.cc) runs it: the next process is
// started from the program's file with the same arguments and the listening sockets, says on a
// Unix socket pair that it listens, and is handed the clients not in a game yet and the counts;
// the old process finishes its games and reports its counts until it ends. Also the listening
// sockets a process is given at its start (by the process before it, or by systemd), and the few
// words systemd is told.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/address_ranges.h"
#include "serve/engine.h"
#include "serve/metrics.h"

namespace serving {

// The next process must say it listens within this, or it is ended and the restart has failed.
constexpr std::chrono::seconds ListenWait{10};
// The hand-over itself, both ways: records sent and taken within this, or the rest stays.
constexpr std::chrono::seconds HandOverWait{10};
// An old process reports its counts to the next this often while its games go on, and at its end.
constexpr std::chrono::seconds ReportEvery{1};
constexpr std::chrono::seconds LastReportWait{2};

// The environment that names what a process started by a restart in place is given: the socket
// pair's end, and each listener as KIND:ASKED=DESCRIPTOR (room:5000=7,room:0=8,metrics:0=9).
constexpr std::string_view RestartChannelVariable = "MARROWVEX_RESTART";
constexpr std::string_view ListenersVariable = "MARROWVEX_LISTENERS";

// A listening socket given at start.
struct GivenListener {
  int descriptor = -1;
  Endpoint bound;                      // as the system has it
  std::optional<std::uint16_t> asked;  // the port the process before was asked for; systemd's: none
  bool metrics = false;                // the process before served its metrics there
};

// What a process is given at its start: listeners from the process before it (or from systemd,
// LISTEN_FDS), and the socket pair to it. Read once, before any thread starts; the variables are
// then taken out of the environment. `notes` says what was not used, for the log.
struct Given {
  std::vector<GivenListener> listeners;
  int channel = -1;  // the socket pair's end to the process before; -1 when started afresh
  std::vector<std::string> notes;
};
Given TakeGiven();

// The given listener for a room asked for `port` on `address`, taken out of `given`; -1 if none
// fits. A port asked as 0 takes one that was asked as 0 before, whatever port it got.
int TakeRoomListener(Given& given, std::uint16_t port, std::uint32_t address);
int TakeMetricsListener(Given& given, const Endpoint& asked);
// Closes the given listeners that nothing took, with a note each for systemd's.
void CloseUnused(Given& given);

// A record of the socket pair: one message each, a word naming its kind on the first line.
enum class RecordKind : std::uint8_t { Listening, Client, Counts, Predecessor, Handed, Unknown };
struct Record {
  RecordKind kind = RecordKind::Unknown;
  std::string body;     // after the first line; Listening: the whole message
  int descriptor = -1;  // the socket that came with it, if any (close-on-exec)
};

// The first words of a process that listens after a restart in place, and its rooms' ports: only
// marrowvex says this, so another program is never taken for it.
std::string ListeningRecord(const std::vector<std::uint16_t>& rooms);
// The ports a Listening record names; empty when the message is not one.
std::optional<std::vector<std::uint16_t>> ReadListening(std::string_view message);
std::string ClientRecord(const HandedOver& client);
std::optional<HandedOver> ReadClientRecord(std::string_view body);
std::string CountsRecord(const ServerMetrics& counts);
// An older process that still reports its counts, handed on by one that ends before it.
std::string PredecessorRecord(const ServerMetrics& last);
std::string HandedRecord();

// Sends one record, with `descriptor` when it is not -1, waiting for room until `deadline` (none:
// not at all). False when it could not.
bool SendRecord(int channel, std::string_view record, int descriptor,
                std::optional<Clock::time_point> deadline);
enum class Receipt : std::uint8_t { Got, Nothing, Ended };
// Takes one record, waiting until `deadline` (none: not at all). Ended: the other end closed it,
// or it failed.
Receipt ReceiveRecord(int channel, Record& record, std::optional<Clock::time_point> deadline);

// A process started from `file` with `arguments`, given `listeners` (KIND:ASKED=DESCRIPTOR as
// above, the descriptors kept open in it) and the socket pair's end `channel`.
struct Started {
  pid_t pid = -1;
  int exited = -1;    // readable once it has ended (a pidfd)
  std::string error;  // why it could not be started, when pid is -1
};
struct ListenerToGive {
  int descriptor = -1;
  std::uint16_t asked = 0;
  bool metrics = false;
};
Started StartNext(const std::string& file, const std::vector<std::string>& arguments,
                  const std::vector<ListenerToGive>& listeners, int channel);
// How the process that `started` names ended, in the log's words ("ended with status 1",
// "was killed by signal 9"), once it has; it is reaped then. Empty while it runs.
std::string EndOf(const Started& started);
// Ends it for good and reaps it.
void EndNow(const Started& started);

// Tells systemd `state` ("READY=1", "MAINPID=4242") over its notify socket, when it runs the
// process (NOTIFY_SOCKET); nothing otherwise.
void TellSystemd(std::string_view state);

// Printable text of what another program said, for the log: at most a few dozen bytes.
std::string Quoted(std::string_view bytes);

}  // namespace serving
