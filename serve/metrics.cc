/*
 * Event functions raise counters in a ServerMetrics the caller owns. One path renders it in the
 * Prometheus text format; another writes plain "name value" lines that ReadCounts parses back. The
 * same label tables feed both, so a label is at once part of a published series and a key in that
 * plain text. Writing the plain text, reading it and adding up differences all walk the one list
 * Counts builds, with the floating-point sum handled beside it. The remaining functions judge an
 * HTTP request head from the bytes received so far and build the whole response as a string. No
 * function here takes a lock or does I/O.
 */
#include "serve/metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serve/command_line.h"

namespace {

// Position i names the enumerator whose value is i, here and in the two tables below. Reordering
// an enum without its table would put counts under the wrong label, and nothing would fail to
// compile.
constexpr std::string_view GameKindLabels[GameKindCount] = {"pair", "computer", "bot"};
constexpr std::string_view RefusalLabels[RefusalReasonCount] = {
    "game_limit", "address_limit", "all_games_begun", "no_partner", "stopping"};
constexpr std::string_view DropLabels[DropReasonCount] = {
    "no_greeting",      "made_room",      "foreign_peer",      "wrong_version",
    "early_message",    "refusals_full",  "connection_failed", "peer_closed",
    "bad_proxy_header", "no_ipv4_source", "stopped",           "address_silent"};

// Pairs an end with its label explicitly, because only some values of GameEnd are labelled and
// position in the table therefore can't stand for the value.
struct EndingLabel {
  GameEnd end;
  std::string_view label;
};
// The ends of a game that began; the others (no greeting, a refusal the bot got, ...) are drops
// or belong to the bot's join.
constexpr EndingLabel EndingLabels[] = {
    {GameEnd::PeerLeft, "peer_left"},
    {GameEnd::BotLeft, "bot_left"},
    {GameEnd::Stopped, "stopped"},
    {GameEnd::Idle, "idle"},
    {GameEnd::PeerClosed, "connection_closed"},
    {GameEnd::ConnectionFailed, "connection_failed"},
    {GameEnd::InvalidMessage, "invalid_message"},
};

// The le="..." labels of PickWaitBounds, written as they are in the table.
constexpr std::string_view PickWaitLabels[PickWaitBounds.size()] = {
    "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1",  "2.5",
    "5",    "10",    "30",   "60",  "120",  "300", "600"};

// There is no range check: the value must be below the size of the array it indexes.
template <typename Enum>
std::size_t IndexOf(Enum value) {
  return static_cast<std::size_t>(value);
}

// The shortest text that reads back as `value`, as Prometheus reads floats.
std::string FloatText(double value) {
  // A sign, 17 digits, a point and an exponent at most.
  constexpr std::size_t Room = 32;
  std::array<char, Room> text{};
  // to_chars writes no terminating zero, so the string is built from the start and `end`, not from
  // the buffer alone.
  const auto [end, failure] = std::to_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() ? std::string(text.data(), end) : std::string("NaN");
}

// A metric's name, type and help text.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// Must run once per metric, before its samples. The help text goes out unescaped, so it must hold
// no line break or backslash.
void Describe(std::string& out, const Family& family) {
  out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
  out.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
}

// One sample line; `labels` already written out, empty for none.
void Sample(std::string& out, std::string_view name, const std::string& labels,
            const std::string& value) {
  out.append(name);
  if (!labels.empty()) {
    out.append("{").append(labels).append("}");
  }
  out.append(" ").append(value).append("\n");
}

// Only the value is escaped; the name must already be a valid label name. Label("le", "0.5") gives
// le="0.5".
std::string Label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// One metric without labels.
void Single(std::string& out, const Family& family, std::uint64_t value) {
  Describe(out, family);
  Sample(out, family.name, {}, std::to_string(value));
}

// One metric with a sample per label value, `values[i]` labelled `labels[i]`.
template <std::size_t Count>
void Labelled(std::string& out, const Family& family, std::string_view labelName,
              const std::string_view (&labels)[Count],
              const std::array<std::uint64_t, Count>& values) {
  Describe(out, family);
  for (std::size_t i = 0; i < Count; ++i) {
    Sample(out, family.name, Label(labelName, labels[i]), std::to_string(values[i]));
  }
}

// Labelled can't be used here: metrics.endings is indexed by GameEnd, while the table covers a
// subset in its own order, so each count is looked up through its `end`.
void RenderEndings(std::string& out, const ServerMetrics& metrics) {
  const Family family{"marrowvex_game_endings_total", "counter", "Games ended, by how they ended."};
  Describe(out, family);
  for (const EndingLabel& ending : EndingLabels) {
    Sample(out, family.name, Label("ending", ending.label),
           std::to_string(metrics.endings[IndexOf(ending.end)]));
  }
}

// The histogram stores each bucket's own count, but the format wants each bucket to include all
// smaller ones. Stored counts of 2, 0, 3 are written as 2, 2, 5.
void RenderHistogram(std::string& out, const Family& family, const Histogram& histogram) {
  Describe(out, family);
  const std::string name(family.name);
  const std::string bucket = name + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < PickWaitBounds.size(); ++i) {
    cumulative += histogram.counts[i];
    Sample(out, bucket, Label("le", PickWaitLabels[i]), std::to_string(cumulative));
  }
  // The loop stops at the last bound, so longer waits are not in `cumulative`. The total count
  // includes them, since Observe raises it on every call.
  Sample(out, bucket, Label("le", "+Inf"), std::to_string(histogram.count));
  Sample(out, name + "_sum", {}, FloatText(histogram.sum));
  Sample(out, name + "_count", {}, std::to_string(histogram.count));
}

// The sum is a double and can't be in the list of integer pointers, so CountsText, ReadCounts and
// AddChange each treat it separately. A new floating-point metric would need the same in all
// three.
constexpr std::string_view PickWaitSum = "pick_wait.sum";
constexpr std::string_view PickWaitRest = "pick_wait.rest";  // beyond the last bound

// Every count of `metrics` by a name that stays the same from one version to the next: the
// metrics' own names and labels, which dashboards rely on too. Gauges included.
std::vector<std::pair<std::string, std::uint64_t*>> Counts(ServerMetrics& metrics) {
  // The pointers lead into `metrics`, so the list must not outlive it. The order depends on
  // nothing in the values, which lets AddChange match entries of three lists by index.
  std::vector<std::pair<std::string, std::uint64_t*>> counts;
  // Joins family and label with a dot, as in "begun.pair". Names must hold no space, because
  // ReadCounts splits a line at its first one.
  const auto labelled = [&counts](std::string_view family, const auto& labels, auto& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      counts.emplace_back(std::string(family) + "." + std::string(labels[i]), &values[i]);
    }
  };
  labelled("begun", GameKindLabels, metrics.gamesBegun);
  labelled("in_progress", GameKindLabels, metrics.gamesInProgress);
  labelled("refusals", RefusalLabels, metrics.refusals);
  labelled("drops", DropLabels, metrics.drops);
  for (const EndingLabel& ending : EndingLabels) {
    counts.emplace_back("endings." + std::string(ending.label),
                        &metrics.endings[IndexOf(ending.end)]);
  }
  for (std::size_t i = 0; i < PickWaitBounds.size(); ++i) {
    counts.emplace_back("pick_wait." + std::string(PickWaitLabels[i]), &metrics.pickWait.counts[i]);
  }
  // The last element counts waits above every bound; Observe reaches it when its search runs off
  // the end of the bounds.
  counts.emplace_back(std::string(PickWaitRest), &metrics.pickWait.counts.back());
  counts.emplace_back("pick_wait.count", &metrics.pickWait.count);
  counts.emplace_back("players_waiting", &metrics.playersWaiting);
  counts.emplace_back("rounds", &metrics.rounds);
  counts.emplace_back("silent", &metrics.silentConnections);
  counts.emplace_back("descriptors", &metrics.openDescriptors);
  counts.emplace_back("log_lines_dropped", &metrics.logLinesDropped);
  counts.emplace_back("health_checks", &metrics.healthChecks);
  return counts;
}

constexpr std::string_view MetricsPath = "/metrics";

// Visible characters only: what a request line's words are made of.
bool IsVisible(std::string_view word) {
  // The range from '!' to '~' is printable ASCII without the space. Control characters and bytes
  // above 127 fall outside it whether char is signed or not.
  constexpr char First = '!';
  constexpr char Last = '~';
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= First && c <= Last; });
}

bool IsMethod(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "METHOD TARGET HTTP/1.x", with single spaces.
HttpVerdict JudgeRequestLine(std::string_view line) {
  constexpr std::string_view VersionPrefix = "HTTP/1.";
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return HttpVerdict::BadRequest;
  }
  // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters from
  // 4 and the version starts at 13.
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // A further space would end up in the version, and the exact length of 8 then rejects the line.
  const bool versionKnown = version.size() == VersionPrefix.size() + 1 &&
                            version.substr(0, VersionPrefix.size()) == VersionPrefix &&
                            version.back() >= '0' && version.back() <= '9';
  // IsVisible must come before front(): two spaces in a row give an empty target, on which front()
  // is undefined.
  if (!IsMethod(method) || !IsVisible(target) || target.front() != '/' || !versionKnown) {
    return HttpVerdict::BadRequest;
  }
  // The method is judged before the path, so a POST to an unknown path gets MethodNotAllowed, not
  // NotFound.
  if (method != "GET") {
    return HttpVerdict::MethodNotAllowed;
  }
  // A query (?...) changes nothing: there is one set of metrics.
  return target.substr(0, target.find('?')) == MetricsPath ? HttpVerdict::Metrics
                                                           : HttpVerdict::NotFound;
}

// "Name: value", the name one visible word right before the colon.
bool IsHeaderLine(std::string_view line) {
  // A line starting with a space or a colon fails, as does "Name : value". The value itself is not
  // examined.
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && IsVisible(line.substr(0, colon));
}

// Each line in `extraHeaders` must bring its own CRLF, because the CRLF appended after it is the
// blank line that ends the head. The length is counted in bytes.
std::string Response(std::string_view status, std::string_view contentType,
                     std::string_view extraHeaders, std::string_view body) {
  std::string response = "HTTP/1.1 ";
  response.append(status).append("\r\nContent-Type: ").append(contentType);
  response.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  response.append("\r\nConnection: close\r\n").append(extraHeaders).append("\r\n");
  response.append(body);
  return response;
}

}  // namespace

// Bounds are inclusive, as "le" means less or equal. A wait of 0.03 passes 0.01 and 0.025 and
// stops at 0.05, so it raises bucket 2; a wait of exactly 0.025 raises bucket 1.
void Observe(Histogram& histogram, double seconds) {
  std::size_t bucket = 0;
  while (bucket < PickWaitBounds.size() && seconds > PickWaitBounds[bucket]) {
    ++bucket;
  }
  ++histogram.counts[bucket];
  histogram.sum += seconds;
  ++histogram.count;
}

void CountGameBegun(ServerMetrics& metrics, GameKind kind) { ++metrics.gamesBegun[IndexOf(kind)]; }

void CountRefusal(ServerMetrics& metrics, RefusalReason reason) {
  ++metrics.refusals[IndexOf(reason)];
}

void CountDrop(ServerMetrics& metrics, DropReason reason) { ++metrics.drops[IndexOf(reason)]; }

// An end that has no entry in EndingLabels is still counted in the array, but shows up in neither
// the rendered metrics nor CountsText.
void CountEnding(ServerMetrics& metrics, GameEnd end) { ++metrics.endings[IndexOf(end)]; }

// Escapes the three characters that would break a quoted label value: backslash, quote and line
// feed. Other bytes pass unchanged, so UTF-8 text survives.
std::string EscapeLabelValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Series whose count is zero are written too, so a scraper sees every labelled series before its
// first event.
std::string RenderMetrics(const ServerMetrics& metrics) {
  std::string out;
  Labelled(out, {"marrowvex_games_begun_total", "counter", "Games begun, by kind."}, "kind",
           GameKindLabels, metrics.gamesBegun);
  Labelled(out, {"marrowvex_games_in_progress", "gauge", "Games in progress, by kind."}, "kind",
           GameKindLabels, metrics.gamesInProgress);
  Single(out, {"marrowvex_players_waiting", "gauge", "Players waiting for a partner."},
         metrics.playersWaiting);
  Single(out, {"marrowvex_rounds_total", "counter", "Rounds played."}, metrics.rounds);
  Labelled(out, {"marrowvex_refusals_total", "counter", "Clients refused, by reason."}, "reason",
           RefusalLabels, metrics.refusals);
  Labelled(out, {"marrowvex_drops_total", "counter", "Clients closed untold, by reason."}, "reason",
           DropLabels, metrics.drops);
  RenderEndings(out, metrics);
  Single(out, {"marrowvex_silent_connections", "gauge", "Connections that have not greeted yet."},
         metrics.silentConnections);
  Single(out, {"marrowvex_open_descriptors", "gauge", "Descriptors the server holds open."},
         metrics.openDescriptors);
  Single(out,
         {"marrowvex_log_lines_dropped_total", "counter",
          "Log lines dropped because the log could not keep up."},
         metrics.logLinesDropped);
  Single(out,
         {"marrowvex_health_checks_total", "counter",
          "Connections from a trusted balancer that named no player."},
         metrics.healthChecks);
  RenderHistogram(out,
                  {"marrowvex_pick_wait_seconds", "histogram",
                   "How long a held pick waited for the partner's pick."},
                  metrics.pickWait);
  return out;
}

std::string CountsText(const ServerMetrics& metrics) {
  // Counts hands out writable pointers and so needs a non-const object; the copy keeps the
  // caller's metrics const.
  ServerMetrics copy = metrics;
  std::string text;
  for (const auto& [name, value] : Counts(copy)) {
    text.append(name).append(" ").append(std::to_string(*value)).append("\n");
  }
  text.append(PickWaitSum).append(" ").append(FloatText(metrics.pickWait.sum)).append("\n");
  return text;
}

// All or nothing: one malformed line discards the whole text. A name that is absent keeps its
// initial value, a repeated name takes its last value, and an empty text gives a fresh
// ServerMetrics.
std::optional<ServerMetrics> ReadCounts(std::string_view text) {
  ServerMetrics metrics;
  // These pointers lead into the local `metrics`, so storing through them fills the result
  // directly.
  std::unordered_map<std::string, std::uint64_t*> byName;
  for (const auto& [name, value] : Counts(metrics)) {
    byName.emplace(name, value);
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::nullopt;  // every line ends: a cut text is no count
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string name(line.substr(0, space));
    const std::string_view value = line.substr(space + 1);
    if (name == PickWaitSum) {
      const auto [last, failure] =
          std::from_chars(value.data(), value.data() + value.size(), metrics.pickWait.sum);
      // The whole value must be consumed: "1.5x" parses as 1.5 but leaves `last` before the end,
      // and is rejected.
      if (failure != std::errc() || last != value.data() + value.size()) {
        return std::nullopt;
      }
      continue;
    }
    const std::optional<std::uint64_t> number =
        ParseNumber(value, std::numeric_limits<std::uint64_t>::max());
    if (!number) {
      return std::nullopt;
    }
    // An unknown name is skipped, so text holding counts this build lacks still loads. Its value
    // has been checked by then, so it must be a number all the same.
    if (const auto known = byName.find(name); known != byName.end()) {
      *known->second = *number;
    }
  }
  return metrics;
}

// Adds to `total` what happened between two snapshots of the same metrics. Both are copied because
// Counts needs writable objects.
void AddChange(ServerMetrics& total, const ServerMetrics& before, const ServerMetrics& now) {
  ServerMetrics from = before;
  ServerMetrics to = now;
  const auto totals = Counts(total);
  const auto befores = Counts(from);
  const auto nows = Counts(to);
  // With total 10, before 5 and now 3, the difference wraps to 2^64 - 2, and adding it to 10 wraps
  // again to 8.
  for (std::size_t i = 0; i < totals.size(); ++i) {
    // Unsigned arithmetic wraps: a gauge that went down comes out right in the sum.
    *totals[i].second += *nows[i].second - *befores[i].second;
  }
  total.pickWait.sum += now.pickWait.sum - before.pickWait.sum;
}

// Zeroes the gauges, which describe a present moment, and keeps the counters and the histogram. It
// works on its own copy, so the caller's metrics stay as they were. A new gauge must be added here
// too.
ServerMetrics AtEnd(ServerMetrics metrics) {
  metrics.gamesInProgress = {};
  metrics.playersWaiting = 0;
  metrics.silentConnections = 0;
  metrics.openDescriptors = 0;
  return metrics;
}

// Keeps no state between calls: `received` must begin at the request's first byte each time, and
// the scan starts over.
HttpVerdict ReadHttpRequest(std::string_view received) {
  // The head, including its blank line, must fit within the limit. Lines beyond it are not looked
  // at even if they have arrived.
  const std::string_view window = received.substr(0, HttpRequestLimit);
  std::size_t start = 0;
  std::string_view requestLine;
  for (;;) {
    const std::size_t end = window.find('\n', start);
    if (end == std::string_view::npos) {
      // At exactly the limit the answer is already TooLarge, since further bytes could not enter
      // the window. Below it, more bytes may still complete the line.
      return received.size() >= HttpRequestLimit ? HttpVerdict::TooLarge : HttpVerdict::Incomplete;
    }
    std::string_view line = window.substr(start, end - start);
    // Lines may end in CRLF or in a bare LF.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // `start` is zero only for the first line, as it is at least 1 after any line feed. An empty
    // first line is therefore judged as a request line, and is a bad one.
    if (start == 0) {
      // A bad request line is known at once; a good one waits for the end of the head, so that
      // the answer never meets a client still sending.
      requestLine = line;
      if (JudgeRequestLine(requestLine) == HttpVerdict::BadRequest) {
        return HttpVerdict::BadRequest;
      }
    } else if (line.empty()) {
      // The blank line ends the head, and whatever follows it is ignored. BadRequest was ruled out
      // at the first line, so this gives Metrics, NotFound or MethodNotAllowed.
      return JudgeRequestLine(requestLine);
    } else if (!IsHeaderLine(line)) {
      return HttpVerdict::BadRequest;
    }
    start = end + 1;
  }
}

std::string MetricsResponse(std::string_view body) {
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", {}, body);
}

// The switch has no default, so a compiler can warn when a new verdict is not handled. The answer
// after it also serves Incomplete, for a caller that stops waiting for the rest of a head.
std::string ErrorResponse(HttpVerdict verdict) {
  constexpr std::string_view Text = "text/plain; charset=utf-8";
  switch (verdict) {
    case HttpVerdict::NotFound:
      return Response("404 Not Found", Text, {}, "Not found: the metrics are at /metrics.\n");
    case HttpVerdict::MethodNotAllowed:
      // HTTP requires a 405 answer to name the permitted methods in an Allow header.
      return Response("405 Method Not Allowed", Text, "Allow: GET\r\n",
                      "Only GET is served here.\n");
    case HttpVerdict::TooLarge:
      return Response("431 Request Header Fields Too Large", Text, {},
                      "The request's head is too large.\n");
    case HttpVerdict::BadRequest:
    case HttpVerdict::Incomplete:
    case HttpVerdict::Metrics:
      break;
  }
  return Response("400 Bad Request", Text, {}, "Not an HTTP/1 request.\n");
}
