/*
 * Turns an argument list into typed values held by the set. String and Bool allocate a value,
 * record it in a map by name and hand its address to the caller; Parse then walks the arguments
 * through parseOne, which writes through those same addresses. Flags must therefore be declared
 * before Parse, and their pointers read after it.
 */
#include "base/flags.hpp"

#include <iostream>

#include "base/text.hpp"

namespace corvane {

const Sentinel ErrHelp{"flag: help requested"};

FlagSet::FlagSet(std::string name, std::ostream* output)
    : name_(std::move(name)), output_(output ? output : &std::cerr) {}

// The value sits in its own heap block, so growth of texts_ moves only the owning pointers and the
// returned address stays good. Declaring a name twice replaces the map entry: the first pointer
// remains readable, but Parse writes only to the second.
std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  texts_.push_back(std::make_unique<std::string>(def));
  Flag flag{.name = name, .help = std::move(help), .def = std::move(def)};
  flag.text = texts_.back().get();
  flags_[std::move(name)] = flag;
  return texts_.back().get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag flag{.name = name, .help = std::move(help), .def = def ? "true" : "false"};
  flag.is_bool = true;
  flag.flag = bools_.back().get();
  flags_[std::move(name)] = flag;
  return bools_.back().get();
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

void FlagSet::PrintUsage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.is_bool) line += " string";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag.is_bool ? flag.def != "false" : !flag.def.empty()) {
      line += " (default " + (flag.is_bool ? flag.def : Quote(flag.def)) + ")";
    }
    out += line + "\n";
  }
  *output_ << out << std::flush;
}

// Printing comes first because the text is moved into the returned error.
Error FlagSet::failf(std::string text) {
  *output_ << text << "\n";
  PrintUsage();
  return Error(std::move(text));
}

Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  // A lone "-" or an empty argument is no flag; i stays put, so it is kept in rest_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(failf("bad flag syntax: " + arg));
  }
  ++i;
  std::string value;
  bool has_value = false;
  // Only the first "=" splits: "config=a=b" gives the name "config" and the value "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set lacks this name, so a declared "h" or "help" takes precedence.
    if (name == "help" || name == "h") {
      PrintUsage();
      return Fail(Error(ErrHelp));
    }
    return Fail(failf("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.is_bool) {
    if (!has_value) {
      *flag.flag = true;
    } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
               value == "True") {
      *flag.flag = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
               value == "FALSE" || value == "False") {
      *flag.flag = false;
    } else {
      return Fail(
          failf("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
    }
  } else {
    if (!has_value) {
      // The next argument is taken whatever it looks like, even with a leading dash.
      if (i >= args.size()) return Fail(failf("flag needs an argument: -" + name));
      value = args[i++];
    }
    *flag.text = value;
  }
  flag.given = true;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    auto more = parseOne(args, i);
    // Returns before rest_ is assigned, though flags parsed earlier keep their new values.
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace corvane
