// The metrics over HTTP, on the same event loop as the games: a scrape is read, answered with the
// text rendered at that moment and closed, and never holds up the loop. At most MaxScrapers are
// served at once, each for at most ScrapeSeconds; a scraper beyond them is closed at once.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <asio.hpp>

#include "serve/engine.h"
#include "serve/metrics.h"

namespace serving {

// A scraper's request is read this much at a time.
constexpr std::size_t ScrapeChunk = 512;

struct Scraper {
  Scraper(asio::io_context& io, tcp::socket connected)
      : socket(std::move(connected)), deadline(io) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  std::array<char, ScrapeChunk> chunk{};
  std::string request;
  std::string response;
};

namespace {

void Forget(Server& server, const std::shared_ptr<Scraper>& scraper) {
  asio::error_code ignored;
  scraper->socket.close(ignored);
  scraper->deadline.cancel();
  auto& all = server.scrapers;
  all.erase(std::remove(all.begin(), all.end(), scraper), all.end());
}

void Answer(Server& server, const std::shared_ptr<Scraper>& scraper, HttpVerdict verdict) {
  scraper->response = verdict == HttpVerdict::Metrics
                          ? MetricsResponse(RenderMetrics(MetricsNow(server)))
                          : ErrorResponse(verdict);
  asio::async_write(scraper->socket, asio::buffer(scraper->response),
                    [&server, scraper](const asio::error_code& /*error*/, std::size_t /*sent*/) {
                      // Our side is done either way; the scraper reads to the close.
                      Forget(server, scraper);
                    });
}

void ReadRequest(Server& server, const std::shared_ptr<Scraper>& scraper) {
  scraper->socket.async_read_some(
      asio::buffer(scraper->chunk),
      [&server, scraper](const asio::error_code& error, std::size_t size) {
        if (error) {
          Forget(server, scraper);
          return;
        }
        scraper->request.append(scraper->chunk.data(), size);
        const HttpVerdict verdict = ReadHttpRequest(scraper->request);
        if (verdict == HttpVerdict::Incomplete) {
          ReadRequest(server, scraper);
          return;
        }
        Answer(server, scraper, verdict);
      });
}

void TakeScraper(Server& server, tcp::socket socket) {
  if (server.scrapers.size() >= MaxScrapers) {
    return;  // closed as `socket` goes
  }
  const auto scraper = std::make_shared<Scraper>(server.io, std::move(socket));
  server.scrapers.push_back(scraper);
  scraper->deadline.expires_after(std::chrono::seconds(ScrapeSeconds));
  scraper->deadline.async_wait([&server, scraper](const asio::error_code& error) {
    if (!error) {
      Forget(server, scraper);
    }
  });
  ReadRequest(server, scraper);
}

}  // namespace

bool OpenMetrics(Server& server, std::ostream& err) {
  const std::optional<Endpoint>& where = server.settings.network.metrics;
  if (!where) {
    return true;
  }
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4(where->address), where->port);
  auto& acceptor = server.metricsAcceptor;
  acceptor.open(tcp::v4(), error);
  if (!error) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    err << server.settings.program << ": can not serve metrics on " << Ipv4Text(where->address)
        << ":" << where->port << ": " << error.message() << '\n';
    return false;
  }
  return true;
}

void AcceptScrapers(Server& server) {
  server.metricsAcceptor.async_accept([&server](const asio::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !server.metricsAcceptor.is_open()) {
      return;
    }
    if (!error) {
      TakeScraper(server, std::move(socket));
      AcceptScrapers(server);
      return;
    }
    // Out of descriptors, say: a retry at once would fail the same way.
    const auto rest = std::make_shared<asio::steady_timer>(server.io, AcceptRest);
    rest->async_wait([&server, rest](const asio::error_code& /*error*/) {
      if (server.metricsAcceptor.is_open()) {
        AcceptScrapers(server);
      }
    });
  });
}

void StopMetrics(Server& server) {
  asio::error_code ignored;
  server.metricsAcceptor.close(ignored);
  while (!server.scrapers.empty()) {
    const std::shared_ptr<Scraper> scraper = server.scrapers.back();
    Forget(server, scraper);
  }
}

}  // namespace serving
