// The metrics a scrape gets, and the small HTTP reader and answers that serve them.

#include "serve/metrics.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Each line of `text` that starts with `prefix`, joined by line ends.
std::string LinesStartingWith(const std::string& text, std::string_view prefix) {
  // Walks the text line by line. A matching last line gets a line end even if the text had none,
  // so "b 1\na 2" with prefix "a" gives "a 2\n".
  std::string found;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line end, end is npos; end - start is then still at least as large as what
    // remains, and substr cuts it to the rest of the text.
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.substr(0, prefix.size()) == prefix) {
      found.append(line).append("\n");
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return found;
}

TEST(MetricsTest, RendersWhatWasCountedUnderItsLabels) {
  ServerMetrics metrics;
  CountGameBegun(metrics, GameKind::Pair);
  CountGameBegun(metrics, GameKind::Pair);
  CountGameBegun(metrics, GameKind::Computer);
  // The gauge is set by hand because counting a begun game leaves it alone: one computer game is
  // begun above, yet its gauge is expected to read 0.
  metrics.gamesInProgress[static_cast<std::size_t>(GameKind::Pair)] = 1;
  CountRefusal(metrics, RefusalReason::NoPartner);
  CountDrop(metrics, DropReason::BadProxyHeader);
  CountEnding(metrics, GameEnd::Idle);
  CountEnding(metrics, GameEnd::PeerLeft);
  CountEnding(metrics, GameEnd::PeerLeft);
  // More than 32 bits can hold (4294967295), so a narrowed counter or a rounded, exponent-style
  // rendering would fail the comparison below.
  metrics.rounds = 12345678901;
  const std::string text = RenderMetrics(metrics);

  // Whole lines are compared, so this also fixes the order of the kinds and requires a 0 line for
  // a kind that was not counted, here bot.
  EXPECT_EQ(
      "marrowvex_games_begun_total{kind=\"pair\"} 2\n"
      "marrowvex_games_begun_total{kind=\"computer\"} 1\n"
      "marrowvex_games_begun_total{kind=\"bot\"} 0\n",
      LinesStartingWith(text, "marrowvex_games_begun_total"));
  EXPECT_EQ(
      "marrowvex_games_in_progress{kind=\"pair\"} 1\n"
      "marrowvex_games_in_progress{kind=\"computer\"} 0\n"
      "marrowvex_games_in_progress{kind=\"bot\"} 0\n",
      LinesStartingWith(text, "marrowvex_games_in_progress"));
  EXPECT_EQ("marrowvex_rounds_total 12345678901\n",
            LinesStartingWith(text, "marrowvex_rounds_total"));
  EXPECT_NE(std::string::npos, text.find("marrowvex_refusals_total{reason=\"no_partner\"} 1\n"));
  EXPECT_NE(std::string::npos, text.find("marrowvex_refusals_total{reason=\"game_limit\"} 0\n"));
  EXPECT_NE(std::string::npos, text.find("marrowvex_drops_total{reason=\"bad_proxy_header\"} 1\n"));
  EXPECT_NE(std::string::npos, text.find("marrowvex_game_endings_total{ending=\"idle\"} 1\n"));
  EXPECT_NE(std::string::npos, text.find("marrowvex_game_endings_total{ending=\"peer_left\"} 2\n"));
  // "still playing" is no ending.
  EXPECT_EQ(std::string::npos, text.find("playing"));
  // Every family is introduced once by HELP and TYPE, counters with names ending in _total.
  EXPECT_NE(std::string::npos, text.find("# HELP marrowvex_rounds_total Rounds played.\n"
                                         "# TYPE marrowvex_rounds_total counter\n"));
  EXPECT_NE(std::string::npos, text.find("# TYPE marrowvex_players_waiting gauge\n"));
  EXPECT_NE(std::string::npos, text.find("# TYPE marrowvex_pick_wait_seconds histogram\n"));
}

TEST(MetricsTest, HistogramBucketsAreCumulativeWithTheBoundInside) {
  ServerMetrics metrics;
  // The samples sit around the bounds: 0.01 and 0.5 lie exactly on one and belong to that bucket,
  // 599 falls just under the last finite bound of 600, and 700 is beyond it, so only +Inf counts
  // it.
  for (const double seconds : {0.005, 0.01, 0.3, 0.5, 599.0, 700.0}) {
    Observe(metrics.pickWait, seconds);
  }
  const std::string buckets =
      LinesStartingWith(RenderMetrics(metrics), "marrowvex_pick_wait_seconds");
  // Each bucket counts all samples up to its bound: 0.005 and 0.01 give 2, 0.3 and 0.5 raise it to
  // 4, 599 makes 5 and 700 makes 6, equal to the count. The prefix also catches the sum and count
  // lines, but not HELP and TYPE, which start with #.
  EXPECT_EQ(
      "marrowvex_pick_wait_seconds_bucket{le=\"0.01\"} 2\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"0.025\"} 2\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"0.05\"} 2\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"0.1\"} 2\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"0.25\"} 2\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"0.5\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"1\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"2.5\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"5\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"10\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"30\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"60\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"120\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"300\"} 4\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"600\"} 5\n"
      "marrowvex_pick_wait_seconds_bucket{le=\"+Inf\"} 6\n"
      "marrowvex_pick_wait_seconds_sum 1299.815\n"
      "marrowvex_pick_wait_seconds_count 6\n",
      buckets);
}

TEST(MetricsTest, EscapesLabelValues) {
  struct Row {
    const char* value;
    const char* want;
  };
  // A raw backslash, double quote or line end would break a quoted label value. Each becomes two
  // characters, so a, backslash, b comes out four characters long.
  const Row rows[] = {{"plain", "plain"},
                      {"a\\b", "a\\\\b"},
                      {"say \"hi\"", "say \\\"hi\\\""},
                      {"two\nlines", "two\\nlines"},
                      {"", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(row.want, EscapeLabelValue(row.value));
  }
}

TEST(MetricsHttpTest, JudgesRequestHeads) {
  struct Row {
    std::string received;
    HttpVerdict want;
  };
  const std::string scrape =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\n"
      "User-Agent: Prometheus/2.42.0\r\nAccept: text/plain\r\n\r\n";
  // The rows go from accepted heads (bare line feeds, a query and bytes after the head all pass)
  // through other paths, other methods and malformed heads to unfinished and oversized ones.
  // Methods are case-sensitive, so get is malformed, not merely disallowed. The row with an
  // explicit length needs it to carry its zero byte, where a plain literal would stop.
  const Row rows[] = {
      {scrape, HttpVerdict::Metrics},
      {scrape + "trailing bytes", HttpVerdict::Metrics},
      {"GET /metrics HTTP/1.0\n\n", HttpVerdict::Metrics},
      {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", HttpVerdict::Metrics},
      {"GET / HTTP/1.1\r\n\r\n", HttpVerdict::NotFound},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", HttpVerdict::NotFound},
      {"GET /metricsx HTTP/1.1\r\n\r\n", HttpVerdict::NotFound},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HttpVerdict::MethodNotAllowed},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", HttpVerdict::MethodNotAllowed},
      {"GET /metrics HTTP/2.0\r\n\r\n", HttpVerdict::BadRequest},
      {"GET /metrics\r\n\r\n", HttpVerdict::BadRequest},
      {"GET  /metrics HTTP/1.1\r\n\r\n", HttpVerdict::BadRequest},
      {"get /metrics HTTP/1.1\r\n\r\n", HttpVerdict::BadRequest},
      {"GET metrics HTTP/1.1\r\n\r\n", HttpVerdict::BadRequest},
      {std::string("GET /met\0rics HTTP/1.1\r\n\r\n", 27), HttpVerdict::BadRequest},
      {"GET /metrics HTTP/1.1\r\nNoColon\r\n\r\n", HttpVerdict::BadRequest},
      {"GET /metrics HTTP/1.1\r\n folded: line\r\n\r\n", HttpVerdict::BadRequest},
      {"\r\n", HttpVerdict::BadRequest},
      // A bad request line is answered before the head ends.
      {"MVX 0.9\n", HttpVerdict::BadRequest},
      {"", HttpVerdict::Incomplete},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HttpVerdict::Incomplete},
      {"GET /metrics HTTP/1.1\r\n" + std::string(HttpRequestLimit, 'a'), HttpVerdict::TooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.received));
    EXPECT_EQ(row.want, ReadHttpRequest(row.received));
  }
  // A request can arrive in pieces, so each proper prefix, from the empty one to the one lacking
  // just the final line feed, must count as unfinished rather than be rejected: "GET /met" is not
  // yet a wrong path.
  for (std::size_t cut = 0; cut < scrape.size(); ++cut) {
    EXPECT_EQ(HttpVerdict::Incomplete, ReadHttpRequest(scrape.substr(0, cut))) << cut;
  }
}

TEST(MetricsHttpTest, TakesAHeadOfExactlyTheLimit) {
  const std::string head = "GET /metrics HTTP/1.1\r\nX: ";
  // The 4 is the length of the closing CR LF CR LF, so head, padding and ending add up to exactly
  // HttpRequestLimit.
  const std::string padding(HttpRequestLimit - head.size() - 4, 'p');
  const std::string full = head + padding + "\r\n\r\n";
  ASSERT_EQ(HttpRequestLimit, full.size());
  EXPECT_EQ(HttpVerdict::Metrics, ReadHttpRequest(full));
  // One more p puts the head one byte over the limit, and it is refused for its size although it
  // ends properly.
  EXPECT_EQ(HttpVerdict::TooLarge, ReadHttpRequest(head + padding + "p\r\n\r\n"));
}

TEST(MetricsHttpTest, AnswersCarryTheirLengthAndClose) {
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: 4\r\n"
      "Connection: close\r\n"
      "\r\n"
      "a 1\n",
      MetricsResponse("a 1\n"));
  struct Row {
    HttpVerdict verdict;
    const char* statusLine;
  };
  const Row rows[] = {{HttpVerdict::NotFound, "HTTP/1.1 404 Not Found\r\n"},
                      {HttpVerdict::MethodNotAllowed, "HTTP/1.1 405 Method Not Allowed\r\n"},
                      {HttpVerdict::BadRequest, "HTTP/1.1 400 Bad Request\r\n"},
                      {HttpVerdict::TooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statusLine);
    const std::string response = ErrorResponse(row.verdict);
    EXPECT_EQ(0U, response.find(row.statusLine));
    // The body starts after the blank line. Its real length is measured and compared with the
    // declared one, since a reader relies on Content-Length to find the end of the body.
    const std::size_t bodyAt = response.find("\r\n\r\n") + 4;
    EXPECT_NE(
        std::string::npos,
        response.find("Content-Length: " + std::to_string(response.size() - bodyAt) + "\r\n"));
    EXPECT_NE(std::string::npos, response.find("Connection: close\r\n"));
  }
  // HTTP requires a 405 answer to name the allowed methods.
  EXPECT_NE(std::string::npos, ErrorResponse(HttpVerdict::MethodNotAllowed).find("Allow: GET\r\n"));
}

}  // namespace
