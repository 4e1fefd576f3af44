// The test support's handling of a Windows child: Wine's trace sorted out of its stderr, a start
// that Wine failed made again, and the report on a child that showed nothing at all. A shell
// script stands in for Wine and the exe, so these run without Wine.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/wine.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t CountLines(const fs::path& path) {
  const std::string text = ReadFile(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A folder for the traces and the retry log, named to the support by MARROWVEX_WINE_LOG_DIR, and
// the script that plays Wine and the exe: `body` runs after a line for each start goes to
// script.runs.
struct FakeWine {
  fs::path folder;
  fs::path script;
  FakeWine(const FakeWine&) = delete;
  FakeWine& operator=(const FakeWine&) = delete;
  explicit FakeWine(const std::string& body) {
    std::string name = (fs::temp_directory_path() / "wine-trace-test-XXXXXX").string();
    folder = ::mkdtemp(name.data());
    script = folder / "fake.exe";
    std::ofstream(script) << "echo start >> \"$0.runs\"\n" << body << "\n";
    ::setenv("MARROWVEX_WINE_LOG_DIR", folder.c_str(), 1);
  }
  ~FakeWine() {
    ::unsetenv("MARROWVEX_WINE_LOG_DIR");
    fs::remove_all(folder);
  }
  std::size_t Starts() const { return CountLines(script.string() + ".runs"); }
  std::size_t Retries() const { return CountLines(folder / "wine-start-retries.log"); }
  std::size_t KeptTraces() const {
    std::size_t kept = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      kept += entry.path().filename().string().rfind("wine-trace-", 0) == 0 ? 1U : 0U;
    }
    return kept;
  }
};

// Lines as Wine writes them: a DLL loaded (its own start is over), and an exception.
const std::string DllLoaded = "printf '0024:trace:loaddll:build_module Loaded L\"x.dll\"\\n' >&2";
const std::string Exception = "printf '1.5:0020:0024:trace:seh:dispatch_exception\\n' >&2";

TEST(WineTraceTest, TellsWinesTraceLinesFromTheProgramsOwn) {
  struct Row {
    const char* line;
    bool wine;
    bool dllLoad;
  };
  const Row rows[] = {
      {"0024:trace:loaddll:build_module Loaded L\"C:\\\\x.dll\"", true, true},
      {"0020:0024:err:seh:dispatch_exception unhandled", true, false},
      {"1234.567:0020:0024:warn:process:x", true, false},
      {"00e4:fixme:console:x", true, false},
      {"Usage: marrowvex-bot host PORT [options]", false, false},
      {"marrowvex-bot: unknown option --x (err:seh:)", false, false},
      {"could not connect :trace:loaddll:", false, false},
      {"trace:process:no thread id", false, false},
      {"", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.wine, IsWineTraceLine(row.line));
    EXPECT_EQ(row.dllLoad, IsWineDllLoad(row.line));
  }
}

// Catches Wine's trace reaching the stderr that the program suites expect empty, a program's
// line (or its unterminated rest) lost to the trace file, and a CR LF left in.
TEST(WineTraceTest, SortsWinesTraceOutOfStderr) {
  FakeWine wine(DllLoaded + "; printf 'Usage: x\\r\\n' >&2; " + Exception +
                "; printf 'rest' >&2; exit 2");
  std::string tracePath;
  {
    Child child;
    StartAsWindowsChild(child, "/bin/sh", {wine.script.string()});
    tracePath = child.wineLogPath;
    const Ended ended = WaitForExit(child, Millis(10000));
    EXPECT_EQ(2, ended.exitCode);
    EXPECT_EQ("Usage: x\nrest", ended.errorText);
    EXPECT_EQ(
        "0024:trace:loaddll:build_module Loaded L\"x.dll\"\n"
        "1.5:0020:0024:trace:seh:dispatch_exception\n",
        ReadFile(tracePath));
  }
  EXPECT_FALSE(fs::exists(tracePath));  // it showed something: nothing to keep
}

// A start is made again only when the child showed nothing at all and Wine loaded none of its
// DLLs; the retry is logged, the failed start's trace kept, and the number of starts bounded.
TEST(WineTraceTest, StartsAgainOnlyWhatWinesOwnStartFailed) {
  struct Row {
    const char* name;
    std::string body;
    std::string transcript;
    std::size_t starts;
    std::size_t keptTraces;
    const char* reported;  // what the wait for its exit reports on a child that showed nothing
  };
  const std::string firstFails = "[ \"$(wc -l < \"$0.runs\")\" -gt 1 ] || exit 1; ";
  const Row rows[] = {
      {"Wine fails the first start", firstFails + DllLoaded + "; echo banner", "banner\n", 2, 1,
       nullptr},
      {"Wine fails every start", Exception + "; exit 1", "", 3, 3, "exited with code 1"},
      {"the exe showed output, then ended with 1", "echo banner; exit 1", "banner\n", 1, 0,
       nullptr},
      {"the exe wrote only to stderr", "echo oops >&2; exit 1", "", 1, 0, nullptr},
      {"the exe ran, then ended silently", DllLoaded + "; exit 1", "", 1, 1, "exited with code 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWine wine(row.body);
    testing::internal::CaptureStdout();
    std::string transcript;
    {
      Child child;
      StartAsWindowsChild(child, "/bin/sh", {wine.script.string()});
      transcript = WaitForExit(child, Millis(10000)).transcript;
    }
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(row.transcript, transcript);
    EXPECT_EQ(row.starts, wine.Starts());
    const std::size_t retries = row.starts - 1;
    EXPECT_EQ(retries, wine.Retries());
    EXPECT_EQ(row.keptTraces, wine.KeptTraces());
    if (retries > 0) {
      EXPECT_NE(std::string::npos, shown.find("Wine's own start failed (attempt 1 of 3)")) << shown;
    }
    if (row.reported != nullptr) {
      EXPECT_NE(std::string::npos, shown.find("showed no output at all")) << shown;
      EXPECT_NE(std::string::npos, shown.find(row.reported)) << shown;
    } else {
      EXPECT_EQ(std::string::npos, shown.find("showed no output at all")) << shown;
    }
  }
}

}  // namespace
