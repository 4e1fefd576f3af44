#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

#include "game/ending.h"

// What a server counts for Prometheus, and the small HTTP server part that hands it over at
// /metrics. The engine owns one ServerMetrics, changes it as things happen, and renders it for
// each scrape; all of it runs on the event loop, so nothing here locks or waits.

enum class GameKind : std::uint8_t {
  Pair,      // two players relayed by marrowvex-server
  Computer,  // marrowvex-server's computer player, for a player left alone
  Bot,       // marrowvex-bot host's own games
};
inline constexpr std::size_t GameKindCount = 3;

// Why a client was refused (it was told so).
enum class RefusalReason : std::uint8_t {
  GameLimit,      // games at the limit
  AddressLimit,   // its address at the limit
  AllGamesBegun,  // the host's games have all begun
  NoPartner,      // no partner in time
  Stopping,       // the server is stopping
};
inline constexpr std::size_t RefusalReasonCount = 5;

// Why a client was closed without being told anything.
enum class DropReason : std::uint8_t {
  NoGreeting,        // nothing in time
  MadeRoom,          // not greeted yet, closed to make room for a newcomer
  ForeignPeer,       // the greeting was not ours (also a PROXY header from an untrusted address)
  WrongVersion,      // the greeting had another version
  EarlyMessage,      // it sent a message before its game began
  RefusalsFull,      // too many clients waiting to be told their refusal
  ConnectionFailed,  // a receive or send failed
  PeerClosed,        // it closed before greeting
  BadProxyHeader,    // a trusted balancer's connection without a valid PROXY header
  NoIpv4Source,      // a PROXY header naming a player that is not on IPv4 (see proxy_header.h)
  Stopped,           // the server stopped before it greeted
  AddressSilent,     // its address held its share of the silent clients when it came
};
inline constexpr std::size_t DropReasonCount = 12;

// Every GameEnd, by its place in the enum; only the ends a game that began can have are shown.
inline constexpr std::size_t GameEndCount = static_cast<std::size_t>(GameEnd::InvalidMessage) + 1;

// The upper bounds, in seconds, of the buckets of how long a held pick waited for the partner's:
// from a partner who picks at once, through one who thinks, to one who has left for the idle limit.
inline constexpr std::array<double, 15> PickWaitBounds = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

struct Histogram {
  std::array<std::uint64_t, PickWaitBounds.size() + 1> counts{};  // per bucket; last: the rest
  double sum = 0;
  std::uint64_t count = 0;
};

// Adds one observation of `seconds` to `histogram` (over PickWaitBounds).
void Observe(Histogram& histogram, double seconds);

// Counters only go up; gauges (marked) are set or moved both ways by the engine.
struct ServerMetrics {
  std::array<std::uint64_t, GameKindCount> gamesBegun{};
  std::array<std::uint64_t, GameKindCount> gamesInProgress{};  // gauge
  std::uint64_t playersWaiting = 0;                            // gauge: for a partner
  std::uint64_t rounds = 0;                                    // played, in games of every kind
  std::array<std::uint64_t, RefusalReasonCount> refusals{};
  std::array<std::uint64_t, DropReasonCount> drops{};
  std::array<std::uint64_t, GameEndCount> endings{};  // by GameEnd; Playing is never counted
  std::uint64_t silentConnections = 0;                // gauge: connected, not greeted yet
  std::uint64_t openDescriptors = 0;                  // gauge: sockets and files held
  std::uint64_t logLinesDropped = 0;                  // set from DroppedLines()
  std::uint64_t healthChecks = 0;  // a trusted balancer's LOCAL connections and bare connects
  Histogram pickWait;              // seconds a held pick waited for the partner's
};

// The sum of a count kept by kind, reason or end.
template <typename Counts>
std::uint64_t Total(const Counts& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// Counts one of each; the index is the enumerator's place.
void CountGameBegun(ServerMetrics& metrics, GameKind kind);
void CountRefusal(ServerMetrics& metrics, RefusalReason reason);
void CountDrop(ServerMetrics& metrics, DropReason reason);
void CountEnding(ServerMetrics& metrics, GameEnd end);

// The whole of `metrics` in Prometheus' text format (version 0.0.4), every label value present,
// zeros included, so that a rate can be taken from the first scrape on.
std::string RenderMetrics(const ServerMetrics& metrics);

// The counts, gauges included, as a process hands them to the next at a restart in place: a line
// "NAME VALUE" each, named as the metrics' labels name them, so that another version of the
// program reads them alike.
std::string CountsText(const ServerMetrics& metrics);

// The counts of CountsText; a name it does not know is skipped (a count an older or newer version
// had). Empty when a line is not a name and a number, or the last line has no end.
std::optional<ServerMetrics> ReadCounts(std::string_view text);

// Moves every count and gauge of `total` by what `now` has more (or, for a gauge, less) than
// `before`: the counts of another process, reported anew, kept in a sum.
void AddChange(ServerMetrics& total, const ServerMetrics& before, const ServerMetrics& now);

// `metrics` of a process that has ended: its counts stay, its gauges read nothing.
ServerMetrics AtEnd(ServerMetrics metrics);

// A label value as the text format quotes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// A scrape's limits: the engine serves at most MaxScrapers at once. When they are all taken, a
// newcomer takes the place of the one that has waited longest for its request to be whole (one
// with bytes to read is passed over); when every place is writing its answer, the newcomer is
// closed. A request must be whole within ScrapeRequestSeconds, and the answer written out within
// ScrapeSeconds of the accept. A scraper sends its request the moment it connects: slow or silent
// connections give way to it.
inline constexpr std::size_t MaxScrapers = 64;
inline constexpr std::uint32_t ScrapeRequestSeconds = 2;
inline constexpr std::uint32_t ScrapeSeconds = 5;
// The longest request head (request line and headers) read. A scraper's is a few hundred bytes.
inline constexpr std::size_t HttpRequestLimit = 4096;

enum class HttpVerdict {
  Incomplete,        // no blank line yet: wait for more
  Metrics,           // GET /metrics: answer with MetricsResponse
  NotFound,          // GET of another path: 404
  MethodNotAllowed,  // another method: 405
  BadRequest,        // not an HTTP/1.x request: 400
  TooLarge,          // no end of the head within HttpRequestLimit bytes: 431
};

// Judges the request head at the start of `received`, the bytes received so far. Lines end in CR
// LF or LF alone; a body, or bytes after the head, are ignored, since the answer closes the
// connection. Never Incomplete at HttpRequestLimit bytes or more.
HttpVerdict ReadHttpRequest(std::string_view received);

// The whole response to a request judged Metrics, with `body` (RenderMetrics' text).
std::string MetricsResponse(std::string_view body);

// The whole response to any other verdict but Incomplete: a status line, headers and a short text.
std::string ErrorResponse(HttpVerdict verdict);
