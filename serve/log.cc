#include "serve/log.h"

#include <utility>

namespace {

// How long the writer gathers lines after the first one before it writes: a burst of lines then
// costs the loop one wake of the writer, not one a line. Half a full buffer ends the wait early.
constexpr std::chrono::milliseconds Gather{5};

bool HalfFull(const LogBuffer& log) { return log.text.size() >= log.capacity / 2; }

void WriteBatches(const std::shared_ptr<LogBuffer>& buffer) {
  LogBuffer& log = *buffer;
  std::unique_lock<std::mutex> lock(log.mutex);
  for (;;) {
    log.wake.wait(lock, [&log] { return !log.text.empty() || log.ending; });
    log.wake.wait_for(lock, Gather, [&log] { return log.ending || HalfFull(log); });
    if (log.text.empty()) {
      return;
    }
    std::string batch;
    batch.swap(log.text);
    const std::uint64_t lines = std::exchange(log.lines, 0);
    log.writing = true;
    lock.unlock();
    const bool wrote = log.write(batch);
    lock.lock();
    log.writing = false;
    if (!wrote) {
      log.dropped += lines;
      log.notYetTold += lines;
    }
    if (log.text.empty()) {
      log.written.notify_all();
    }
  }
}

// The notice of dropped lines goes first, when it fits with the line that follows it.
void AppendLocked(LogBuffer& log, std::string_view line, bool evenWhenFull) {
  const std::string notice = log.notYetTold == 0
                                 ? std::string()
                                 : "log: " + std::to_string(log.notYetTold) + " lines dropped\n";
  const std::size_t needed = notice.size() + line.size() + 1;
  if (!evenWhenFull && log.text.size() + needed > log.capacity) {
    ++log.dropped;
    ++log.notYetTold;
    return;
  }
  const bool wasEmpty = log.text.empty();
  const bool wasBelowHalf = !HalfFull(log);
  log.text += notice;
  log.notYetTold = 0;
  log.text.append(line);
  log.text.push_back('\n');
  ++log.lines;
  // The writer waits for a first line, then for its gathering to end: only those wake it.
  if (wasEmpty || (wasBelowHalf && HalfFull(log))) {
    log.wake.notify_one();
  }
}

}  // namespace

void StartLog(ServerLog& log, std::function<bool(std::string_view)> write, std::size_t capacity) {
  log.buffer = std::make_shared<LogBuffer>();
  log.buffer->write = std::move(write);
  log.buffer->capacity = capacity;
  // The thread keeps the buffer alive: it may outlive the log when its write never returns.
  log.writer = std::thread(WriteBatches, log.buffer);
}

void LogLine(ServerLog& log, std::string_view line) {
  const std::lock_guard<std::mutex> lock(log.buffer->mutex);
  AppendLocked(*log.buffer, line, false);
}

std::uint64_t DroppedLines(ServerLog& log) {
  const std::lock_guard<std::mutex> lock(log.buffer->mutex);
  return log.buffer->dropped;
}

bool FinishLog(ServerLog& log, std::string_view lastLine, std::chrono::milliseconds wait) {
  LogBuffer& buffer = *log.buffer;
  std::unique_lock<std::mutex> lock(buffer.mutex);
  AppendLocked(buffer, lastLine, true);
  buffer.ending = true;
  buffer.wake.notify_one();
  const bool caughtUp = buffer.written.wait_for(
      lock, wait, [&buffer] { return buffer.text.empty() && !buffer.writing; });
  lock.unlock();
  if (caughtUp) {
    log.writer.join();
  } else {
    log.writer.detach();
  }
  return caughtUp;
}
