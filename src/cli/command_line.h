// The command line of the program: reads the words of the argument vector
// into a Config, and writes the help, usage, completion and error output the
// words ask for. Called once at start-up on the main thread; it keeps no
// state between calls, so calls on separate Configs and streams may run
// concurrently.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/config.h"

namespace vantrel::cli {

// What decides the width of help output: the COLUMNS variable and the column
// counts of the terminals behind standard output and standard error (nullopt
// when unset or not a terminal).
struct OutputWidths {
  std::optional<std::string> columns_env;
  std::optional<int> stdout_terminal;
  std::optional<int> stderr_terminal;

  // The widths of this process: getenv("COLUMNS") and the terminals on fds 1 and 2.
  static OutputWidths FromProcess();

  // COLUMNS when it is a whole number, else the terminal's width, else 80.
  int ForStdout() const;
  int ForStderr() const;
};

// Parses argv into cfg (cfg starts as a copy of DefaultConfig). Writes help,
// usage, completion and error lines itself to standard output and standard
// error. Returns nullopt when the program should go on starting, or the exit
// status (0 or 1) the process must exit with now.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, Config& cfg);

// The same with every input and output passed in: app_name heads usage and
// error lines, words are the command-line words after word 0, out and err
// stand for standard output and standard error.
std::optional<int> ParseCommandLine(std::string_view app_name, const std::vector<std::string>& words,
                                    Config& cfg, std::ostream& out, std::ostream& err,
                                    const OutputWidths& widths);

// The application name: the last path element of argv[0], or "vantrel" when
// there is no argv[0] or it names no path element.
std::string ApplicationName(int argc, const char* const* argv);

}  // namespace vantrel::cli
