#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// What the test support needs to see into Wine when a Windows child misbehaves: Wine's own trace
// of the child, kept apart from the child's standard error, and a picture of the child and the
// Wine processes of its prefix at the moment it was found silent.

// The WINEDEBUG a Windows child runs with: every channel's errors, process calls, exceptions and
// DLL loads (how far the start got), each line stamped with its time and process; nothing else
// (Debian's wine script then stays quiet too).
inline constexpr const char* WineTraceChannels =
    "-all,err+all,+timestamp,+pid,+process,+seh,+loaddll";

// True for a line (without its line end) that Wine's debug output wrote, such as
// "1234.567:0020:0024:trace:process:NtCreateUserProcess ...", not the program.
bool IsWineTraceLine(std::string_view line);

// True for a trace line of a DLL loaded into the process: Wine's own start is over, and the
// exe's code runs next.
bool IsWineDllLoad(std::string_view line);

// Creates the file that keeps a child's Wine trace, in MARROWVEX_WINE_LOG_DIR (else $TMPDIR, else
// /tmp); returns its descriptor (-1 on failure) and its name in `path`.
int CreateWineLog(std::string& path);

// The child's threads (state, kernel wait, system call), then every process of the child's Wine
// prefix (the wineserver and Wine's services among them) with the same, as lines of text. Read
// from /proc, so it must be taken before the child is reaped.
std::string DescribeWineProcesses(pid_t child);

// Appends `line` and a line end to wine-start-retries.log in the folder of CreateWineLog, so that
// a run that passed still shows which children Wine failed to start; returns that file's name.
std::string LogWineStartRetry(const std::string& line);

// The last `lines` lines of the file at `path`.
std::string TailOfFile(const std::string& path, int lines);
