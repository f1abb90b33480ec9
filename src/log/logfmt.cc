#include "log/logfmt.h"

#include <cstdint>

namespace vantrel::log {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte at
// s[i] does not start one (stray continuation byte, overlong form, surrogate,
// beyond U+10FFFF, or cut short). Each such byte is treated on its own.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
    const unsigned b1 = at(1);
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    const unsigned b1 = at(1);
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

bool IsReplacementChar(std::string_view s, size_t i) {
  return s.compare(i, 3, "\xEF\xBF\xBD") == 0;
}

// Bytes that force quotes on a value and are removed from keys when they
// stand alone as ASCII: the blank and below, "=" and the double quote.
bool IsSpecialAscii(unsigned char c) { return c <= 0x20 || c == '=' || c == '"'; }

// Whether a value must be quoted: it has a special ASCII byte, an invalid
// UTF-8 byte or a U+FFFD character.
bool NeedsQuotes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (IsSpecialAscii(c)) return true;
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0 || IsReplacementChar(s, i)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t plain = 0;  // start of the run of bytes copied unchanged
  const auto flush = [&](size_t end) { out->append(s.data() + plain, end - plain); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n != 0 && !IsReplacementChar(s, i)) {
        i += n;
        continue;
      }
      flush(i);
      out->append("\\ufffd");
      i += n == 0 ? 1 : n;
      plain = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    ++i;
    plain = i;
  }
  flush(s.size());
  out->push_back('"');
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuotes(s)) {
    AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

// Appends the key with every special byte, invalid UTF-8 byte and U+FFFD
// removed. Returns false when nothing is left.
bool AppendCleanKey(std::string* out, std::string_view s) {
  const size_t start = out->size();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!IsSpecialAscii(c)) out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      ++i;
    } else {
      if (!IsReplacementChar(s, i)) out->append(s.data() + i, n);
      i += n;
    }
  }
  return out->size() > start;
}

// Days since 1970-01-01 to a proleptic Gregorian date, by whole 400-year
// eras (146097 days each) so that it holds for any day, before 1970 too.
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;  // shift the epoch to 0000-03-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;                                // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                 // March = 0
  *day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Appends v (non-negative) in exactly `width` decimal digits.
void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out->append(buf, static_cast<size_t>(width));
}

// Writes the value of one element; keys are handled by the caller.
void AppendValue(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return;
    case Value::Kind::kText:
    case Value::Kind::kError:
      // Quoted so that it cannot be mistaken for an absent value.
      if (v.text() == "null") {
        out->append("\"null\"");
      } else {
        AppendText(out, v.text());
      }
      return;
    case Value::Kind::kBytes:
      AppendText(out, v.text());
      return;
    case Value::Kind::kLevel:
      out->append(LevelName(v.level()));
      return;
    case Value::Kind::kTime:
      AppendTimestamp(out, v.time());
      return;
    case Value::Kind::kOpaque:
      out->append("(UNSUPPORTED)");
      return;
  }
}

// Writes the key of one pair. Returns 1 when written, 0 when the key has no
// text form and its pair is to be skipped, -1 when the event must fail.
int AppendKey(std::string* out, const Value& k) {
  switch (k.kind()) {
    case Value::Kind::kNull:
      return -1;
    case Value::Kind::kOpaque:
      return 0;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kError:
      return AppendCleanKey(out, k.text()) ? 1 : -1;
    case Value::Kind::kLevel:
      out->append(LevelName(k.level()));
      return 1;
    case Value::Kind::kTime: {
      std::string text;
      AppendTimestamp(&text, k.time());
      return AppendCleanKey(out, text) ? 1 : -1;
    }
  }
  return -1;
}

}  // namespace

std::optional<std::string> AppendLogfmt(std::string* line,
                                        std::span<const Value> keyvals) {
  static const Value kMissing("(MISSING)");
  const size_t start = line->size();
  bool first = true;
  for (size_t i = 0; i < keyvals.size(); i += 2) {
    const Value& value = i + 1 < keyvals.size() ? keyvals[i + 1] : kMissing;
    const size_t pair_start = line->size();
    if (!first) line->push_back(' ');
    const int key = AppendKey(line, keyvals[i]);
    if (key == 0) {
      line->resize(pair_start);
      continue;
    }
    if (key < 0) {
      line->resize(start);
      return keyvals[i].kind() == Value::Kind::kNull
                 ? "log: null key"
                 : "log: key is empty after removing invalid characters";
    }
    line->push_back('=');
    AppendValue(line, value);
    first = false;
  }
  return std::nullopt;
}

void AppendTimestamp(std::string* line, const struct timespec& t) {
  // Normalise so that the nanoseconds lie in [0, 1e9) whatever the source.
  int64_t sec = t.tv_sec + t.tv_nsec / 1000000000;
  int64_t nsec = t.tv_nsec % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  int64_t days = sec / 86400;
  int64_t sod = sec % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);

  // YYYY-MM-DDTHH:MM:SS; years outside 0000-9999 cannot come from a real
  // clock but are still written in full rather than cut.
  if (year >= 0 && year <= 9999) {
    AppendDigits(line, year, 4);
  } else {
    line->append(std::to_string(year));
  }
  line->push_back('-');
  AppendDigits(line, month, 2);
  line->push_back('-');
  AppendDigits(line, day, 2);
  line->push_back('T');
  AppendDigits(line, sod / 3600, 2);
  line->push_back(':');
  AppendDigits(line, sod / 60 % 60, 2);
  line->push_back(':');
  AppendDigits(line, sod % 60, 2);
  if (nsec != 0) {
    char frac[10];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + nsec % 10);
      nsec /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    line->push_back('.');
    line->append(frac, static_cast<size_t>(len));
  }
  line->push_back('Z');
}

}  // namespace vantrel::log
