// A command-line flag set in the familiar single-dash style: each flag with
// one or two dashes, its value after "=" or as the next argument (boolean
// flags only after "="), "--" ends the flags, the first non-flag argument
// ends them too. Parse errors are printed with the flag listing to the set's
// output and returned, never exit the process. Not thread-safe; use one set
// per parse.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane {

// Returned by Parse for -h / -help when the set defines neither.
extern const Sentinel ErrHelp;

class FlagSet {
 public:
  // `output` receives error messages and the listing (standard error when null).
  explicit FlagSet(std::string name, std::ostream* output = nullptr);

  // Each flag's value lives in the set; the returned pointer stays valid for
  // the set's lifetime.
  std::string* String(std::string name, std::string def, std::string help);
  bool* Bool(std::string name, bool def, std::string help);

  // Parses `args` (without the program or command word). On failure prints
  // the error (unless it is ErrHelp) and the listing, and returns the error.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <name>:" and each flag, in name order, with its help and default.
  void PrintUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string def;
    bool is_bool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    bool given = false;
  };
  Error failf(std::string text);
  // Parses one argument at `i`; false when flags have ended.
  Result<bool> parseOne(const std::vector<std::string>& args, std::size_t& i);

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
};

}  // namespace corvane
