#include "cli/help.h"

#include <algorithm>

#include "cli/flags.h"
#include "cli/text.h"

namespace vantrel::cli {
namespace {

// Forms at least this long get their help on the following line.
constexpr size_t kLongForm = 30;

std::vector<const FlagDefinition*> ListedFlags() {
  std::vector<const FlagDefinition*> listed;
  for (const FlagDefinition& flag : AllFlags()) {
    if (flag.listed) listed.push_back(&flag);
  }
  return listed;
}

// Escapes text for a roff text line or a quoted roff argument: backslashes
// and dashes spelled as escapes, line ends turned into blanks, and a leading
// control character neutralised.
std::string RoffText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\n':
      case '\r': out += ' '; break;
      default: out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A quoted roff request argument; a double quote inside is doubled.
std::string RoffArgument(std::string_view text) {
  std::string out = "\"";
  for (char c : RoffText(text)) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The name as a single shell word: bare when it holds only harmless
// characters, else in single quotes.
std::string ShellWord(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == '/' || c == '+' || c == ':' || c == '@' ||
           c == ',' || c == '%';
  });
  if (plain) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The name reduced to characters allowed in a shell function name.
std::string ShellIdentifier(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// The name fit for a comment line: no line end can end the comment early.
std::string CommentText(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

}  // namespace

std::string UsageText(std::string_view app_name, int width) {
  std::string text = "usage: " + std::string(app_name) + " [<flags>]\n\n";
  for (const std::string& line : WrapWords(kApplicationHelp, width)) text += line + "\n";
  text += "\nFlags:\n";

  const std::vector<const FlagDefinition*> listed = ListedFlags();
  std::vector<std::string> forms;
  size_t form_width = 0;
  for (const FlagDefinition* flag : listed) {
    forms.push_back(FlagForm(*flag));
    if (forms.back().size() < kLongForm) form_width = std::max(form_width, forms.back().size());
  }
  const std::string help_indent(form_width + 4, ' ');
  // Computed in 64 bits: a huge COLUMNS must not overflow.
  const int64_t help_width = static_cast<int64_t>(width) - static_cast<int64_t>(form_width + 4);
  const int wrap_width = help_width < 1 ? 1 : static_cast<int>(help_width);

  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string& form = forms[i];
    const std::vector<std::string> lines = WrapWords(listed[i]->help, wrap_width);
    if (form.size() < kLongForm) {
      text += "  " + form + std::string(form_width - form.size(), ' ') + "  " + lines[0] + "\n";
    } else {
      text += "  " + form + "  \n" + help_indent + lines[0] + "\n";
    }
    for (size_t k = 1; k < lines.size(); ++k) text += help_indent + lines[k] + "\n";
  }
  text += "\n";
  return text;
}

std::string ManPage(std::string_view app_name) {
  std::string page = ".TH " + RoffArgument(app_name) + " 1 \"\" \"\"\n";
  page += ".SH \"NAME\"\n" + RoffText(app_name) + "\n";
  page += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + RoffText(std::string(app_name) + " [<flags>]") + "\\fR\n";
  page += ".SH \"DESCRIPTION\"\n" + RoffText(kApplicationHelp) + "\n";
  page += ".SH \"OPTIONS\"\n";
  for (const FlagDefinition* flag : ListedFlags()) {
    page += ".TP\n\\fB" + RoffText(FlagForm(*flag)) + "\\fR\n" + RoffText(flag->help) + "\n";
  }
  return page;
}

std::string BashCompletionScript(std::string_view app_name) {
  const std::string function = "_" + ShellIdentifier(app_name) + "_bash_autocomplete";
  const std::string command = ShellWord(app_name);
  return function + "() {\n"
         "    local cur opts\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    opts=$(" + command + " --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\")\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
         "    return 0\n"
         "}\n"
         "complete -F " + function + " -o default " + command + "\n";
}

std::string ZshCompletionScript(std::string_view app_name) {
  const std::string function = "_" + ShellIdentifier(app_name);
  const std::string command = ShellWord(app_name);
  // Works both when autoloaded from fpath (the file is then the body of the
  // function it defines) and when sourced.
  return "#compdef " + CommentText(app_name) + "\n"
         "\n" +
         function + "() {\n"
         "    local -a candidates\n"
         "    candidates=(${(f)\"$(" + command + " --completion-bash \"${(@)words[2,CURRENT]}\")\"})\n"
         "    compadd -a candidates\n"
         "}\n"
         "\n"
         "if [[ \"${funcstack[1]}\" = \"" + function + "\" ]]; then\n"
         "    " + function + " \"$@\"\n"
         "else\n"
         "    compdef " + function + " " + command + "\n"
         "fi\n";
}

std::string CompletionCandidates(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  const std::string& last = words.back();
  if (last.rfind("--", 0) != 0 || FindFlag(std::string_view(last).substr(2)) != nullptr) return "";
  // After a "--" word every word is positional (or the value of a flag), and
  // those have no candidates.
  if (std::find(words.begin(), words.end() - 1, "--") != words.end() - 1) return "";
  std::string out;
  for (const FlagDefinition* flag : ListedFlags()) {
    if (!out.empty()) out += '\n';
    out += "--" + flag->name;
  }
  return out;
}

}  // namespace vantrel::cli
