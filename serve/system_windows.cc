#include "serve/system.h"

#include <csignal>
#include <system_error>

#include <winsock2.h>

#include <windows.h>

// Windows counts sockets against no per-process limit that a program could raise.
std::optional<std::uint64_t> RaiseOpenFilesLimit() { return std::nullopt; }

// A closed console window ends the process through the system, not through a signal.
std::vector<int> StopSignals() { return {SIGINT, SIGTERM}; }

bool WriteStandardOutput(std::string_view bytes) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(output, bytes.data(), size, &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// No restart in place here: the file is never started anew.
std::string ProgramFile(std::string_view argv0) { return std::string(argv0); }

std::string LastSystemError() { return std::system_category().message(::WSAGetLastError()); }
