// Checks a spooled call against itself before it leaves the agent: a power
// cut or a failing disk can zero an envelope or cut an audio file short
// after both were safely renamed into place. Pure; safe from any thread.
#pragma once

#include "base/error.hpp"
#include "spool/spool.hpp"

namespace corvane::spool {

// No error when the entry's envelope is a JSON object and its audio matches
// whatever the envelope's "audio" record states: "byteLength" (an integer)
// and "sha256" (hex digits, either case). A field the record leaves out is
// not checked. Errors say what is damaged: "the envelope is not JSON",
// "the envelope is not a JSON object", "the envelope's audio record is
// malformed", "the audio is <n> bytes, the envelope says <m>", "the audio's
// SHA-256 does not match the envelope's".
[[nodiscard]] Status CheckEntry(const Entry& entry);

}  // namespace corvane::spool
