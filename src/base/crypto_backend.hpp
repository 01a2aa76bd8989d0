// The steps of crypto.hpp that each crypto library does its own way, for
// crypto.cpp. Internal to corvane_base.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "base/error.hpp"

namespace corvane::detail {

using Sha256Digest = std::array<unsigned char, 32>;

// Failure: "computing SHA-256: <cause>".
[[nodiscard]] Status Sha256(std::span<const std::byte> data, Sha256Digest& digest);

}  // namespace corvane::detail
