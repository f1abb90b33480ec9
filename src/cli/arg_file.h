// Reading of argument files, the files named on the command line by "@path"
// whose lines stand in place of that word. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::cli {

// Longest line an argument file may hold, line end not counted.
inline constexpr size_t kMaxArgumentLine = 64 * 1024;
// Largest argument file read; no real one comes near, but a word such as
// @/dev/urandom must not eat memory without end.
inline constexpr size_t kMaxArgumentFile = 16 * 1024 * 1024;

// Reads the file at path and appends its words to *words: one word per line,
// lines beginning with "#" skipped, a carriage return before a line end (or
// before the end of the file) dropped, an empty line kept as an empty word. A
// last line without line end counts as well. Returns nullopt on success,
// otherwise the failure message
//   failed to open arguments file "<path>": <reason>
//   failed to read arguments from "<path>": <reason>
// (a line longer than kMaxArgumentLine or a file larger than
// kMaxArgumentFile is a read failure), in which case *words is unchanged.
std::optional<std::string> ReadArgumentFile(const std::string& path, std::vector<std::string>* words);

}  // namespace vantrel::cli
