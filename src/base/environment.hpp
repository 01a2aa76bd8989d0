// What the process learns from the system it runs on: its environment and
// the machine's name, as UTF-8 on every system (on Windows read through the
// wide calls, so text outside the ANSI code page survives). Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The value of the environment variable `name`; empty when it is not set.
std::string GetEnv(std::string_view name);

// The machine's host name (on Windows its DNS host name); empty when the
// system gives none.
std::string HostName();

}  // namespace corvane
