#include "promql/regex.h"

#include <re2/re2.h>

#include "promql/quote.h"

namespace vantrel::promql {
namespace {

// A checker for the simple patterns that dashboards use most (".*", ".+",
// "a|b", "5..", "node_.+", "[0-9]+", "\\d+", "(foo|bar)", "(?i)abc",
// "x{2,3}"), so that the costly RE2 compile is skipped for them. It accepts
// only a conservative subset of RE2's syntax in which every text is a valid
// expression and whether it matches the empty string follows from its
// structure. Anything else, and anything it is unsure of, is left to RE2.
class SimplePattern {
 public:
  // Returns true with *matches_empty set when the pattern is in the subset
  // (and therefore valid); false when RE2 must decide.
  static bool Check(std::string_view pattern, bool* matches_empty) {
    if (pattern.size() > kMaxLength) return false;
    SimplePattern p(pattern);
    bool empty = false;
    if (!p.Alternation(&empty, 0) || p.pos_ != pattern.size()) return false;
    *matches_empty = empty;
    return true;
  }

 private:
  static constexpr std::size_t kMaxLength = 256;
  static constexpr int kMaxDepth = 8;
  static constexpr int kMaxRepeat = 1000;

  explicit SimplePattern(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  static bool IsLiteral(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ' ' || c == ',' || c == ':' || c == '/' || c == '=' || c == '@' ||
           c == '%' || c == '&' || c == '~' || c == '!' || c == '<' || c == '>' || c == ';' ||
           c == '#' || c == '\'' || c == '"' || c == '`';
  }
  static bool IsClassEscape(char c) {
    return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S';
  }
  static bool IsEscapedPunct(char c) {
    return c == '.' || c == '\\' || c == '*' || c == '+' || c == '?' || c == '(' || c == ')' ||
           c == '[' || c == ']' || c == '{' || c == '}' || c == '|' || c == '^' || c == '$' ||
           c == '-' || c == '/';
  }

  // alternation := sequence ("|" sequence)*
  bool Alternation(bool* empty, int depth) {
    if (depth > kMaxDepth) return false;
    bool any_empty = false;
    for (;;) {
      bool seq_empty = true;
      if (!Sequence(&seq_empty, depth)) return false;
      any_empty |= seq_empty;
      if (AtEnd() || Peek() != '|') break;
      ++pos_;
    }
    *empty = any_empty;
    return true;
  }

  // sequence := (atom [quantifier] | "(?i)")*
  bool Sequence(bool* empty, int depth) {
    bool all_empty = true;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      if (s_.substr(pos_, 4) == "(?i)") {
        pos_ += 4;
        continue;
      }
      bool atom_empty = false;
      bool atom_counted = false;  // holds a counted repetition
      if (!Atom(&atom_empty, &atom_counted, depth)) return false;
      if (!Quantifier(&atom_empty, atom_counted)) return false;
      all_empty = all_empty && atom_empty;
    }
    *empty = all_empty;
    return true;
  }

  bool Atom(bool* empty, bool* counted, int depth) {
    const unsigned char c = static_cast<unsigned char>(Peek());
    if (IsLiteral(static_cast<char>(c)) || c == '.') {
      ++pos_;
      return true;
    }
    if (c >= 0x80) {
      int width;
      if (DecodeUtf8(s_, pos_, &width) < 0) return false;
      pos_ += width;
      return true;
    }
    if (c == '\\') {
      if (pos_ + 1 >= s_.size()) return false;
      char e = s_[pos_ + 1];
      if (!IsClassEscape(e) && !IsEscapedPunct(e)) return false;
      pos_ += 2;
      return true;
    }
    if (c == '[') return Class();
    if (c == '(') {
      ++pos_;
      if (s_.substr(pos_, 2) == "?:") {
        pos_ += 2;
      } else if (!AtEnd() && Peek() == '?') {
        return false;  // named groups and other flags
      }
      const std::size_t counted_before = counted_repeats_;
      if (!Alternation(empty, depth + 1)) return false;
      if (AtEnd() || Peek() != ')') return false;
      ++pos_;
      *counted = counted_repeats_ != counted_before;
      return true;
    }
    return false;  // quantifier without atom, anchors, ')' and the rest
  }

  // class := "[" ["^"] item+ "]", items being plain characters, ranges of
  // them in order, or \d \w \s and their negations. A class never matches
  // the empty string.
  bool Class() {
    ++pos_;
    if (!AtEnd() && Peek() == '^') ++pos_;
    bool first = true;
    for (;;) {
      if (AtEnd()) return false;
      char c = Peek();
      if (c == ']' && !first) {
        ++pos_;
        return true;
      }
      first = false;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size() || !IsClassEscape(s_[pos_ + 1])) return false;
        pos_ += 2;
        continue;
      }
      if (!IsLiteral(c) && c != '.') return false;
      ++pos_;
      if (pos_ + 1 < s_.size() && Peek() == '-' && s_[pos_ + 1] != ']') {
        char hi = s_[pos_ + 1];
        if (!IsLiteral(hi) && hi != '.') return false;
        if (hi < c) return false;
        pos_ += 2;
      }
    }
  }

  // quantifier := ("*" | "+" | "?" | "{" m ["," [n]] "}") ["?"]
  bool Quantifier(bool* empty, bool atom_counted) {
    if (AtEnd()) return true;
    char c = Peek();
    if (c == '*' || c == '?') {
      *empty = true;
      ++pos_;
    } else if (c == '+') {
      ++pos_;
    } else if (c == '{') {
      if (atom_counted) return false;  // nested counts: RE2 limits their product
      int lo, hi;
      if (!Count(&lo, &hi)) return false;
      if (lo == 0) *empty = true;
      repeat_total_ += hi < 0 ? lo : hi;
      if (repeat_total_ > kMaxRepeat) return false;
      ++counted_repeats_;
    } else {
      return true;
    }
    if (!AtEnd() && Peek() == '?') ++pos_;  // non-greedy
    if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{')) return false;
    return true;
  }

  // "{m}", "{m,}" or "{m,n}" with m <= n <= 1000; hi = -1 for "{m,}".
  bool Count(int* lo, int* hi) {
    ++pos_;
    auto number = [&](int* out) {
      std::size_t start = pos_;
      int v = 0;
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9' && pos_ - start < 4) v = v * 10 + (s_[pos_++] - '0');
      *out = v;
      return pos_ > start && !(!AtEnd() && Peek() >= '0' && Peek() <= '9');
    };
    if (!number(lo)) return false;
    *hi = *lo;
    if (!AtEnd() && Peek() == ',') {
      ++pos_;
      *hi = -1;
      if (!AtEnd() && Peek() != '}' && !number(hi)) return false;
    }
    if (AtEnd() || Peek() != '}') return false;
    ++pos_;
    if (*lo > kMaxRepeat || *hi > kMaxRepeat || (*hi >= 0 && *hi < *lo)) return false;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t counted_repeats_ = 0;
  int repeat_total_ = 0;
};

}  // namespace

bool CheckSimplePattern(std::string_view pattern, bool* matches_empty) {
  return SimplePattern::Check(pattern, matches_empty);
}

bool CheckMatcherPatternWithRe2(std::string_view pattern, bool* matches_empty, std::string* error) {
  std::string anchored;
  anchored.reserve(pattern.size() + 6);
  anchored.append("^(?:").append(pattern).append(")$");
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  RE2 re(anchored, options);
  if (!re.ok()) {
    *error = "invalid regular expression: " + re.error();
    return false;
  }
  *matches_empty = RE2::FullMatch("", re);
  return true;
}

bool CheckMatcherPattern(std::string_view pattern, bool* matches_empty, std::string* error) {
  if (SimplePattern::Check(pattern, matches_empty)) return true;
  return CheckMatcherPatternWithRe2(pattern, matches_empty, error);
}

}  // namespace vantrel::promql
