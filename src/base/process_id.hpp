// The running process's id, and whether another process is still there.
// Safe from any thread.
#pragma once

#include <cstdint>

namespace corvane {

std::int64_t CurrentProcessID();

// True when a process with `pid` exists (whoever owns it); false for ids
// that cannot be a process's (0 or less, or past what the system uses).
bool ProcessAlive(std::int64_t pid);

}  // namespace corvane
