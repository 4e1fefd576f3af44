#pragma once

#include <cstdint>
#include <optional>

// What the bot's host needs from the system; each system has its own implementation file.

// Raises this process's limit on open files (sockets included) as far as the system allows and
// returns the limit now in force; empty when the system sets no such limit per process.
std::optional<std::uint64_t> RaiseOpenFilesLimit();
