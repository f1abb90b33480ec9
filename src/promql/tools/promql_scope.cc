// promql-scope: shows exactly which query text Prometheus receives when a
// caller of the given project sends a PromQL expression, so operators can
// check the scoping of single queries or of whole files of cases.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "promql/adjuster.h"
#include "promql/quote.h"

namespace {

// Printed to standard output for --help and -h, and to standard error, with exit status 2, for any
// other wrong argument count.
constexpr std::string_view kUsage =
    "usage: promql-scope PROJECT QUERY\n"
    "       promql-scope --jsonl < cases.jsonl\n"
    "\n"
    "Prints the PromQL text that is forwarded to Prometheus for QUERY when the\n"
    "caller belongs to PROJECT: every series selector carries\n"
    "project_id=\"PROJECT\". An empty PROJECT stands for an administrator asking\n"
    "for all projects (the first project_id matcher of each selector is removed).\n"
    "On a parse or type error the message goes to standard error and the exit\n"
    "status is 1; wrong usage exits with status 2.\n"
    "\n"
    "  --jsonl   read JSON lines {\"project\": P, \"query\": Q} from standard input\n"
    "            and write one line for each:\n"
    "              {\"project\": P, \"query\": Q, \"expected\": TEXT}\n"
    "            or, when the query is refused,\n"
    "              {\"project\": P, \"query\": Q, \"expected\": null, \"error\": MESSAGE}\n"
    "            A line that is not such an object yields\n"
    "              {\"line\": N, \"error\": MESSAGE}\n"
    "            and the run goes on. The exit status is 0 unless reading fails.\n"
    "  --help    show this text\n";

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 become
// U+FFFD so that every line written is valid JSON.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Each step consumes one ASCII byte or one UTF-8 sequence of the width DecodeUtf8 reports.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    int width;
    int cp = vantrel::promql::DecodeUtf8(s, i, &width);
    if (cp < 0) {
      // Each invalid byte becomes one U+FFFD, because DecodeUtf8 reports width 1 on failure.
      out += "\xEF\xBF\xBD";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators break some line-oriented readers.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, width);
    }
    i += width;
  }
  out += '"';
}

// Builds the record for an unusable input line, such as {"line": 3, "error": "invalid JSON"}.
std::string ErrorLine(std::size_t line_number, std::string_view message) {
  std::string out = "{\"line\": ";
  out += std::to_string(line_number);
  out += ", \"error\": ";
  AppendJsonString(out, message);
  out += '}';
  return out;
}

std::string ProcessLine(std::size_t line_number, const std::string& line) {
  // With exceptions off, nlohmann returns a discarded value for malformed input instead of
  // throwing, so a bad line does not end the run.
  nlohmann::json in = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (in.is_discarded()) return ErrorLine(line_number, "invalid JSON");
  if (!in.is_object()) return ErrorLine(line_number, "a line must be a JSON object");
  // Other keys are ignored; only project and query are read.
  auto project = in.find("project");
  auto query = in.find("query");
  if (project == in.end() || !project->is_string()) {
    return ErrorLine(line_number, "\"project\" must be a string");
  }
  if (query == in.end() || !query->is_string()) {
    return ErrorLine(line_number, "\"query\" must be a string");
  }
  // get_ref needs the exact stored type, and the checks above ensure both are strings.
  const std::string& p = project->get_ref<const std::string&>();
  const std::string& q = query->get_ref<const std::string&>();
  // A new adjuster for each line, since the project goes to its constructor and may differ from
  // line to line.
  vantrel::promql::ExpressionAdjuster adjuster(p);
  vantrel::promql::ExpressionAdjuster::Result r = adjuster.Adjust(q);
  // Keys come in a fixed order with one space after each colon and comma, and project and query
  // are echoed back re-escaped, so outputs can be compared as text.
  std::string out = "{\"project\": ";
  AppendJsonString(out, p);
  out += ", \"query\": ";
  AppendJsonString(out, q);
  out += ", \"expected\": ";
  if (r.ok) {
    AppendJsonString(out, r.text);
  } else {
    out += "null, \"error\": ";
    AppendJsonString(out, r.error);
  }
  out += '}';
  return out;
}

int RunJsonLines() {
  // Unsyncing the C and C++ streams speeds up line-by-line reading and writing; this tool writes
  // only through iostreams.
  std::ios::sync_with_stdio(false);
  std::string line;
  std::size_t line_number = 0;
  while (std::getline(std::cin, line)) {
    // Counted before the blank-line check, so N in an error record is the physical line number in
    // the input.
    ++line_number;
    // Drops the carriage return of CRLF input so it does not become part of the JSON text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank lines
    std::cout << ProcessLine(line_number, line) << '\n';
  }
  // Flushing first makes a failed write show in the state of std::cout.
  std::cout.flush();
  // getline ends normally at end of input by setting failbit; only badbit marks a read error.
  if (std::cin.bad() || !std::cout) {
    std::cerr << "promql-scope: reading or writing failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and -h are recognised only as the sole argument; with three arguments they are taken as
  // a project.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--jsonl") return RunJsonLines();
  if (argc != 3) {
    std::cerr << kUsage;
    return 2;
  }
  // argv[1] is the project and may be empty; argv[2] is the query.
  vantrel::promql::ExpressionAdjuster adjuster(argv[1]);
  vantrel::promql::ExpressionAdjuster::Result r = adjuster.Adjust(argv[2]);
  if (!r.ok) {
    std::cerr << "promql-scope: " << r.error << '\n';
    return 1;
  }
  std::cout << r.text << '\n';
  return 0;
}
