/*
 * Reads environment variables and the host name through getenv and gethostname, turning an unset
 * variable or a failed call into an empty string.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/environment.hpp"

namespace corvane {

std::string GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

std::string HostName() {
  char host[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut short.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

}  // namespace corvane
