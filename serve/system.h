#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the servers need from the system; each system has its own implementation file.

// Raises this process's limit on open files (sockets included) as far as the system allows and
// returns the limit now in force; empty when the system sets no such limit per process.
std::optional<std::uint64_t> RaiseOpenFilesLimit();

// The signals that stop a host: Ctrl+C, a request to terminate, and where the system has it, the
// terminal being closed.
std::vector<int> StopSignals();

// Writes all of `bytes` to standard output, waiting as long as that takes. False on a write error
// (the reader went away). Called by one thread only; it uses no buffer of the C library, so that
// a write left waiting at exit holds up nothing.
bool WriteStandardOutput(std::string_view bytes);

// The program's file as it was started, for a restart in place to start it anew: `argv0` itself
// when it names a folder, otherwise the first executable file of that name in PATH's folders
// (taken now: a later upgrade puts the new version at the same path). Empty when none is found.
std::string ProgramFile(std::string_view argv0);

// The system's words for why the last socket call failed.
std::string LastSystemError();
