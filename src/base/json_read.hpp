// Reading JSON into records: parsing, and field readers that match keys
// without regard to case (the last non-null key that folds equal wins), leave
// absent or null keys untouched, and reject a value of the wrong type under
// any spelling of the key, not only the winning one. Integer fields take
// numbers without fraction or exponent. Pure functions.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

// Parses one JSON document. Integers that fit 64 bits stay exact; a number
// written with a fraction or exponent is a double even when it is whole.
[[nodiscard]] Result<boost::json::value> ParseJson(std::string_view text);

// The value stored under `key`, matched as described above; nullptr when
// absent or null.
const boost::json::value* FindKey(const boost::json::object& object, std::string_view key);

// Each reader leaves `out` unchanged when the key is absent or null, and
// fails with "<key>: expected <type>, got <kind>" when any non-null value
// under a spelling of the key has a wrong type ("minDurationMs: expected an
// integer, got number 1.5"), whichever spelling would have won.
[[nodiscard]] Status ReadString(const boost::json::object& o, std::string_view key,
                                std::string& out);
[[nodiscard]] Status ReadInt(const boost::json::object& o, std::string_view key, std::int64_t& out);
[[nodiscard]] Status ReadDouble(const boost::json::object& o, std::string_view key, double& out);
[[nodiscard]] Status ReadBool(const boost::json::object& o, std::string_view key, bool& out);
[[nodiscard]] Status ReadOptionalBool(const boost::json::object& o, std::string_view key,
                                      std::optional<bool>& out);

// The JSON kind of `value` in words ("string", "number 1.5", "bool"), for
// error messages.
std::string DescribeJson(const boost::json::value& value);

}  // namespace corvane
