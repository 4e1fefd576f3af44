// A scraper that stays up, as Prometheus does: it fetches http://127.0.0.1:PORT/metrics every
// --interval-ms (1000 by default) and prints a line per scrape, "STATUS SECONDS" (the HTTP status
// and how long the scrape took from the connect to the server's close) or "failed", until SIGINT
// or SIGTERM, or --count scrapes when it is given. A scrape gives up after 5 s. One process for
// the whole run, so that a scrape costs the machine what a scrape costs, not what starting a
// program costs. --help lists the options.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bench/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ScrapeLimitSeconds = 5;
constexpr long DefaultIntervalMs = 1000;
constexpr int HttpStatusAt = 9;  // "HTTP/1.1 200 OK": the status after the version and a blank

volatile std::sig_atomic_t stopping = 0;

void Stop(int /*signal*/) { stopping = 1; }

// The HTTP status of one scrape of `port`, or -1 when it failed.
int ScrapeOnce(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const timeval limit{ScrapeLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        response.append(chunk, static_cast<std::size_t>(got));
      }
      if (got < 0) {
        response.clear();  // timed out or reset: no whole answer
      }
    }
  }
  ::close(fd);
  if (response.size() < HttpStatusAt + 3 || response.compare(0, 5, "HTTP/") != 0) {
    return -1;
  }
  return std::atoi(response.substr(HttpStatusAt, 3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long intervalMs = DefaultIntervalMs;
  long count = 0;
  ReadOptions(
      argc, argv, "marrowvex_scraper --port P [--interval-ms MS] [--count N]",
      {{"--port", "P", "the metrics' port on 127.0.0.1 (required)",
        [&](std::string_view text) { port = static_cast<int>(Number("--port", text, 1, 65535)); }},
       {"--interval-ms", "MS", "time from one scrape's start to the next's (1000)",
        [&](std::string_view text) {
          intervalMs = static_cast<long>(Number("--interval-ms", text, 1, 3600000));
        }},
       {"--count", "N", "stop after this many scrapes (never)",
        [&](std::string_view text) {
          count = static_cast<long>(Number("--count", text, 1, 1000000));
        }}},
      [&] {
        if (port == 0) {
          throw UsageError("--port is required");
        }
      });
  struct sigaction action {};
  action.sa_handler = Stop;  // no SA_RESTART: a sleep or receive ends at once
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const auto interval = std::chrono::milliseconds(intervalMs);
  Clock::time_point next = Clock::now();
  while (stopping == 0) {
    const Clock::time_point start = Clock::now();
    const int status = ScrapeOnce(port);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (stopping != 0) {
      break;  // cut short by the stop, not by the server
    }
    if (status < 0) {
      std::printf("failed\n");
    } else {
      std::printf("%d %.6f\n", status, took.count());
    }
    std::fflush(stdout);
    if (count > 0 && --count == 0) {
      break;
    }
    next += interval;
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
    if (rest.count() > 0) {
      constexpr long NanosPerSecond = 1000000000;
      const timespec wait{static_cast<time_t>(rest.count() / NanosPerSecond),
                          static_cast<long>(rest.count() % NanosPerSecond)};
      ::nanosleep(&wait, nullptr);  // a stop ends it early
    }
  }
  return 0;
}
