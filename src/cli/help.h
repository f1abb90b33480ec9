// The texts the command line shows: usage, manual page, shell completion
// scripts and completion candidates. Pure functions of their arguments and the
// flag table; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// The program's one-line description.
inline constexpr std::string_view kApplicationHelp = "The Vantrel";

// The usage text for app_name with the help texts word-wrapped to width
// columns. Ends with an empty line.
std::string UsageText(std::string_view app_name, int width);

// A manual page in roff "man" format.
std::string ManPage(std::string_view app_name);

// Shell scripts that register a completer for app_name; the completer runs
// app_name with --completion-bash and the words typed so far.
std::string BashCompletionScript(std::string_view app_name);
std::string ZshCompletionScript(std::string_view app_name);

// The candidates for completing the last of words (the command-line words
// after word 0), joined by line ends with none after the last. Only a last
// word that begins with "--", is not a whole flag name and does not follow a
// "--" word has candidates: "--" and the name of every listed flag, in
// registration order.
std::string CompletionCandidates(const std::vector<std::string>& words);

}  // namespace vantrel::cli
