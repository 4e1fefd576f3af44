#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The host's log. The event loop hands lines to a bounded buffer and never waits; a writer thread
// of its own writes them out, and may wait as long as the reader makes it (a pipe nobody reads, a
// terminal stopped with Ctrl+S). A line that finds the buffer full is dropped and counted, and so
// are lines whose write failed (the reader went away); once there is room again a line
// "log: N lines dropped" says how many.

// What the loop and the writer thread share; only the functions below touch it.
struct LogBuffer {
  std::mutex mutex;
  std::condition_variable wake;     // the writer: text to write, or the end
  std::condition_variable written;  // the end: the writer has caught up
  std::string text;                 // lines waiting for the writer
  std::uint64_t lines = 0;          // of `text`, the logged lines (notices not counted)
  std::size_t capacity = 0;
  std::uint64_t dropped = 0;     // in the log's whole life
  std::uint64_t notYetTold = 0;  // dropped since the last notice
  bool writing = false;          // the writer holds a batch
  bool ending = false;
  std::function<bool(std::string_view)> write;  // false on a write error
};

struct ServerLog {
  std::shared_ptr<LogBuffer> buffer;
  std::thread writer;
};

// Starts the writer thread; `write` is called on it with batches of whole lines.
void StartLog(ServerLog& log, std::function<bool(std::string_view)> write, std::size_t capacity);

// Adds `line` and a line end, or counts it as dropped when the buffer is full. Never waits.
void LogLine(ServerLog& log, std::string_view line);

// Lines dropped so far.
std::uint64_t DroppedLines(ServerLog& log);

// Adds `lastLine` even when the buffer is full, then waits at most `wait` for the writer to write
// everything. True when it did and the writer ended; false when the writer is still held up, in
// which case it is left to itself (and the process must not wait for standard output at exit).
bool FinishLog(ServerLog& log, std::string_view lastLine, std::chrono::milliseconds wait);
