/*
 * Builds the text report on a silent Windows child from Linux's /proc, tells Wine's debug lines
 * from a program's by their shape, and handles the trace and retry files. The report goes from the
 * child to the other Wine processes of the prefix, and within each from its command line to its
 * threads. A /proc file that cannot be opened reads as empty text, so a process that ends midway
 * leaves gaps in the report. The log folder is worked out from the environment at each call, so
 * the trace and the retry log share it only while those variables stay unchanged.
 */
#include "tests/support/wine.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A longer command line says nothing more about where Wine stands.
constexpr std::size_t CommandLineShown = 100;

// Reads to the end of the stream without asking for the size, because /proc files report a size of
// 0.
std::string ReadWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string FirstWord(const fs::path& path) {
  std::ifstream file(path);
  std::string word;
  file >> word;
  return word;
}

// An empty WINEPREFIX counts as unset, which leads to Wine's default folder under HOME.
std::string WinePrefix() {
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
    return prefix;
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.wine";
}

// The NUL-separated entries of /proc/PID/environ or cmdline.
std::vector<std::string> Entries(const std::string& bytes) {
  std::vector<std::string> entries;
  std::istringstream in(bytes);
  for (std::string entry; std::getline(in, entry, '\0');) {
    entries.push_back(entry);
  }
  return entries;
}

// Compares whole entries, so a prefix "/w/a" does not match a process running with "/w/ab".
bool RunsInPrefix(const fs::path& process, const std::string& prefix) {
  for (const std::string& entry : Entries(ReadWhole(process / "environ"))) {
    if (entry == "WINEPREFIX=" + prefix) {
      return true;
    }
  }
  return false;
}

// Wine's own programs: the loader (which Windows processes stay) and the server; not the test,
// its shell or anything else that merely inherited WINEPREFIX.
bool IsWineProcess(const fs::path& process) {
  // With the error code, an unreadable link gives an empty path and so false, not an exception.
  std::error_code error;
  return fs::read_symlink(process / "exe", error).string().find("/wine") != std::string::npos;
}

std::string CommandLine(const fs::path& process) {
  std::string line;
  for (const std::string& word : Entries(ReadWhole(process / "cmdline"))) {
    line += (line.empty() ? "" : " ") + word;
  }
  // For a line of spaces alone the search gives npos, and npos + 1 wraps to 0, so everything is
  // erased and the name below is used.
  line.erase(line.find_last_not_of(' ') + 1);  // Wine pads a Windows process's command line
  if (line.empty()) {                          // an exited process keeps only its name
    line = "[" + FirstWord(process / "comm") + "]";
  }
  return line.size() > CommandLineShown ? line.substr(0, CommandLineShown) + "..." : line;
}

// "tid state wchan syscall" for one thread: state R running, S sleeping, D in uninterruptible
// wait, T stopped, Z exited but not reaped; the system call's number, or "running".
std::string DescribeThread(const fs::path& task) {
  const std::string stat = ReadWhole(task / "stat");
  // The name in parentheses may itself hold spaces or ')', so the last ')' counts: in "12 (a) b) S
  // 1" two characters past it stands "S".
  const std::size_t afterName = stat.rfind(')');
  const std::string state = afterName == std::string::npos ? "?" : stat.substr(afterName + 2, 1);
  std::string wchan = ReadWhole(task / "wchan");
  if (wchan.empty() || wchan == "0") {
    wchan = "-";
  }
  return task.filename().string() + " " + state + " " + wchan + " " + FirstWord(task / "syscall");
}

std::string DescribeProcess(const fs::path& process, const std::string& role) {
  std::string line = "  " + process.filename().string() + role + " " + CommandLine(process) +
                     "\n    threads (tid state wchan syscall):";
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator(process / "task", error)) {
    line += " [" + DescribeThread(task.path()) + "]";
  }
  return line + "\n";
}

std::string WineLogDirectory() {
  for (const char* variable : {"MARROWVEX_WINE_LOG_DIR", "TMPDIR"}) {
    if (const char* directory = std::getenv(variable); directory != nullptr && *directory != '\0') {
      return directory;
    }
  }
  return "/tmp";
}

bool IsProcessDirectory(const fs::directory_entry& entry) {
  // "4312" passes, "self" does not; the empty name needs its own test because the search finds
  // nothing wrong with it.
  const std::string name = entry.path().filename().string();
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool IsWineTraceLine(std::string_view line) {
  for (const std::string_view kind : {":trace:", ":warn:", ":err:", ":fixme:"}) {
    // In "1.5:0020:0024:trace:seh:x" the text before ":trace:" is only digits, dots and colons, so
    // it passes; a program's words before it fail, as does a line that begins with the kind.
    const std::size_t at = line.find(kind);
    if (at != std::string_view::npos && at > 0 &&
        line.substr(0, at).find_first_not_of("0123456789abcdef.:") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool IsWineDllLoad(std::string_view line) {
  return IsWineTraceLine(line) && line.find(":trace:loaddll:") != std::string_view::npos;
}

int CreateWineLog(std::string& path) {
  std::string name = WineLogDirectory() + "/wine-trace-XXXXXX";
  // Replaces the X's inside `name` itself; the caller owns the descriptor, which O_CLOEXEC closes
  // in any program started by exec.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  path = fd >= 0 ? name : "";
  return fd;
}

std::string DescribeWineProcesses(pid_t child) {
  const std::string prefix = WinePrefix();
  const fs::path childDirectory = fs::path("/proc") / std::to_string(child);
  std::error_code error;
  // A child that exited but is not reaped yet has no environment left to match.
  std::string text = fs::exists(childDirectory, error)
                         ? DescribeProcess(childDirectory, " (the child)")
                         : "  the child is gone\n";
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    // The child is already described above without the Wine and prefix tests, so it is skipped
    // here to appear once.
    if (!IsProcessDirectory(entry) || entry.path() == childDirectory ||
        !IsWineProcess(entry.path()) || !RunsInPrefix(entry.path(), prefix)) {
      continue;
    }
    const bool server = FirstWord(entry.path() / "comm") == "wineserver";
    text += DescribeProcess(entry.path(), server ? " (wineserver)" : "");
  }
  return "processes of the Wine prefix " + prefix + ":\n" + text;
}

std::string LogWineStartRetry(const std::string& line) {
  const std::string path = WineLogDirectory() + "/wine-start-retries.log";
  // The temporary stream closes at the end of this statement, so the line is written out before
  // the name is returned.
  std::ofstream(path, std::ios::app) << line << "\n";
  return path;
}

std::string TailOfFile(const std::string& path, int lines) {
  std::ifstream file(path);
  std::deque<std::string> last;
  for (std::string line; std::getline(file, line);) {
    last.push_back(line);
    // Keeps a sliding window: with `lines` 2, a file of a, b, c ends with b, c.
    if (last.size() > static_cast<std::size_t>(lines)) {
      last.pop_front();
    }
  }
  std::string text;
  for (const std::string& line : last) {
    text += "    " + line + "\n";
  }
  return text;
}
