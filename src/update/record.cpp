#include "update/record.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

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
  for (const auto& read : {ReadString(o, "installedVersion", state.installed),
                           ReadString(o, "previousVersion", state.previous),
                           ReadString(o, "previousExe", state.previous_exe),
                           ReadInt(o, "startsWithoutAHandshake", state.boots),
                           ReadString(o, "installedAt", state.installed_at)}) {
    if (!read) return std::nullopt;
  }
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
  return WriteJsonIndented(o) + "\n";
}

Status WriteStateFile(const std::string& path, const State& state) {
  return ReplaceFile(path, EncodeState(state), kDataFileMode);
}

void ClearStateFile(const std::string& path, Logger& log) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const std::error_code code(errno, std::generic_category());
  log.Warn("could not clear the update record", {{"err", PathError("remove", path, code)}});
}

}  // namespace corvane::update
