/*
 * Asks the operating system through POSIX calls for what the servers need, keeping no state of its
 * own between calls.
 */
#include "serve/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::uint64_t> RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::nullopt;
  }
  // Only the soft limit moves, up to the hard one, which needs no privilege. If the call fails,
  // `limit` keeps the old value and that is returned.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::vector<int> StopSignals() { return {SIGINT, SIGTERM, SIGHUP}; }

bool WriteStandardOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // Zero counts as a failure too: the loop would otherwise retry the same bytes without end.
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string ProgramFile(std::string_view argv0) {
  if (argv0.empty() || argv0.find('/') != std::string_view::npos) {
    return std::string(argv0);
  }
  const char* const path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "/usr/local/bin:/usr/bin:/bin" : path;
  // One turn per PATH entry: "/a::/b" tries /a, then the working folder, then /b.
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry is the working folder, as the shell reads it.
    std::string file =
        (folder.empty() ? std::string(".") : std::string(folder)) + "/" + std::string(argv0);
    struct stat found {};
    // The regular-file test matters because a folder of that name can pass the X_OK check as well.
    if (::stat(file.c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    folders.remove_prefix(colon + 1);
  }
}

// Must be called before anything else that may set errno.
std::string LastSystemError() { return std::generic_category().message(errno); }
