// marrowvex-server's entry as a real process: what goes to which stream, and the exit status,
// for help, version and a command line it refuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

TEST(ServerMainTest, HelpVersionAndUsageErrors) {
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // the start of standard output, which a usage error leaves empty
    std::string err;  // all of standard error
  };
  const std::string tryHelp = "Try 'marrowvex-server --help'.\n";
  const Row rows[] = {
      {{"--help"}, 0, "Usage: marrowvex-server [OPTION...] PORT...\n", ""},
      {{"0", "--bogus", "--help"}, 0, "Usage: marrowvex-server", ""},
      {{"--version"}, 0, "marrowvex-server 0.9\n", ""},
      {{}, 2, "", "marrowvex-server: missing PORT: give at least one room\n" + tryHelp},
      {{"5000", "5000"}, 2, "", "marrowvex-server: port 5000 is given twice\n" + tryHelp},
      {{"5099-5000"},
       2,
       "",
       "marrowvex-server: the range '5099-5000' ends below where it starts\n" + tryHelp},
      {{"5000", "--partner-wait"},
       2,
       "",
       "marrowvex-server: --partner-wait needs a value\n" + tryHelp},
      {{"5000", "--verbose=1"}, 2, "", "marrowvex-server: --verbose takes no value\n" + tryHelp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.arguments));
    Child server;
    StartProgramAt(server, MARROWVEX_SERVER_BINARY, row.arguments, false);
    const Ended ended = WaitForExit(server);
    EXPECT_EQ(row.status, ended.exitCode);
    EXPECT_EQ(0U, ended.transcript.find(row.out)) << ended.transcript;
    if (row.status == 2) {
      EXPECT_EQ("", ended.transcript);
    }
    EXPECT_EQ(row.err, ended.errorText);
  }
}

}  // namespace
