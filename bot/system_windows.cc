#include "bot/system.h"

// Windows counts sockets against no per-process limit that a program could raise.
std::optional<std::uint64_t> RaiseOpenFilesLimit() { return std::nullopt; }
