// The flag table of the command line: the six built-in help and completion
// switches followed by the program's eight flags, in registration order. The
// table is built once on first use and is immutable afterwards, so it may be
// read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/config.h"

namespace vantrel::cli {

enum class FlagKind {
  kSwitch,    // yes/no, takes no value
  kText,      // stored unchanged into a text field of Config
  kInteger,   // read as a floating-point number, truncated, stored into an int64 field
  kLogLevel,  // handed to LogLevel::Set
};

// The built-in switches; kNone for the program's own flags.
enum class Builtin { kNone, kHelp, kHelpLong, kHelpMan, kCompletionBash, kCompletionScriptBash, kCompletionScriptZsh };

struct FlagDefinition {
  std::string name;  // without the leading "--"
  std::string help;
  FlagKind kind = FlagKind::kSwitch;
  Builtin builtin = Builtin::kNone;
  bool listed = true;         // shown in usage, man page and completion
  std::string default_value;  // empty for switches
  std::string Config::*text_field = nullptr;
  int64_t Config::*integer_field = nullptr;
};

// Every flag in registration order; each definition's index is its identity.
const std::vector<FlagDefinition>& AllFlags();

// The flag named exactly name (letter case included), or nullptr.
const FlagDefinition* FindFlag(std::string_view name);

// The flag's form as shown in help: "--" and the name, and for a flag that
// takes a value "=" and its default (quoted for text flags).
std::string FlagForm(const FlagDefinition& flag);

}  // namespace vantrel::cli
