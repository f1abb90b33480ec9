/*
 * Tests the command-line parser, ApplicationName, the man page, the completion scripts and
 * argument files. Most tests are tables of cases run through Parse, which calls the stream-taking
 * ParseCommandLine with string streams and a Config copied from DefaultConfig, so status, output,
 * error output and config can all be checked. Expected error output is built by TokenFailure and
 * StoreFailure, which match the two report shapes ParseCommandLine writes, and by the hand-laid
 * usage texts below. ArgumentFileTest gives each test its own temporary directory and removes the
 * files it wrote when the test ends.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "cli/help.h"

namespace vantrel::cli {
namespace {

// The usage text at 80 columns, laid out by hand: the widest form shorter
// than 30 characters is --cache-max-size=1000 (21), so help starts at 25 and
// is wrapped to 55 columns.
const std::string kUsage80 =
    "usage: vantrel [<flags>]\n"
    "\n"
    "The Vantrel\n"
    "\n"
    "Flags:\n"
    "  --help                 Show context-sensitive help (also try --help-long and\n"
    "                         --help-man).\n"
    "  --listen-address=\"0.0.0.0:3101\"  \n"
    "                         Address to listen on.\n"
    "  --keystone-address=\"127.0.0.1:5000\"  \n"
    "                         Keystone address\n"
    "  --keystone-auth-url=\"/v3/auth/tokens\"  \n"
    "                         Keystone authentication URL\n"
    "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"  \n"
    "                         Backend authentication URL\n"
    "  --prometheus-address=\"127.0.0.1:9090\"  \n"
    "                         Prometheus address\n"
    "  --cache-max-size=1000  The maximum size of tokens cache\n"
    "  --cache-item-ttl=120   Default cache TTL\n"
    "  --log-level=info       Only log messages with the given severity or above. One\n"
    "                         of: [debug, info, warn, error]\n"
    "\n";

// At 40 columns the help column is 15 wide.
const std::string kUsage40 =
    "usage: vantrel [<flags>]\n"
    "\n"
    "The Vantrel\n"
    "\n"
    "Flags:\n"
    "  --help                 Show\n"
    "                         context-sensitive\n"
    "                         help (also try\n"
    "                         --help-long and\n"
    "                         --help-man).\n"
    "  --listen-address=\"0.0.0.0:3101\"  \n"
    "                         Address to\n"
    "                         listen on.\n"
    "  --keystone-address=\"127.0.0.1:5000\"  \n"
    "                         Keystone\n"
    "                         address\n"
    "  --keystone-auth-url=\"/v3/auth/tokens\"  \n"
    "                         Keystone\n"
    "                         authentication\n"
    "                         URL\n"
    "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"  \n"
    "                         Backend\n"
    "                         authentication\n"
    "                         URL\n"
    "  --prometheus-address=\"127.0.0.1:9090\"  \n"
    "                         Prometheus\n"
    "                         address\n"
    "  --cache-max-size=1000  The maximum\n"
    "                         size of tokens\n"
    "                         cache\n"
    "  --cache-item-ttl=120   Default cache\n"
    "                         TTL\n"
    "  --log-level=info       Only log\n"
    "                         messages with\n"
    "                         the given\n"
    "                         severity or\n"
    "                         above. One of:\n"
    "                         [debug, info,\n"
    "                         warn, error]\n"
    "\n";

// What --completion-bash prints when it lists candidates: every listed flag name in usage order,
// one per line, with no final newline and no hidden flags.
const std::string kAllListedFlags =
    "--help\n--listen-address\n--keystone-address\n--keystone-auth-url\n--backend-auth-url\n"
    "--prometheus-address\n--cache-max-size\n--cache-item-ttl\n--log-level";

// Mirrors the token-failure report: the message twice, the second time after "<app>: error: ". The
// app is always "vantrel" because Parse passes that name, and no usage text follows.
std::string TokenFailure(const std::string& message) {
  return "Error parsing commandline arguments: " + message + "\nvantrel: error: " + message + "\n";
}

// Mirrors the storing-failure report: the message once, then usage. Usage is at 80 columns because
// Parse's default OutputWidths has no COLUMNS and no terminals, so WidthFrom falls back to
// kDefaultWidth.
std::string StoreFailure(const std::string& message) {
  return "Error parsing commandline arguments: " + message + "\n" + kUsage80;
}

// status stays nullopt when parsing says the program should go on starting; cfg starts from
// DefaultConfig as the header requires of callers.
struct Result {
  std::optional<int> status;
  std::string out;
  std::string err;
  Config cfg = DefaultConfig;
};

// An empty widths argument leaves all three fields nullopt, so every usage text comes out 80
// columns wide.
Result Parse(const std::vector<std::string>& words, const OutputWidths& widths = {}) {
  Result r;
  std::ostringstream out, err;
  r.status = ParseCommandLine("vantrel", words, r.cfg, out, err, widths);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// With nothing matched and no help, ParseCommandLine stores each non-switch flag's default_value
// through Store. So these values are the defaults after conversion, for example the log level set
// from its default text.
TEST(CommandLineTest, NoWordsGivesDefaults) {
  const Result r = Parse({});
  EXPECT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.cfg.ListenAddress, "0.0.0.0:3101");
  EXPECT_EQ(r.cfg.KeystoneAddress, "127.0.0.1:5000");
  EXPECT_EQ(r.cfg.KeystoneAuthUrl, "/v3/auth/tokens");
  EXPECT_EQ(r.cfg.BackendAuthUrl, "https://127.0.0.1:8888/api/v2/accounts/whoami/");
  EXPECT_EQ(r.cfg.PrometheusAddress, "127.0.0.1:9090");
  EXPECT_EQ(r.cfg.CacheMaxSize, 1000);
  EXPECT_EQ(r.cfg.CacheItemTTL, 120);
  EXPECT_EQ(r.cfg.LogLevel.String(), "info");
  ASSERT_TRUE(r.cfg.LogLevel.filter().has_value());
  EXPECT_FALSE(r.cfg.LogLevel.filter()->debug);
  EXPECT_TRUE(r.cfg.LogLevel.filter()->info);
}

// Integers go through ParseTruncatedInteger, so "2.9" becomes 2 and "1e3" becomes 1000. "--flag="
// hands back an empty held value, and "a=b" splits only at the first "=". A held value is returned
// before the pending words are looked at, so "@p" after "=" is never expanded.
TEST(CommandLineTest, StoresGivenValues) {
  const struct {
    std::vector<std::string> words;
    std::function<void(const Config&)> check;
  } cases[] = {
      {{"--cache-item-ttl=2.9"}, [](const Config& c) { EXPECT_EQ(c.CacheItemTTL, 2); }},
      {{"--cache-max-size=1e3"}, [](const Config& c) { EXPECT_EQ(c.CacheMaxSize, 1000); }},
      {{"--cache-max-size=-5"}, [](const Config& c) { EXPECT_EQ(c.CacheMaxSize, -5); }},
      {{"--cache-max-size", "0"}, [](const Config& c) { EXPECT_EQ(c.CacheMaxSize, 0); }},
      {{"--listen-address="}, [](const Config& c) { EXPECT_EQ(c.ListenAddress, ""); }},
      {{"--listen-address", ""}, [](const Config& c) { EXPECT_EQ(c.ListenAddress, ""); }},
      {{"--listen-address=a=b"}, [](const Config& c) { EXPECT_EQ(c.ListenAddress, "a=b"); }},
      {{"--listen-address", "--", "-x"}, [](const Config& c) { EXPECT_EQ(c.ListenAddress, "-x"); }},
      {{"--prometheus-address=@p"}, [](const Config& c) { EXPECT_EQ(c.PrometheusAddress, "@p"); }},
      {{"--log-level", "debug"}, [](const Config& c) { EXPECT_TRUE(c.LogLevel.filter()->debug); }},
      {{"--log-level=error", "--keystone-address=k:1", "--keystone-auth-url=/a",
        "--backend-auth-url=http://b/", "--cache-item-ttl=7"},
       [](const Config& c) {
         EXPECT_EQ(c.LogLevel.String(), "error");
         EXPECT_EQ(c.KeystoneAddress, "k:1");
         EXPECT_EQ(c.KeystoneAuthUrl, "/a");
         EXPECT_EQ(c.BackendAuthUrl, "http://b/");
         EXPECT_EQ(c.CacheItemTTL, 7);
         // Flags not given keep the defaults stored for them before the given values.
         EXPECT_EQ(c.ListenAddress, "0.0.0.0:3101");
       }},
      {{"--"}, [](const Config& c) { EXPECT_EQ(c.CacheMaxSize, 1000); }},
      // A negated --completion-bash is stored as no: no completion.
      {{"--no-completion-bash"}, [](const Config& c) { EXPECT_EQ(c.CacheMaxSize, 1000); }},
  };
  // Every case must parse cleanly, write nothing to either stream, and leave status nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    c.check(r.cfg);
  }
}

// "--cache-max-size", "-5" fails because "-5" is tokenized as a short flag, not a word, while
// "=-5" is a held value and parses. "--no-" is only tried for switches, so "--no-listen-address"
// is unknown. "--=x" has an empty name. After one "--", a second "--" is an ordinary word.
// "--help=yes" fails because a switch leaves its held value behind as the word "yes". Token
// failures are reported before help, and help before storing failures.
TEST(CommandLineTest, ReportsFailures) {
  const struct {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"--cache-max-size", "-5"}, 1, TokenFailure("expected argument for flag '--cache-max-size'")},
      {{"--cache-max-size=abc"}, 1, StoreFailure(R"(parse-float: parsing "abc": invalid syntax)")},
      {{"--cache-item-ttl=1e400"}, 1, StoreFailure(R"(parse-float: parsing "1e400": value out of range)")},
      {{"--cache-item-ttl=0x10"}, 1, StoreFailure(R"(parse-float: parsing "0x10": invalid syntax)")},
      {{"--log-level=verbose"}, 1, StoreFailure("unrecognized log level: verbose")},
      {{"--log-level=INFO"}, 1, StoreFailure("unrecognized log level: INFO")},
      {{"--foo"}, 1, TokenFailure("unknown long flag '--foo'")},
      {{"--Listen-Address=x"}, 1, TokenFailure("unknown long flag '--Listen-Address'")},
      {{"--no-listen-address"}, 1, TokenFailure("unknown long flag '--no-listen-address'")},
      {{"--no-foo"}, 1, TokenFailure("unknown long flag '--no-foo'")},
      {{"--=x"}, 1, TokenFailure("unknown long flag '--'")},
      {{"-abc"}, 1, TokenFailure("unknown short flag '-a'")},
      {{"-"}, 1, TokenFailure("unknown short flag '-'")},
      {{"-\xc3\xa9t"}, 1, TokenFailure("unknown short flag '-\xc3\xa9'")},
      {{"serve"}, 1, TokenFailure("unexpected serve")},
      {{""}, 1, TokenFailure("unexpected ")},
      {{"--", "x"}, 1, TokenFailure("unexpected x")},
      {{"--", "--", "x"}, 1, TokenFailure("unexpected --")},
      {{"--listen-address=a", "--listen-address=a"}, 1, StoreFailure("flag 'listen-address' cannot be repeated")},
      {{"--listen-address"}, 1, TokenFailure("expected argument for flag '--listen-address'")},
      {{"--listen-address", "--"}, 1, TokenFailure("expected argument for flag '--listen-address'")},
      {{"--listen-address", "--cache-max-size=1"}, 1,
       TokenFailure("expected argument for flag '--listen-address'")},
      // The first storing failure in command-line order is the one reported.
      {{"--log-level=bad", "--cache-max-size=bad"}, 1, StoreFailure("unrecognized log level: bad")},
      // A token failure wins over a storing failure met before it.
      {{"--log-level=bad", "--foo"}, 1, TokenFailure("unknown long flag '--foo'")},
      // --help wins over storing failures, a token failure over --help.
      {{"--help", "--log-level=verbose"}, 0, kUsage80},
      {{"--log-level=verbose", "--help"}, 0, kUsage80},
      {{"--help", "--help"}, 0, kUsage80},
      {{"--help", "--foo"}, 1, TokenFailure("unknown long flag '--foo'")},
      {{"--foo", "--help"}, 1, TokenFailure("unknown long flag '--foo'")},
      {{"--help=yes"}, 1, TokenFailure("unexpected yes")},
      {{"--help="}, 1, TokenFailure("unexpected ")},
      {{"--help", "--"}, 0, kUsage80},
      // --no-help still matches the help flag.
      {{"--no-help"}, 0, kUsage80},
      // Quoting in messages escapes what the terminal should not interpret.
      {{"--cache-max-size=\x1b[2J\"\n"}, 1,
       StoreFailure(R"(parse-float: parsing "\x1b[2J\"\n": invalid syntax)")},
  };
  // None of these cases may write to standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// --help measures standard error through ForStderr, and --help-long measures standard output
// through ForStdout. COLUMNS counts only when ParseColumns accepts it: "-40" does not, so the
// width falls to the missing terminal and then to 80. "forty" falls to the standard error
// terminal, 40.
TEST(CommandLineTest, UsageFollowsTheOutputWidth) {
  const struct {
    std::vector<std::string> words;
    const char* columns;  // nullptr: COLUMNS unset
    std::optional<int> stdout_terminal;
    std::optional<int> stderr_terminal;
    std::string err;
    std::string out;
  } cases[] = {
      {{"--help"}, "80", std::nullopt, std::nullopt, kUsage80, ""},
      {{"--help"}, "40", std::nullopt, std::nullopt, kUsage40, ""},
      // COLUMNS wins over the terminal; a COLUMNS that is no whole number does not count.
      {{"--help"}, "40", 120, 120, kUsage40, ""},
      {{"--help"}, "forty", std::nullopt, 40, kUsage40, ""},
      {{"--help"}, "-40", std::nullopt, std::nullopt, kUsage80, ""},
      // Unset COLUMNS and no terminal on standard error: 80.
      {{"--help"}, nullptr, 40, std::nullopt, kUsage80, ""},
      {{"--help"}, nullptr, std::nullopt, 40, kUsage40, ""},
      // --help-long measures standard output.
      {{"--help-long"}, nullptr, 40, std::nullopt, "", kUsage40},
      {{"--help-long"}, nullptr, std::nullopt, 40, "", kUsage80},
      // Usage after a storing failure goes to standard error.
      {{"--log-level=x"}, "40", std::nullopt, std::nullopt,
       "Error parsing commandline arguments: unrecognized log level: x\n" + kUsage40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " COLUMNS=" + (c.columns ? c.columns : "unset"));
    // columns_env starts unset and is filled only for a non-null columns, so nullptr stands for an
    // unset variable rather than an empty one.
    OutputWidths widths{std::nullopt, c.stdout_terminal, c.stderr_terminal};
    if (c.columns != nullptr) widths.columns_env = c.columns;
    const Result r = Parse(c.words, widths);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// Widths from 0 up to the largest int must still give status 0 and keep every word of the help
// text.
TEST(CommandLineTest, TinyWidthsStaySane) {
  for (const char* columns : {"0", "1", "10", "25", "26", "2147483647"}) {
    const Result r = Parse({"--help"}, {columns, std::nullopt, std::nullopt});
    EXPECT_EQ(r.status, 0);
    // Every word of every help text is still there, one per line at the worst.
    EXPECT_NE(r.err.find("context-sensitive"), std::string::npos) << columns;
    EXPECT_NE(r.err.find("error]\n\n"), std::string::npos) << columns;
  }
  // At width 0 the description wraps one word per line, and flag help still starts at column 25.
  const Result r = Parse({"--help"}, {"0", std::nullopt, std::nullopt});
  EXPECT_NE(r.err.find("\nThe\nVantrel\n"), std::string::npos);
  EXPECT_NE(r.err.find("  --help                 Show\n                         context-sensitive\n"),
            std::string::npos);
}

// Completion, help-man, help-long and the completion scripts are written to out before any failure
// is reported, as long as they were matched before matching stopped. completion_bash is checked
// first, so it wins over the others. The remaining ones act in command-line order, the first one
// returning 0.
TEST(CommandLineTest, HiddenSwitchesActBeforeFailures) {
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"--help-long"}, kUsage80},
      {{"--no-help-long"}, kUsage80},  // still a match of --help-long
      {{"--help-man", "--foo"}, ManPage("vantrel")},
      {{"--completion-script-bash", "--log-level=bad"}, BashCompletionScript("vantrel")},
      {{"--completion-script-zsh", "serve"}, ZshCompletionScript("vantrel")},
      // The first of several in command-line order.
      {{"--help-man", "--help-long"}, ManPage("vantrel")},
      {{"--help", "--help-man"}, ManPage("vantrel")},
      // Completion wins over the other hidden switches.
      {{"--help-man", "--completion-bash", "--"}, kAllListedFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A switch after a token failure was never matched.
  const Result r = Parse({"--foo", "--help-man"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// CompletionCandidates receives every word, including those before --completion-bash. A partial
// flag gets all listed flags, while a whole flag name, a value or a positional word gets nothing.
TEST(CommandLineTest, CompletesFlagNames) {
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"--completion-bash"}, ""},
      {{"--completion-bash", "--"}, kAllListedFlags},
      {{"--completion-bash", "--li"}, kAllListedFlags},  // every listed flag, not only matches
      {{"--completion-bash", "--help-m"}, kAllListedFlags},
      {{"--completion-bash", "--listen-address=x"}, kAllListedFlags},
      {{"--completion-bash", "--listen-address"}, ""},  // a whole flag name
      {{"--completion-bash", "--help-man"}, ""},
      {{"--completion-bash", "--listen-address", "0.0"}, ""},
      {{"--completion-bash", ""}, ""},
      {{"--completion-bash", "-"}, ""},
      {{"--completion-bash", "serve"}, ""},
      // After "--" the word is positional, or the value of a flag.
      {{"--completion-bash", "--", "--li"}, ""},
      {{"--completion-bash", "--listen-address", "--", "--li"}, ""},
      {{"--completion-bash", "--", "--"}, ""},
      {{"--cache-max-size=1", "--completion-bash", "--ca"}, kAllListedFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Storing stops at the first failure, so a later --completion-bash is never
  // stored and the token failure is reported.
  const Result r = Parse({"--listen-address=a", "--listen-address=b", "--completion-bash", "--x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, TokenFailure("unknown long flag '--x'"));
}

// Each piece is searched from where the previous one was found, so the pieces must appear in this
// order. In the page, hyphens are escaped as \- and flag forms are set in bold.
TEST(HelpOutputTest, ManPageOutline) {
  const std::string page = ManPage("vantrel");
  EXPECT_TRUE(page.starts_with(".TH \"vantrel\" 1 \"\" \"\"\n")) << page;
  size_t at = 0;
  for (const char* piece :
       {".SH \"NAME\"\nvantrel\n", ".SH \"SYNOPSIS\"\n.TP\n\\fBvantrel [<flags>]\\fR\n",
        ".SH \"DESCRIPTION\"\nThe Vantrel\n", ".SH \"OPTIONS\"\n",
        ".TP\n\\fB\\-\\-help\\fR\nShow context\\-sensitive help (also try \\-\\-help\\-long and "
        "\\-\\-help\\-man).\n",
        ".TP\n\\fB\\-\\-listen\\-address=\"0.0.0.0:3101\"\\fR\nAddress to listen on.\n",
        ".TP\n\\fB\\-\\-log\\-level=info\\fR\nOnly log messages"}) {
    const size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << page;
    at = found;
  }
  size_t paragraphs = 0;
  // Counts ".TP" paragraphs: one for the synopsis and one for each of the 9 listed flags.
  for (size_t p = page.find(".TP\n"); p != std::string::npos; p = page.find(".TP\n", p + 1)) ++paragraphs;
  EXPECT_EQ(paragraphs, 1u + 9u);  // the synopsis and one per listed flag
  // --help-long is a hidden flag, so it must not get a bold entry of its own.
  EXPECT_EQ(page.find("help-long\\fR"), std::string::npos);  // hidden flags are left out
}

// The program name is placed into generated shell code. In function names, characters that are not
// name characters become "_". In commands, the name is single-quoted, with each quote written as
// '\''. In the zsh header, a newline becomes "_".
TEST(HelpOutputTest, CompletionScripts) {
  const std::string bash = BashCompletionScript("vantrel");
  EXPECT_NE(bash.find("_vantrel_bash_autocomplete() {"), std::string::npos) << bash;
  EXPECT_NE(bash.find("vantrel --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\""), std::string::npos);
  EXPECT_NE(bash.find("complete -F _vantrel_bash_autocomplete -o default vantrel\n"), std::string::npos);

  const std::string zsh = ZshCompletionScript("vantrel");
  EXPECT_TRUE(zsh.starts_with("#compdef vantrel\n")) << zsh;
  EXPECT_NE(zsh.find("vantrel --completion-bash \"${(@)words[2,CURRENT]}\""), std::string::npos);
  EXPECT_NE(zsh.find("compdef _vantrel vantrel\n"), std::string::npos);

  // A strange program name cannot inject shell code.
  const std::string odd = BashCompletionScript("x'y;$(z)");
  EXPECT_NE(odd.find("_x_y___z__bash_autocomplete()"), std::string::npos) << odd;
  EXPECT_NE(odd.find("opts=$('x'\\''y;$(z)' --completion-bash"), std::string::npos) << odd;
  EXPECT_TRUE(ZshCompletionScript("a\nrm -rf x").starts_with("#compdef a_rm -rf x\n"));
}

// A trailing slash is ignored, so "./bin/vt/" gives "vt". An empty argv[0], or no argv at all,
// gives "vantrel".
TEST(CommandLineTest, ApplicationNameFromWordZero) {
  const char* full[] = {"/usr/local/bin/vantrel-edge", nullptr};
  EXPECT_EQ(ApplicationName(1, full), "vantrel-edge");
  const char* slashed[] = {"./bin/vt/", nullptr};
  EXPECT_EQ(ApplicationName(1, slashed), "vt");
  const char* empty[] = {"", nullptr};
  EXPECT_EQ(ApplicationName(1, empty), "vantrel");
  EXPECT_EQ(ApplicationName(0, nullptr), "vantrel");

  std::ostringstream out, err;
  Config cfg = DefaultConfig;
  // The app_name argument, not argv, heads the second line of a token-failure report.
  EXPECT_EQ(ParseCommandLine("vt", {"--foo"}, cfg, out, err, {}), 1);
  EXPECT_EQ(err.str(),
            "Error parsing commandline arguments: unknown long flag '--foo'\nvt: error: unknown long flag '--foo'\n");
}

// Argument files live in a directory of their own for each test.
class ArgumentFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer. ASSERT_NE in
  // SetUp stops the test before any file is written.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "cli_args_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Only files written through Write are unlinked, then the directory is removed.
  void TearDown() override {
    for (const std::string& path : files_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }

  // Binary mode keeps "\r\n" and a final "\r" exactly as given, which the carriage-return cases
  // depend on.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// "level" shows a "#" line being skipped. In "outer", "@inner" is expanded where it stands,
// "#@nothing" is a comment so it is never opened, and the last line counts without a newline. "cr"
// ends in "k\r", whose carriage return is dropped at end of file. "exact" holds a line of exactly
// kMaxArgumentLine bytes, which is still accepted.
TEST_F(ArgumentFileTest, LinesStandInPlaceOfTheWord) {
  const std::string level = Write("level", "# chosen for the test\n--log-level=debug\n");
  const std::string inner = Write("inner", "--cache-max-size\r\n7\r\n");
  const std::string outer = Write("outer", "--listen-address=x\n@" + inner + "\n#@nothing\n--cache-item-ttl=3");
  const std::string value = Write("value", "1.2.3.4:5\n");
  const std::string empty = Write("empty", "");
  const std::string cr = Write("cr", "--keystone-address\r\nk\r");
  const std::string exact = Write("exact", "--listen-address\n" + std::string(64 * 1024, 'a') + "\n");

  const struct {
    std::vector<std::string> words;
    std::function<void(const Config&)> check;
  } cases[] = {
      {{"@" + level}, [](const Config& c) { EXPECT_EQ(c.LogLevel.String(), "debug"); }},
      {{"@" + outer},
       [](const Config& c) {
         EXPECT_EQ(c.ListenAddress, "x");
         EXPECT_EQ(c.CacheMaxSize, 7);
         EXPECT_EQ(c.CacheItemTTL, 3);
       }},
      {{"--listen-address", "@" + value}, [](const Config& c) { EXPECT_EQ(c.ListenAddress, "1.2.3.4:5"); }},
      {{"@" + empty, "--listen-address", "@" + empty, "y"}, [](const Config& c) { EXPECT_EQ(c.ListenAddress, "y"); }},
      {{"@" + cr}, [](const Config& c) { EXPECT_EQ(c.KeystoneAddress, "k"); }},
      {{"@" + exact}, [](const Config& c) { EXPECT_EQ(c.ListenAddress.size(), 64u * 1024u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, std::nullopt);
    EXPECT_EQ(r.err, "");
    c.check(r.cfg);
  }
}

// Every argument-file problem becomes a token failure with status 1 and no usage text, whether it
// happens at a flag or at a flag's value.
TEST_F(ArgumentFileTest, FailuresAreTokenFailures) {
  // The empty last line becomes an empty word, which is reported as "unexpected ".
  const std::string blank = Write("blank", "--log-level=warn\n\n");
  // 65537 bytes is one more than kMaxArgumentLine, so the line counts as too long.
  const std::string longer = Write("long", "--listen-address\n" + std::string(64 * 1024 + 1, 'a') + "\n");
  // The file names itself, so each expansion adds one to the depth until Expand refuses at
  // kMaxArgumentFileDepth, 64.
  const std::string loop = Write("loop", "@" + dir_ + "/loop\n");
  const std::string flag = Write("flag", "--foo\n");
  const std::string missing = dir_ + "/missing";
  // Paths in messages are quoted by QuoteText, so expected messages open with a quote before the
  // directory.
  const std::string q = "\"" + dir_;  // paths are quoted in messages

  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"@"}, "expected @ file to expand arguments from"},
      {{"--listen-address", "@"}, "expected @ file to expand arguments from"},
      {{"@" + missing}, "failed to open arguments file " + q + "/missing\": no such file or directory"},
      {{"--listen-address", "@" + missing}, "failed to open arguments file " + q + "/missing\": no such file or directory"},
      {{"@" + dir_}, "failed to read arguments from " + q + "\": is a directory"},
      {{"@" + longer}, "failed to read arguments from " + q + "/long\": line longer than 64 KiB"},
      {{"@" + loop}, "failed to read arguments from " + q + "/loop\": argument files nested more than 64 deep"},
      {{"@" + blank}, "unexpected "},  // an empty line is an empty word
      {{"--listen-address", "@" + flag}, "expected argument for flag '--listen-address'"},
      {{"--", "@" + blank}, "unexpected @" + blank},  // no expansion after "--"
  };
  // Each case must fail with status 1 and report the message in the token-failure shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, TokenFailure(c.message));
  }
}

}  // namespace
}  // namespace vantrel::cli
