// The test support's handling of a Windows child: Wine's trace sorted out of its stderr, and the
// report on a child that showed nothing at all. A shell stands in for Wine, so these run without
// it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/wine.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(WineTraceTest, TellsWinesTraceLinesFromTheProgramsOwn) {
  struct Row {
    const char* line;
    bool wine;
  };
  const Row rows[] = {
      {"0024:trace:process:NtCreateUserProcess L\"C:\\\\x.exe\"", true},
      {"0020:0024:err:seh:dispatch_exception unhandled", true},
      {"1234.567:0020:0024:warn:process:x", true},
      {"00e4:fixme:console:x", true},
      {"Usage: marrowvex-bot host PORT [options]", false},
      {"marrowvex-bot: unknown option --x (err:seh:)", false},
      {"trace:process:no thread id", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.wine, IsWineTraceLine(row.line));
  }
}

// Catches Wine's trace reaching the stderr that the program suites expect empty, a program's
// line (or its unterminated rest) lost to the trace file, a CR LF left in, and a report or a kept
// file for a child that did write something.
TEST(WineTraceTest, SortsStderrAndReportsOnlyAChildThatShowedNothing) {
  struct Row {
    const char* name;
    const char* script;
    std::string errors;
    std::string trace;
    const char* reportHas;  // nullptr: no report, and the trace file goes with the child
  };
  const Row rows[] = {
      {"usage message among trace lines",
       "printf '0024:trace:process:a\\nUsage: x\\r\\n' >&2; printf "
       "'1.5:0020:0024:err:seh:b\\nrest' "
       ">&2; exit 2",
       "Usage: x\nrest", "0024:trace:process:a\n1.5:0020:0024:err:seh:b\n", nullptr},
      {"output on stdout only", "printf 'banner\\n'; printf '0024:trace:process:a\\n' >&2", "",
       "0024:trace:process:a\n", nullptr},
      {"nothing at all, then exit 1", "printf '0024:trace:process:a\\n' >&2; exit 1", "",
       "0024:trace:process:a\n", "it exited with code 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string tracePath;
    std::string report;
    {
      Child child;
      StartAsWindowsChild(child, "/bin/sh", {"-c", row.script});
      tracePath = child.wineLogPath;
      ASSERT_FALSE(tracePath.empty());
      testing::internal::CaptureStdout();
      const Ended ended = WaitForExit(child, Millis(10000));
      report = testing::internal::GetCapturedStdout();
      EXPECT_EQ(row.errors, ended.errorText);
      EXPECT_TRUE(ReadFile(tracePath).rfind(row.trace, 0) == 0) << ReadFile(tracePath);
    }
    if (row.reportHas == nullptr) {
      EXPECT_EQ("", report);
      EXPECT_FALSE(std::filesystem::exists(tracePath));
    } else {
      EXPECT_NE(std::string::npos, report.find("showed no output at all")) << report;
      EXPECT_NE(std::string::npos, report.find(row.reportHas)) << report;
      EXPECT_NE(std::string::npos, report.find(tracePath)) << report;
      EXPECT_TRUE(std::filesystem::exists(tracePath));
      std::filesystem::remove(tracePath);
    }
  }
}

}  // namespace
