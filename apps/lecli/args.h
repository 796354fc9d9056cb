// Command line of lecli: one table of options per subcommand, parsed strictly.
// Anything the table does not name, a value out of range, an option given
// twice or a stray argument is a usage error (exit status 2).
#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace lecli {

// A mistake on the command line; the message says what, the caller prints the
// subcommand's usage after it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Option {
  enum Kind { kFlag, kText, kInt };
  const char* name;  // "--frames"
  Kind kind;
  long lo = 0, hi = 0;  // inclusive range of a kInt
};

struct Command {
  const char* name;
  const char* usage;  // the whole help text of the subcommand
  std::vector<Option> options;
  bool trailingText = false;  // words after "--" are free text
};

// The subcommands lecli knows, in the order the top-level help lists them.
const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

struct Args {
  const Command* command = nullptr;
  std::string bundle;
  std::map<std::string, std::string> values;  // options given, flags map to ""
  std::vector<std::string> trailing;          // words after "--"
  bool help = false;

  bool has(const std::string& flag) const { return values.count(flag) != 0; }
  std::string get(const std::string& name, const std::string& dflt = "") const;
  long getInt(const std::string& name, long dflt) const;  // range-checked by parse
};

// Parses argv[first..argc) for `cmd`. Throws UsageError. A "-h"/"--help"
// anywhere before "--" sets help and skips every other check.
Args parse(const Command& cmd, int argc, char** argv, int first);

// The top-level help text.
const char* topUsage();

}  // namespace lecli
