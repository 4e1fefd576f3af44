// The metrics text as Prometheus' own checker reads it: format and naming conventions.

#include "serve/metrics.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(MetricsPromtoolTest, PromtoolFindsNothingToSay) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  ServerMetrics metrics;
  CountGameBegun(metrics, GameKind::Bot);
  CountEnding(metrics, GameEnd::ConnectionFailed);
  Observe(metrics.pickWait, 1.5);
  const std::string base = testing::TempDir() + "metrics-" + std::to_string(::getpid());
  std::ofstream(base + ".txt") << RenderMetrics(metrics);

  // Bounded by `timeout`, in case promtool waits for something it should not.
  const std::string command =
      "timeout 60 promtool check metrics <" + base + ".txt >" + base + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream outFile(base + ".out");
  const std::string out{std::istreambuf_iterator<char>(outFile), {}};
  std::remove((base + ".txt").c_str());
  std::remove((base + ".out").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  EXPECT_EQ("", out) << "promtool's lint findings";
}

}  // namespace
