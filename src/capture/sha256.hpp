// SHA-256 as lowercase hexadecimal. Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"

namespace corvane::capture {

// 64 lowercase hexadecimal digits, high nibble first. Fails only when the
// crypto library itself is unusable.
[[nodiscard]] Result<std::string> Sha256Hex(std::span<const std::byte> data);

}  // namespace corvane::capture
