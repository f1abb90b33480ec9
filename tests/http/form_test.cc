/*
 * Table tests for the form helpers: ParseQuery and AppendQuery decode URL query text into Values,
 * EncodeQuery writes Values back, MediaType and MediaTypeParams split a Content-Type value,
 * AppendMultipartFields reads a multipart body, and ParseRequestForm combines them for one
 * request. The tables pin the edge cases: which pieces are dropped, in what order a body's and a
 * URL's values appear, and when a body is ignored entirely.
 */
#include "http/form.h"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(ParseQueryTest, Table) {
  struct Case {
    std::string_view query;
    Values want;
    // all_taken is AppendQuery's return, true only when no piece was dropped; a piece with ";" or
    // a broken escape is dropped while the others are kept, so "a=1;b=2&c=3" keeps only c.
    bool all_taken;
  };
  const Case cases[] = {
      {"", {}, true},
      {"a=1", {{"a", {"1"}}}, true},
      {"a=1&a=2&b=3", {{"a", {"1", "2"}}, {"b", {"3"}}}, true},
      {"&&a=1&&", {{"a", {"1"}}}, true},
      {"a", {{"a", {""}}}, true},
      {"a=", {{"a", {""}}}, true},
      {"=v", {{"", {"v"}}}, true},
      {"a=b=c", {{"a", {"b=c"}}}, true},
      {"q=up+%7Bjob%3D%22x%22%7D", {{"q", {"up {job=\"x\"}"}}}, true},
      {"a%20b=c+d", {{"a b", {"c d"}}}, true},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, false},
      {"a=%zz&b=%41", {{"b", {"A"}}}, false},
      {"%=1&b=2", {{"b", {"2"}}}, false},
      {"a=%4", {}, false},
      {"x=%e2%82%ac", {{"x", {"\xe2\x82\xac"}}}, true},
  };
  for (const Case& c : cases) {
    // Each case runs through AppendQuery into an empty map and through ParseQuery, and both must
    // give the same values.
    Values got;
    EXPECT_EQ(AppendQuery(c.query, got), c.all_taken) << c.query;
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(ParseQuery(c.query), c.want) << c.query;
  }
}

TEST(ParseQueryTest, AppendsAfterExistingValues) {
  Values v{{"a", {"first"}}};
  // Values for a name already present are appended after the existing ones rather than replacing
  // them.
  AppendQuery("a=second&b=x", v);
  EXPECT_EQ(v, (Values{{"a", {"first", "second"}}, {"b", {"x"}}}));
}

TEST(EncodeQueryTest, Table) {
  struct Case {
    Values values;
    std::string_view want;
  };
  // Names come out in byte order (Z, then _, then a), a name with an empty list writes nothing, a
  // space becomes "+", and every byte other than letters, digits and -_.~ is percent-encoded with
  // upper-case hex digits.
  const Case cases[] = {
      {{}, ""},
      {{{"b", {"2"}}, {"a", {"1"}}}, "a=1&b=2"},
      {{{"a", {"x", "y"}}}, "a=x&a=y"},
      {{{"a", {}}, {"b", {""}}}, "b="},
      {{{"query", {"up{project_id=\"p 1\"}"}}},
       "query=up%7Bproject_id%3D%22p+1%22%7D"},
      {{{"k", {"-_.~!*'()/?&=+%"}}}, "k=-_.~%21%2A%27%28%29%2F%3F%26%3D%2B%25"},
      {{{"Z", {"1"}}, {"a", {"2"}}, {"_", {"3"}}}, "Z=1&_=3&a=2"},
      {{{"u", {"\xc3\xa9\x7f"}}}, "u=%C3%A9%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeQuery(c.values), c.want);
    // What is encoded parses back to the same map (names with values).
    Values back = ParseQuery(EncodeQuery(c.values));
    // Only names with values are compared, because a name with an empty list is never encoded and
    // so cannot come back.
    for (const auto& [name, list] : c.values) {
      if (!list.empty()) {
        EXPECT_EQ(back[name], list);
      }
    }
  }
}

TEST(MediaTypeTest, Table) {
  struct Case {
    std::string_view value, want;
  };
  // MediaType lower-cases and trims the type and drops its parameters; a single token such as
  // "form-data" is kept, while text with a blank inside, more than one slash or nothing before the
  // slash gives "".
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8",
       "application/x-www-form-urlencoded"},
      {"  multipart/form-data ; boundary=x", "multipart/form-data"},
      {"form-data; name=a", "form-data"},
      {"", ""},
      {"text/plain garbage", ""},
      {"a/b/c", ""},
      {"/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaType(c.value), c.want) << c.value;
  }
}

TEST(MediaTypeParamsTest, Table) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string_view value;
    std::optional<Params> want;
  };
  // Parameter names are lower-cased and quoted values unquoted, a backslash before a quote
  // escaping it while "C:\x.txt" keeps its backslash; a repeated name, a missing "=", an unclosed
  // quote or an empty name fails the whole value with nullopt.
  const Case cases[] = {
      {"text/plain", Params{}},
      {"multipart/form-data; boundary=abc", Params{{"boundary", "abc"}}},
      {"multipart/form-data; BOUNDARY=\"a b;c\"", Params{{"boundary", "a b;c"}}},
      {"form-data; name=\"a\\\"b\"; filename=\"C:\\x.txt\"",
       Params{{"name", "a\"b"}, {"filename", "C:\\x.txt"}}},
      {"text/plain; charset=utf-8;", Params{{"charset", "utf-8"}}},
      {"text/plain; a=1; a=2", std::nullopt},
      {"text/plain; a", std::nullopt},
      {"text/plain; a=\"unclosed", std::nullopt},
      {"text/plain; =x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaTypeParams(c.value), c.want) << c.value;
  }
}

TEST(MultipartTest, Table) {
  struct Case {
    std::string_view name;
    std::string body;
    Values want;
  };
  // Only parts with a form-data disposition, a name and no filename are kept; a delimiter is a
  // whole line of "--" and the boundary, trailing blanks allowed, so "--XBy" stays content; a
  // truncated part or a header line without a colon stops reading but keeps the fields already
  // read.
  const Case cases[] = {
      {"two fields",
       "--XB\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nup\r\n"
       "--XB\r\nContent-Disposition: form-data; name=\"time\"\r\n\r\n5\r\n"
       "--XB--\r\n",
       {{"query", {"up"}}, {"time", {"5"}}}},
      {"preamble, epilogue, repeated name, multi-line value",
       "preamble\r\n--XB\r\ncontent-disposition: form-data; name=a\r\n"
       "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
       "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n"
       "--XB--\r\nepilogue",
       {{"a", {"line1\r\nline2", ""}}}},
      {"file parts and unnamed parts are skipped",
       "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\""
       "\r\n\r\nfile body\r\n"
       "--XB\r\nContent-Disposition: attachment; name=\"att\"\r\n\r\nx\r\n"
       "--XB\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
       "--XB\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n"
       "--XB--",
       {{"k", {"v"}}}},
      {"bare line feeds",
       "--XB\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XB--\n",
       {{"a", {"1"}}}},
      {"boundary text inside content is not a delimiter",
       "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
       "x\r\n--XBy\r\n--XB  \r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XB--",
       {{"a", {"x\r\n--XBy"}}, {"b", {"2"}}}},
      {"truncated body keeps complete fields",
       "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XB\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nhalf a val",
       {{"a", {"1"}}}},
      {"garbage after a part stops reading",
       "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XB\r\nno colon here\r\n\r\nzzz\r\n--XB--",
       {{"a", {"1"}}}},
      {"no delimiter at all", "just some text\r\n", {}},
      {"empty body", "", {}},
      {"extended name",
       "--XB\r\nContent-Disposition: form-data; name*=UTF-8''%C3%A9t%C3%A9"
       "\r\n\r\nsummer\r\n--XB--",
       {{"\xc3\xa9t\xc3\xa9", {"summer"}}}},
  };
  for (const Case& c : cases) {
    Values got;
    // The boundary is passed without the two leading dashes that the body's delimiter lines carry.
    AppendMultipartFields(c.body, "XB", got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseRequestFormTest, Table) {
  const std::string multipart_body =
      "--b1\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nbody\r\n"
      "--b1--\r\n";
  // One byte over kMaxFormBody, so this body is ignored even though too_large is false.
  const std::string big_body(kMaxFormBody + 1, 'a');
  struct Case {
    std::string_view name;
    std::string_view method;
    std::optional<std::string_view> content_type;
    std::string_view raw_query;
    std::string_view body;
    bool too_large;
    Values want;
  };
  // POST, PUT and PATCH read a body while GET and DELETE never do; an urlencoded body's values
  // come before the URL's, a multipart body's after them, and an oversized or flagged body,
  // another content type, or a multipart type without one valid boundary adds nothing from the
  // body.
  const Case cases[] = {
      {"GET uses only the URL", "GET", std::nullopt, "q=url&x=1", "q=body",
       false, {{"q", {"url"}}, {"x", {"1"}}}},
      {"POST form body comes first", "POST",
       "application/x-www-form-urlencoded", "q=url", "q=body&t=1", false,
       {{"q", {"body", "url"}}, {"t", {"1"}}}},
      {"media type case and charset ignored", "PUT",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "", "q=body", false,
       {{"q", {"body"}}}},
      {"PATCH reads the body", "PATCH", "application/x-www-form-urlencoded",
       "", "q=1", false, {{"q", {"1"}}}},
      {"GET never reads a form body", "GET",
       "application/x-www-form-urlencoded", "q=url", "q=body", false,
       {{"q", {"url"}}}},
      {"DELETE never reads a form body", "DELETE",
       "application/x-www-form-urlencoded", "", "q=body", false, {}},
      {"too large body contributes nothing", "POST",
       "application/x-www-form-urlencoded", "q=url", "q=body", true,
       {{"q", {"url"}}}},
      {"oversized body text contributes nothing", "POST",
       "application/x-www-form-urlencoded", "q=url", big_body, false,
       {{"q", {"url"}}}},
      {"other content types use only the URL", "POST", "text/plain", "q=url",
       "q=body", false, {{"q", {"url"}}}},
      {"multipart: URL first then body", "POST",
       "multipart/form-data; boundary=b1", "q=url", multipart_body, false,
       {{"q", {"url", "body"}}}},
      {"multipart without boundary", "POST", "multipart/form-data", "q=url",
       multipart_body, false, {{"q", {"url"}}}},
      {"multipart with a broken parameter", "POST",
       "multipart/form-data; boundary=b1; boundary=b2", "", multipart_body,
       false, {}},
      {"bad pieces dropped from body and URL", "POST",
       "application/x-www-form-urlencoded", "a=%zz&b=1;c=2&q=u", "q=%&q=b",
       false, {{"q", {"b", "u"}}}},
  };
  for (const Case& c : cases) {
    // With too_large set, the body text is ignored whatever it holds, as the POST case with a
    // valid body shows.
    EXPECT_EQ(ParseRequestForm(c.method, c.content_type, c.raw_query, c.body,
                               c.too_large),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace vantrel::http
