/*
 * Loads, saves and deletes the update record as a small JSON file. EncodeState and ReadStateFile
 * must use the same key names, since a renamed key on one side would no longer be found by the
 * other. Reading folds every failure into nullopt, writing passes its error on, and clearing only
 * logs.
 */
#include "update/record.hpp"

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace corvane::update {

namespace json = boost::json;

std::optional<State> ReadStateFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto value = ParseJson(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::object& o = value->get_object();
  State state;
  // A single failed read drops the whole record, so callers never see a half-filled State.
  for (const auto& read : {ReadString(o, "installedVersion", state.installed),
                           ReadString(o, "previousVersion", state.previous),
                           ReadString(o, "previousExe", state.previous_exe),
                           ReadInt(o, "startsWithoutAHandshake", state.boots),
                           ReadString(o, "installedAt", state.installed_at),
                           ReadInt(o, "startsTakenBack", state.taken_back)}) {
    if (!read) return std::nullopt;
  }
  // Catches a missing key as well as an empty text, as both leave the field empty.
  if (state.installed.empty()) return std::nullopt;
  return state;
}

std::string EncodeState(const State& state) {
  json::object o;
  o["installedVersion"] = state.installed;
  o["previousVersion"] = state.previous;
  o["previousExe"] = state.previous_exe;
  o["startsWithoutAHandshake"] = state.boots;
  o["installedAt"] = state.installed_at;
  // A record without this key reads back with the default of 0, so leaving a zero out loses
  // nothing.
  if (state.taken_back != 0) o["startsTakenBack"] = state.taken_back;
  return WriteJsonIndented(o) + "\n";
}

Status WriteStateFile(const std::string& path, const State& state) {
  return ReplaceFile(path, EncodeState(state), kDataFileMode);
}

void ClearStateFile(const std::string& path, Logger& log) {
  auto removed = RemoveFile(path);
  if (removed || IsNotExist(removed.error())) return;
  log.Warn("could not clear the update record", {{"err", removed.error()}});
}

}  // namespace corvane::update
