// The built program against faults from outside: console reads that fail or would block, an entry
// whose line arrives in pieces, and a client that resets before the host's accept returns.

#include <csignal>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "game/protocol.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/texts.h"

namespace {

// True once /proc shows `pid` blocked in one of the system calls `numbers`.
bool WaitUntilInSyscall(pid_t pid, std::initializer_list<long> numbers) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  return WaitUntil(
      [&] {
        std::ifstream file(path);
        long calling = -1;
        file >> calling;
        return std::find(numbers.begin(), numbers.end(), calling) != numbers.end();
      },
      Clock::now() + DefaultWait);
}

[[noreturn]] void ExecProgram() {
  ::execl(MARROWVEX_BINARY, MARROWVEX_BINARY, static_cast<char*>(nullptr));
  ::_exit(127);
}

// Starts the program on pipes whose read end another program left non-blocking.
void StartWithNonBlockingInput(Child& child) {
  ::signal(SIGPIPE, SIG_IGN);
  int toChild[2];
  int fromChild[2];
  int errorPipe[2];
  ::pipe2(toChild, O_CLOEXEC);
  ::pipe2(fromChild, O_CLOEXEC);
  ::pipe2(errorPipe, O_CLOEXEC);
  child.pid = ::fork();
  if (child.pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::dup2(errorPipe[1], STDERR_FILENO);
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    ExecProgram();
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ::close(errorPipe[1]);
  child.input = toChild[1];
  child.output = fromChild[0];
  child.errors = errorPipe[0];
}

// The session leader on the terminal, as a job-control shell is: it starts the program in a
// process group of its own with SIGTTIN ignored, in the foreground; SIGUSR1 makes it take the
// foreground back, so that the program runs on in the background. It ends with the program's
// status (128 + the signal when the program was killed).
[[noreturn]] void RunJobControl(int errorPipe) {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGTTOU, SIG_IGN);
  const pid_t game = ::fork();
  if (game == 0) {
    ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    ::setpgid(0, 0);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    ::signal(SIGTTIN, SIG_IGN);
    ::dup2(errorPipe, STDERR_FILENO);
    ExecProgram();
  }
  int received = 0;
  ::sigwait(&signals, &received);
  ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  int status = 0;
  ::waitpid(game, &status, 0);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The pid of the one child of `parent`, or -1.
pid_t ChildOf(pid_t parent) {
  pid_t found = -1;
  const std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  WaitUntil(
      [&] {
        std::ifstream file(path);
        return static_cast<bool>(file >> found);
      },
      Clock::now() + DefaultWait);
  return found;
}

}  // namespace

TEST(ProgramFaultsTest, ReadErrorAtABackgroundTerminalEndsTheInput) {
  int errorPipe[2];
  ::pipe2(errorPipe, O_CLOEXEC);
  termios settings{};
  ::cfmakeraw(&settings);
  settings.c_iflag = ICRNL;
  settings.c_oflag = OPOST | ONLCR;
  settings.c_lflag = ICANON | ISIG;
  settings.c_cflag = CS8 | CREAD;
  Child shell;
  shell.onTerminal = true;
  int master = -1;
  shell.pid = ::forkpty(&master, nullptr, &settings, nullptr);
  if (shell.pid == 0) {
    RunJobControl(errorPipe[1]);
  }
  ::close(errorPipe[1]);
  shell.input = shell.output = master;
  shell.errors = errorPipe[0];
  Child game;  // only watched through /proc; killed with the test if still there
  game.pid = ChildOf(shell.pid);
  ASSERT_GT(game.pid, 0);

  const std::uint16_t port = FreePort();
  ASSERT_TRUE(WaitUntilReadingInput(game));
  Type(shell, "1\n");
  ASSERT_TRUE(WaitForOutput(shell, HostPortQuestion));
  ASSERT_TRUE(WaitUntilReadingInput(game));
  // The decision is typed ahead; the terminal holds it while the host waits for a client.
  Type(shell, std::to_string(port) + "\n1\n");
  RawPeer client = ConnectWhenListening(port);
  ASSERT_TRUE(WaitUntilReceiving(game));
  ::kill(shell.pid, SIGUSR1);
  ASSERT_TRUE(
      WaitUntil([&] { return ::tcgetpgrp(master) == shell.pid; }, Clock::now() + DefaultWait));
  SendRaw(client, Greeting);
  EXPECT_TRUE(ReadUntilClosed(client).closed);
  client = RawPeer();

  const Ended ended = WaitForExit(shell);
  game.pid = -1;
  EXPECT_EQ(
      Banner + HostPortQuestion + HostSawClient + HostDecision + "U mad bro? Invalid choice!\n",
      ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ("", ended.errorText);
}

TEST(ProgramFaultsTest, NonBlockingInputIsWaitedFor) {
  Child child;
  StartWithNonBlockingInput(child);
  ASSERT_TRUE(WaitForOutput(child, Banner));
  ASSERT_TRUE(WaitUntilInSyscall(child.pid, {SYS_poll, SYS_ppoll}));
  Type(child, "1\n");
  ASSERT_TRUE(WaitForOutput(child, HostPortQuestion));
  ASSERT_TRUE(WaitUntilInSyscall(child.pid, {SYS_poll, SYS_ppoll}));
  Type(child, "port\n");
  const Ended ended = WaitForExit(child);
  EXPECT_EQ(Banner + HostPortQuestion + "U mad bro? Invalid input!\n", ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ("", ended.errorText);
}

TEST(ProgramFaultsTest, TheRestOfAnEntrysLineIsDroppedWhenItArrivesLater) {
  std::uint16_t busyPort = 0;
  const RawPeer busy = ListenLoopback(busyPort);
  const std::string busyText = std::to_string(busyPort);
  const std::uint16_t freePort = FreePort();
  struct Row {
    std::string first;     // typed at once
    std::string question;  // shown once the first part was taken
    std::string rest;      // typed once the program waits for more
    std::string transcript;
  };
  const Row rows[] = {
      {"1 (ser", HostPortQuestion, "ver)\n" + busyText + "\n",
       Banner + HostPortQuestion + "Can not listen at port " + busyText + "!\n"},
      {"2 (cli", "IP: ", "ent)\n127.0.0.1\n" + std::to_string(freePort) + "\n",
       Banner + ClientQuestions + TryingToConnect("127.0.0.1", freePort) + "Could not connect!\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.first + "|" + row.rest));
    Child child;
    StartProgram(child, false);
    Type(child, row.first);
    ASSERT_TRUE(WaitForOutput(child, row.question));
    ASSERT_TRUE(WaitUntilReadingInput(child));
    Type(child, row.rest);
    EndInput(child);
    const Ended ended = WaitForExit(child);
    EXPECT_EQ(row.transcript, ended.transcript);
    EXPECT_EQ(0, ended.exitCode);
    EXPECT_EQ("", ended.errorText);
  }
}

TEST(ProgramFaultsTest, HostNamesAClientThatResetBeforeTheAcceptReturned) {
  Child host;
  const std::uint16_t port = StartHostOnFreePort(host);
  EndInput(host);
  ASSERT_TRUE(WaitForListening(port));
  ASSERT_TRUE(WaitUntilInSyscall(host.pid, {SYS_accept, SYS_accept4}));
  // Stopped, the host cannot return from its accept before the client has reset.
  ::kill(host.pid, SIGSTOP);
  RawPeer client = ConnectWhenListening(port);
  ResetClose(client);
  ::kill(host.pid, SIGCONT);
  const Ended ended = WaitForExit(host);
  EXPECT_EQ(Banner + HostPortQuestion + HostSawClient +
                "Could not tell client that we're a valid server.\n",
            ended.transcript);
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_EQ("", ended.errorText);
}
