// The one JSON writer for everything the agent emits. Compact output either
// sorts object keys in ascending byte order (objects built from maps) or
// keeps them as given (records); the indented form keeps field order.
// "<", ">" and "&" are written as \u003c, \u003e, \u0026, U+2028/U+2029 are
// escaped and invalid UTF-8 becomes U+FFFD. Pure functions.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace corvane {

enum class KeyOrder { kSorted, kAsGiven };

// Compact JSON text of `value`.
std::string WriteJson(const boost::json::value& value, KeyOrder order);

// Two-space indented JSON text in the order given, without a trailing newline.
std::string WriteJsonIndented(const boost::json::value& value);

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

// A double in its shortest round-trip form; plain notation between 1e-6 and
// 1e21, exponent form outside ("1e-7", "1e+21").
std::string FormatJsonNumber(double value);

}  // namespace corvane
