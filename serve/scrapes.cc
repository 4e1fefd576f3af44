// The metrics over HTTP, on the same loop as the games: a scrape is read, answered with the text
// rendered at that moment and closed, and never holds up the loop. At most MaxScrapers are served
// at once, each for at most ScrapeSeconds; a scraper beyond them is closed at once.

#include <string>

#include "serve/engine.h"
#include "serve/metrics.h"

namespace serving {

namespace {

void Forget(Engine& engine, ConnectionId id) {
  engine.io.Close(id);
  engine.scrapes.erase(id);
}

Scrape* FindScrape(Engine& engine, ConnectionId id) {
  const auto found = engine.scrapes.find(id);
  return found == engine.scrapes.end() ? nullptr : found->second.get();
}

}  // namespace

void TakeScraper(Engine& engine, ConnectionId id) {
  if (engine.scrapes.size() >= MaxScrapers || engine.done) {
    engine.io.Close(id);
    return;
  }
  auto scrape = std::make_unique<Scrape>();
  scrape->due = engine.now + std::chrono::seconds(ScrapeSeconds);
  engine.scrapes.emplace(id, std::move(scrape));
  engine.io.WantRead(id);
}

bool ScrapeReceived(Engine& engine, ConnectionId id, std::string_view bytes) {
  Scrape* const scrape = FindScrape(engine, id);
  if (scrape == nullptr) {
    return false;
  }
  if (scrape->answering) {
    return true;
  }
  scrape->request.append(bytes);
  const HttpVerdict verdict = ReadHttpRequest(scrape->request);
  if (verdict == HttpVerdict::Incomplete) {
    engine.io.WantRead(id);
    return true;
  }
  scrape->answering = true;
  scrape->response = verdict == HttpVerdict::Metrics
                         ? MetricsResponse(RenderMetrics(MetricsNow(engine)))
                         : ErrorResponse(verdict);
  if (engine.io.Send(id, scrape->response) != SendResult::Pending) {
    Forget(engine, id);  // our side is done either way; the scraper reads to the close
  }
  return true;
}

bool ScrapeEnded(Engine& engine, ConnectionId id) {
  if (FindScrape(engine, id) == nullptr) {
    return false;
  }
  Forget(engine, id);
  return true;
}

bool ScrapeWritten(Engine& engine, ConnectionId id) { return ScrapeEnded(engine, id); }

void ExpireScrapes(Engine& engine) {
  for (auto scrape = engine.scrapes.begin(); scrape != engine.scrapes.end();) {
    if (scrape->second->due <= engine.now) {
      engine.io.Close(scrape->first);
      scrape = engine.scrapes.erase(scrape);
    } else {
      ++scrape;
    }
  }
}

std::optional<Clock::time_point> NextScrapeDeadline(const Engine& engine) {
  std::optional<Clock::time_point> next;
  for (const auto& [id, scrape] : engine.scrapes) {
    if (!next || scrape->due < *next) {
      next = scrape->due;
    }
  }
  return next;
}

void CloseScrapes(Engine& engine) {
  for (const auto& [id, scrape] : engine.scrapes) {
    engine.io.Close(id);
  }
  engine.scrapes.clear();
}

}  // namespace serving
