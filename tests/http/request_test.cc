/*
 * Checks two parts of Request and one part of Response. Request finds headers without regard to
 * letter case, returning the first match or every match in order. Request also builds its form
 * once from the URL query and a urlencoded body and caches it until Reset. Response::SetHeader
 * collapses every case spelling of a name into one entry.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(RequestTest, HeadersIgnoreLetterCase) {
  Request r;
  r.headers = {{"X-Auth-Token", "t1"},
               {"cookie", "a=1"},
               {"COOKIE", "b=2"},
               {"Empty", ""}};
  EXPECT_EQ(r.Header("x-auth-token"), "t1");
  EXPECT_EQ(r.Header("Cookie"), "a=1");
  // An empty value still counts as a present header, unlike the nullopt for a missing one.
  EXPECT_EQ(r.Header("empty"), "");
  EXPECT_EQ(r.Header("Authorization"), std::nullopt);
  EXPECT_EQ(r.HeaderValues("Cookie"),
            (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_TRUE(r.HeaderValues("X-Missing").empty());
}

TEST(RequestTest, FormValueTakesTheFirstValueAndParsesOnce) {
  Request r;
  r.method = "POST";
  r.raw_query = "query=from_url&time=5";
  r.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  r.body = "query=from_body&all_projects=true";
  // Body values are looked up before URL values, so "query" yields the body's value while "time"
  // exists only in the URL.
  EXPECT_EQ(r.FormValue("query"), "from_body");
  EXPECT_EQ(r.FormValue("time"), "5");
  EXPECT_EQ(r.FormValue("all_projects"), "true");
  EXPECT_EQ(r.FormValue("missing"), "");
  // The form is kept from the first lookup on.
  r.body = "query=changed";
  EXPECT_EQ(r.FormValue("query"), "from_body");
  // Reset forgets it.
  r.Reset();
  EXPECT_TRUE(r.method.empty() && r.headers.empty() && r.body.empty());
  r.raw_query = "query=again";
  EXPECT_EQ(r.FormValue("query"), "again");
}

TEST(RequestTest, FormValueOfOversizedBodyUsesOnlyTheUrl) {
  Request r;
  r.method = "POST";
  r.raw_query = "query=from_url";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = "query=from_body";
  // With body_too_large set the body is not parsed, leaving only the URL query as a source.
  r.body_too_large = true;
  EXPECT_EQ(r.FormValue("query"), "from_url");
}

TEST(ResponseTest, SetHeaderReplacesEverySpelling) {
  Response r;
  r.headers = {{"content-type", "a"}, {"X-Other", "1"}, {"Content-Type", "b"}};
  // The new value takes the slot of the first matching entry (index 0) and the later
  // "Content-Type" duplicate is removed, so X-Other keeps its relative order. A name not yet
  // present is appended at the end.
  r.SetHeader("Content-Type", "application/json");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "Content-Type");
  EXPECT_EQ(r.headers[0].value, "application/json");
  EXPECT_EQ(r.headers[1].name, "X-Other");
  r.SetHeader("Allow", "GET");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[2].value, "GET");
}

}  // namespace
}  // namespace vantrel::http
