// The settings fixed when the executable is built. They live in one small
// translation unit of their own, so a copy of the executable built with
// other settings recompiles only that unit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The version text ("v0.1.2"): printed by "version", logged at start, sent in
// the hello and compared by the updater.
std::string_view Version();

// Base64 of the release signing public key; empty turns self-update off.
std::string_view ReleasePublicKey();

// Where releases are published, unless the configuration names another place.
std::string_view ReleaseBaseURL();

// The version and the release key also stand in the executable's bytes, each
// behind its prefix and ended by a NUL byte, so that the release tool can
// read what a file was built with without running it (a Windows file on a
// Linux machine). Only version.cpp spells them out in full.
inline constexpr std::string_view kVersionStamp = "corvane-agent build version=";
inline constexpr std::string_view kReleaseKeyStamp = "corvane-agent build release-key=";

// The value behind `stamp` in an executable's bytes; empty when the stamp
// stands there bare (a build without optimisation keeps the header's
// constant too), nullopt when it is not there at all.
std::optional<std::string> ReadStamp(std::string_view bytes, std::string_view stamp);

// A fixed wait before every update check in place of the random ones. Unset
// in every shipped build; copies of the executable built for tests set it so
// that their watcher checks seconds after start.
std::optional<std::chrono::milliseconds> FixedUpdateDelay();

}  // namespace corvane
