/*
 * Builds the command line's flag table once and answers lookups and help forms from it. Switch
 * makes the built-in switches, and Text and Integer bind a flag to a Config member by member
 * pointer, with its default taken from DefaultConfig. AllFlags keeps the result in a local static,
 * and FindFlag and FlagForm read only that vector, so a pointer FindFlag returns stays valid for
 * the program's life.
 */
#include "cli/flags.h"

#include "cli/text.h"

namespace vantrel::cli {
namespace {

// Kind stays at its kSwitch default and default_value stays empty, so FlagForm prints only "--"
// and the name.
FlagDefinition Switch(std::string name, std::string help, Builtin builtin, bool listed) {
  FlagDefinition f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.builtin = builtin;
  f.listed = listed;
  return f;
}

// The default shown in help is what DefaultConfig holds in field when the table is first built,
// because BuildFlags runs lazily from AllFlags.
FlagDefinition Text(std::string name, std::string help, std::string Config::*field) {
  FlagDefinition f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.kind = FlagKind::kText;
  f.default_value = DefaultConfig.*field;
  f.text_field = field;
  return f;
}

FlagDefinition Integer(std::string name, std::string help, int64_t Config::*field) {
  FlagDefinition f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.kind = FlagKind::kInteger;
  // Kept as decimal text so that FlagForm can print the default of every kind from one string.
  f.default_value = std::to_string(DefaultConfig.*field);
  f.integer_field = field;
  return f;
}

std::vector<FlagDefinition> BuildFlags() {
  std::vector<FlagDefinition> flags;
  // Of the six built-in switches only help is listed; the other five are accepted but left out of
  // usage, man page and completion.
  flags.push_back(Switch("help", "Show context-sensitive help (also try --help-long and --help-man).",
                         Builtin::kHelp, true));
  flags.push_back(Switch("help-long", "Generate long help.", Builtin::kHelpLong, false));
  flags.push_back(Switch("help-man", "Generate a man page.", Builtin::kHelpMan, false));
  flags.push_back(Switch("completion-bash", "Output possible completions for the given args.",
                         Builtin::kCompletionBash, false));
  flags.push_back(Switch("completion-script-bash", "Generate completion script for bash.",
                         Builtin::kCompletionScriptBash, false));
  flags.push_back(Switch("completion-script-zsh", "Generate completion script for ZSH.",
                         Builtin::kCompletionScriptZsh, false));

  flags.push_back(Text("listen-address", "Address to listen on.", &Config::ListenAddress));
  flags.push_back(Text("keystone-address", "Keystone address", &Config::KeystoneAddress));
  flags.push_back(Text("keystone-auth-url", "Keystone authentication URL", &Config::KeystoneAuthUrl));
  flags.push_back(Text("backend-auth-url", "Backend authentication URL", &Config::BackendAuthUrl));
  flags.push_back(Text("prometheus-address", "Prometheus address", &Config::PrometheusAddress));
  flags.push_back(Integer("cache-max-size", "The maximum size of tokens cache", &Config::CacheMaxSize));
  flags.push_back(Integer("cache-item-ttl", "Default cache TTL", &Config::CacheItemTTL));

  // log-level is bound to no Config field, and its default is a fixed string rather than a
  // DefaultConfig value.
  FlagDefinition level;
  level.name = "log-level";
  level.help = "Only log messages with the given severity or above. One of: [debug, info, warn, error]";
  level.kind = FlagKind::kLogLevel;
  level.default_value = "info";
  flags.push_back(std::move(level));
  return flags;
}

}  // namespace

const std::vector<FlagDefinition>& AllFlags() {
  // The language makes the first-call initialisation of a local static happen exactly once, even
  // with concurrent callers.
  static const std::vector<FlagDefinition> flags = BuildFlags();
  return flags;
}

const FlagDefinition* FindFlag(std::string_view name) {
  for (const FlagDefinition& flag : AllFlags()) {
    // A linear scan with an exact, case-sensitive comparison; the names in BuildFlags are
    // distinct, so the first match is the only one.
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

std::string FlagForm(const FlagDefinition& flag) {
  std::string form = "--" + flag.name;
  switch (flag.kind) {
    case FlagKind::kSwitch:
      break;
    case FlagKind::kText:
      // Only text defaults are quoted: a text default abc prints as --name="abc", while an integer
      // default 100 prints as --name=100.
      form += "=" + QuoteText(flag.default_value);
      break;
    case FlagKind::kInteger:
    case FlagKind::kLogLevel:
      form += "=" + flag.default_value;
      break;
  }
  return form;
}

}  // namespace vantrel::cli
