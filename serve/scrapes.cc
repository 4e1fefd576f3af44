// The metrics over HTTP, on the same loop as the games: a scrape is read, answered with the text
// rendered at that moment and closed, and never holds up the loop. Its limits are in metrics.h.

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

// The scrape that has waited longest for its request, with nothing to read: it gives way to a
// newcomer. False when every scrape is answering or has bytes waiting.
bool MakeRoomForScraper(Engine& engine) {
  auto oldest = engine.scrapes.end();
  for (auto scrape = engine.scrapes.begin(); scrape != engine.scrapes.end(); ++scrape) {
    if (!scrape->second->answering &&
        (oldest == engine.scrapes.end() || scrape->second->accepted < oldest->second->accepted) &&
        !engine.io.BytesWaiting(scrape->first)) {
      oldest = scrape;
    }
  }
  if (oldest == engine.scrapes.end()) {
    return false;
  }
  Forget(engine, oldest->first);
  return true;
}

}  // namespace

void TakeScraper(Engine& engine, ConnectionId id) {
  if (engine.done || (engine.scrapes.size() >= MaxScrapers && !MakeRoomForScraper(engine))) {
    engine.io.Close(id);
    return;
  }
  auto scrape = std::make_unique<Scrape>();
  scrape->accepted = engine.now;
  scrape->due = engine.now + std::chrono::seconds(ScrapeRequestSeconds);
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
  scrape->due = scrape->accepted + std::chrono::seconds(ScrapeSeconds);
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
