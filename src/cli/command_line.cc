#include "cli/command_line.h"

#include <stdlib.h>

#include <iostream>
#include <set>

#include "cli/arg_file.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/text.h"

namespace vantrel::cli {
namespace {

constexpr int kDefaultWidth = 80;
// Argument files may name argument files; past this depth the chain is taken
// for a loop (a file that names itself) and refused instead of running on.
constexpr int kMaxArgumentFileDepth = 64;
constexpr std::string_view kParseFailure = "Error parsing commandline arguments";

enum class TokenKind { kLongFlag, kShortFlag, kWord, kEnd, kFailure };

struct Token {
  TokenKind kind;
  // kLongFlag: the name after "--"; kShortFlag: "-" and its first character;
  // kWord: the word; kFailure: the message.
  std::string text;
};

// Splits the words into tokens, expanding argument files as it goes so that
// a file's lines are read exactly where its word stood.
class Tokenizer {
 public:
  explicit Tokenizer(const std::vector<std::string>& words) {
    for (auto it = words.rbegin(); it != words.rend(); ++it) pending_.push_back({*it, 0});
  }

  Token Next() {
    if (held_value_) {
      Token token{TokenKind::kWord, std::move(*held_value_)};
      held_value_.reset();
      return token;
    }
    while (!pending_.empty()) {
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      const std::string& word = next.word;
      if (only_words_) return {TokenKind::kWord, word};
      if (word == "--") {
        only_words_ = true;
        continue;
      }
      if (word.starts_with("--")) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) return {TokenKind::kLongFlag, word.substr(2)};
        // The text after "=" is read as the following token.
        held_value_ = word.substr(equals + 1);
        return {TokenKind::kLongFlag, word.substr(2, equals - 2)};
      }
      if (word.starts_with("-")) return {TokenKind::kShortFlag, "-" + FirstCharacter(word.substr(1))};
      if (word.starts_with("@")) {
        if (std::optional<std::string> failure = Expand(word.substr(1), next.depth)) {
          return {TokenKind::kFailure, std::move(*failure)};
        }
        continue;
      }
      return {TokenKind::kWord, word};
    }
    return {TokenKind::kEnd, ""};
  }

 private:
  struct Pending {
    std::string word;
    int depth;  // how many argument files deep the word was found
  };

  std::optional<std::string> Expand(const std::string& path, int depth) {
    if (path.empty()) return "expected @ file to expand arguments from";
    if (depth >= kMaxArgumentFileDepth) {
      return "failed to read arguments from " + QuoteText(path) + ": argument files nested more than " +
             std::to_string(kMaxArgumentFileDepth) + " deep";
    }
    std::vector<std::string> lines;
    if (std::optional<std::string> failure = ReadArgumentFile(path, &lines)) return failure;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) pending_.push_back({std::move(*it), depth + 1});
    return std::nullopt;
  }

  std::vector<Pending> pending_;  // next word at the back
  std::optional<std::string> held_value_;
  bool only_words_ = false;
};

struct MatchedFlag {
  const FlagDefinition* flag;
  std::string value;  // "true" or "false" for switches
};

struct MatchResult {
  std::vector<MatchedFlag> matched;            // in command-line order
  std::optional<std::string> token_failure;   // the first failure, which ended matching
};

MatchResult MatchWords(const std::vector<std::string>& words) {
  MatchResult result;
  Tokenizer tokens(words);
  for (;;) {
    Token token = tokens.Next();
    switch (token.kind) {
      case TokenKind::kEnd:
        return result;
      case TokenKind::kFailure:
        result.token_failure = std::move(token.text);
        return result;
      case TokenKind::kWord:
        result.token_failure = "unexpected " + token.text;
        return result;
      case TokenKind::kShortFlag:
        result.token_failure = "unknown short flag '" + token.text + "'";
        return result;
      case TokenKind::kLongFlag:
        break;
    }
    const std::string& name = token.text;
    const FlagDefinition* flag = FindFlag(name);
    bool negated = false;
    if (flag == nullptr && name.starts_with("no-")) {
      const FlagDefinition* base = FindFlag(std::string_view(name).substr(3));
      if (base != nullptr && base->kind == FlagKind::kSwitch) {
        flag = base;
        negated = true;
      }
    }
    if (flag == nullptr) {
      result.token_failure = "unknown long flag '--" + name + "'";
      return result;
    }
    if (flag->kind == FlagKind::kSwitch) {
      // A value after "=" is not the switch's; it stays behind as a word.
      result.matched.push_back({flag, negated ? "false" : "true"});
      continue;
    }
    Token value = tokens.Next();
    if (value.kind == TokenKind::kFailure) {
      // An argument file that cannot be read says so, wherever it stands.
      result.token_failure = std::move(value.text);
      return result;
    }
    if (value.kind != TokenKind::kWord) {
      result.token_failure = "expected argument for flag '--" + flag->name + "'";
      return result;
    }
    result.matched.push_back({flag, std::move(value.text)});
  }
}

// What the switches were stored as.
struct SwitchValues {
  bool completion_bash = false;
};

// Converts value and stores it into the flag's target. Returns the
// conversion's message on failure.
std::optional<std::string> Store(const FlagDefinition& flag, const std::string& value, Config& cfg,
                                 SwitchValues& switches) {
  switch (flag.kind) {
    case FlagKind::kSwitch:
      if (flag.builtin == Builtin::kCompletionBash) switches.completion_bash = value == "true";
      return std::nullopt;
    case FlagKind::kText:
      cfg.*flag.text_field = value;
      return std::nullopt;
    case FlagKind::kInteger:
      return ParseTruncatedInteger(value, &(cfg.*flag.integer_field));
    case FlagKind::kLogLevel:
      return cfg.LogLevel.Set(value);
  }
  return std::nullopt;
}

int WidthFrom(const OutputWidths& widths, const std::optional<int>& terminal) {
  if (widths.columns_env) {
    if (std::optional<int> columns = ParseColumns(*widths.columns_env)) return *columns;
  }
  return terminal.value_or(kDefaultWidth);
}

}  // namespace

OutputWidths OutputWidths::FromProcess() {
  OutputWidths widths;
  if (const char* columns = getenv("COLUMNS")) widths.columns_env = columns;
  widths.stdout_terminal = TerminalColumns(1);
  widths.stderr_terminal = TerminalColumns(2);
  return widths;
}

int OutputWidths::ForStdout() const { return WidthFrom(*this, stdout_terminal); }
int OutputWidths::ForStderr() const { return WidthFrom(*this, stderr_terminal); }

std::string ApplicationName(int argc, const char* const* argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return "vantrel";
  return LastPathElement(argv[0]).value_or("vantrel");
}

std::optional<int> ParseCommandLine(std::string_view app_name, const std::vector<std::string>& words,
                                    Config& cfg, std::ostream& out, std::ostream& err,
                                    const OutputWidths& widths) {
  const MatchResult match = MatchWords(words);

  bool help = false;
  std::set<const FlagDefinition*> matched;
  for (const MatchedFlag& m : match.matched) {
    matched.insert(m.flag);
    if (m.flag->builtin == Builtin::kHelp) help = true;
  }

  // Defaults: not when help was asked for, as usage is all that follows.
  SwitchValues switches;
  if (!help) {
    for (const FlagDefinition& flag : AllFlags()) {
      if (matched.count(&flag) == 0 && flag.kind != FlagKind::kSwitch) {
        Store(flag, flag.default_value, cfg, switches);
      }
    }
  }

  // Storing, in command-line order, up to the first failure.
  std::optional<std::string> store_failure;
  std::set<const FlagDefinition*> stored;
  for (const MatchedFlag& m : match.matched) {
    if (!stored.insert(m.flag).second) {
      store_failure = "flag '" + m.flag->name + "' cannot be repeated";
      break;
    }
    if ((store_failure = Store(*m.flag, m.value, cfg, switches))) break;
  }

  // The hidden switches act before any failure is reported.
  if (switches.completion_bash) {
    out << CompletionCandidates(words);
    out.flush();
    return 0;
  }
  for (const MatchedFlag& m : match.matched) {
    switch (m.flag->builtin) {
      case Builtin::kHelpLong:
        out << UsageText(app_name, widths.ForStdout());
        break;
      case Builtin::kHelpMan:
        out << ManPage(app_name);
        break;
      case Builtin::kCompletionScriptBash:
        out << BashCompletionScript(app_name);
        break;
      case Builtin::kCompletionScriptZsh:
        out << ZshCompletionScript(app_name);
        break;
      default:
        continue;
    }
    out.flush();
    return 0;
  }

  // Each report is written in one piece.
  if (match.token_failure) {
    err << std::string(kParseFailure) + ": " + *match.token_failure + "\n" + std::string(app_name) +
               ": error: " + *match.token_failure + "\n";
    err.flush();
    return 1;
  }
  if (help) {
    err << UsageText(app_name, widths.ForStderr());
    err.flush();
    return 0;
  }
  if (store_failure) {
    err << std::string(kParseFailure) + ": " + *store_failure + "\n" + UsageText(app_name, widths.ForStderr());
    err.flush();
    return 1;
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(int argc, const char* const* argv, Config& cfg) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return ParseCommandLine(ApplicationName(argc, argv), words, cfg, std::cout, std::cerr,
                          OutputWidths::FromProcess());
}

}  // namespace vantrel::cli
