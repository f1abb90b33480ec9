/*
 * Table-driven tests of the two reply readers and of the Scope questions asked of their records.
 * Each table pairs a named body with the record it should give, built with MakeValidatedToken or
 * MakeSession, and compares with the records' operator==. On a mismatch, Describe prints both
 * records on one line each, so the failing case can be read without a debugger. The scope tests
 * read a body first and then ask through a const Scope&, so both parsing and the overridden rules
 * are exercised together.
 */
#include "auth/identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::auth {
namespace {

using Texts = std::vector<std::string>;

// Builds an expected Keystone record. An empty text or an empty list here stands for a missing
// key, because a Token cannot tell missing from empty. Role names become TokenRole entries in the
// given order.
ValidatedToken MakeValidatedToken(std::string domainId, std::string id,
                                  std::string name, Texts roleNames) {
  // Starts from the default record, so any field not set below keeps the reader's starting state.
  ValidatedToken v;
  v.Token.Project.Domain.Id = std::move(domainId);
  v.Token.Project.Id = std::move(id);
  v.Token.Project.Name = std::move(name);
  // The names arrive by value, so moving them out leaves the caller's list untouched.
  for (std::string& n : roleNames) v.Token.Roles.push_back({std::move(n)});
  return v;
}

// Builds an expected Session. A nullopt roleIds gives absent Roles, while Texts{} gives a present,
// empty list. The readers produce these two states differently: null gives absent, and a wrong
// type gives present and empty.
Session MakeSession(bool superuser, std::optional<Texts> roleIds,
                    std::optional<std::string> domainId,
                    std::optional<std::string> projectId) {
  Session s;
  s.IsSuperuser = superuser;
  if (roleIds) {
    // Emplaced before the loop, so that an empty Texts still yields a present list rather than an
    // absent one.
    s.Roles.emplace();
    for (std::string& id : *roleIds) s.Roles->push_back({std::move(id)});
  }
  s.DomainId = std::move(domainId);
  s.ProjectId = std::move(projectId);
  return s;
}

// A one-line rendering used only in failure messages. Each role is followed by a comma: two roles
// "a" and "b" print as "roles=[a,b,]".
std::string Describe(const ValidatedToken& v) {
  std::string out = "domain=" + v.Token.Project.Domain.Id +
                    " id=" + v.Token.Project.Id +
                    " name=" + v.Token.Project.Name + " roles=[";
  for (const TokenRole& r : v.Token.Roles) out += r.Name + ",";
  return out + "]";
}

// Keeps absent apart from present-empty. Absent prints the word absent, while an empty text prints
// a pair of quote marks with nothing between them.
std::string Describe(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "absent";
}

// For example, MakeSession(true, Texts{}, std::nullopt, "p") renders as superuser=1 roles=[]
// domain=absent project="p".
std::string Describe(const Session& s) {
  std::string out = std::string("superuser=") + (s.IsSuperuser ? "1" : "0") +
                    " roles=";
  if (s.Roles) {
    out += "[";
    for (const SessionRole& r : *s.Roles) out += r.Id + ",";
    out += "]";
  } else {
    out += "absent";
  }
  return out + " domain=" + Describe(s.DomainId) +
         " project=" + Describe(s.ProjectId);
}

// Each case is a name, a raw body and the whole record expected. Most cases change one field from
// the empty record, so a wrong rule shows up as a single differing field.
TEST(ReadValidatedTokenTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    ValidatedToken want;
  };
  // The expected result for every body that is not one well-formed JSON object, since
  // ReadValidatedToken then returns a default record.
  const ValidatedToken empty;
  // The cases are grouped as key folding, null, wrong types, keys given twice, non-object top
  // level, and malformed bodies. In the null case for records, null after the project object
  // leaves p1 in place, because SetNull changes nothing for a record target.
  const Case cases[] = {
      {"full reply",
       R"({"token":{"project":{"domain":{"id":"default","name":"Default"},)"
       R"("id":"p1","name":"admin"},"roles":[{"id":"r1","name":"member"},)"
       R"({"id":"r2","name":"viewer"}],"expires_at":"2030-01-01T00:00:00Z"}})",
       MakeValidatedToken("default", "p1", "admin", {"member", "viewer"})},
      {"keys in capitals",
       R"({"TOKEN":{"PROJECT":{"DOMAIN":{"ID":"default"},"ID":"p1",)"
       R"("NAME":"admin"},"ROLES":[{"NAME":"viewer"}]}})",
       MakeValidatedToken("default", "p1", "admin", {"viewer"})},
      {"keys in mixed case",
       R"({"Token":{"pRoJeCt":{"Id":"p1"},"Roles":[{"Name":"admin"}]}})",
       MakeValidatedToken("", "p1", "", {"admin"})},
      {"escaped key", R"({"\u0074oken":{"project":{"id":"p1"}}})",
       MakeValidatedToken("", "p1", "", {})},
      {"kelvin sign folds to k",
       "{\"to\xE2\x84\xAA" "en\":{\"project\":{\"id\":\"p1\"}}}",
       MakeValidatedToken("", "p1", "", {})},
      {"escaped kelvin sign folds to k",
       R"({"TO\u212AEN":{"project":{"id":"p1"}}})",
       MakeValidatedToken("", "p1", "", {})},
      {"long s folds to s",
       "{\"token\":{\"role\xC5\xBF\":[{\"name\":\"admin\"}]}}",
       MakeValidatedToken("", "", "", {"admin"})},
      {"dotless i is not i",
       "{\"token\":{\"project\":{\"\xC4\xB1" "d\":\"p1\"}}}", empty},
      {"dotted capital I is not i",
       R"({"token":{"project":{"\u0130d":"p1"}}})", empty},
      {"empty object", "{}", empty},
      {"white space around",
       " \t\r\n{\"token\":{\"project\":{\"id\":\"p1\"}}} \n\t",
       MakeValidatedToken("", "p1", "", {})},
      {"unknown keys at every level",
       R"({"x":{"token":{"project":{"id":"no"}}},"token":{"y":[{"id":"no"}],)"
       R"("project":{"z":{"id":"no"},"domain":{"w":"no","id":"d"},)"
       R"("id":"p1","name_":"no"},"roles":[{"id":"no","n":{"name":"no"},)"
       R"("name":"r"}]},"tokens":{"project":{"id":"no"}}})",
       MakeValidatedToken("d", "p1", "", {"r"})},
      {"escapes resolved in texts", R"({"token":{"project":{"id":"a\"b\u00e9\n"}}})",
       MakeValidatedToken("", "a\"b\xC3\xA9\n", "", {})},
      // null: Roles empty, everything else unchanged.
      {"null roles empties them",
       R"({"token":{"roles":[{"name":"admin"}],"roles":null}})", empty},
      {"null text keeps value",
       R"({"token":{"project":{"id":"p1","id":null,"name":null}}})",
       MakeValidatedToken("", "p1", "", {})},
      {"null record keeps value",
       R"({"token":{"project":{"id":"p1"},"project":null},"token":null})",
       MakeValidatedToken("", "p1", "", {})},
      {"top-level null", "null", empty},
      // Wrong types: the field is emptied.
      {"number for text", R"({"token":{"project":{"id":7,"name":true}}})", empty},
      {"later wrong type empties text",
       R"({"token":{"project":{"id":"p1","id":{"a":1},"name":"admin","name":[]}}})",
       empty},
      {"text for record", R"({"token":{"project":{"id":"p1"},"project":"p2"}})",
       empty},
      {"list for record", R"({"token":[{"project":{"id":"p1"}}]})", empty},
      {"reading goes on after wrong type",
       R"({"token":{"project":{"id":1,"name":"admin"},"roles":"admin"}})",
       MakeValidatedToken("", "", "admin", {})},
      {"object for roles", R"({"token":{"roles":{"name":"admin"}}})", empty},
      {"later wrong type empties roles",
       R"({"token":{"roles":[{"name":"admin"}],"roles":"admin"}})", empty},
      {"non-object list elements give empty roles",
       R"({"token":{"roles":[null,5,"admin",true,["admin"],{"name":"admin"}]}})",
       MakeValidatedToken("", "", "", {"", "", "", "", "", "admin"})},
      {"role name of wrong type", R"({"token":{"roles":[{"name":1}]}})",
       MakeValidatedToken("", "", "", {""})},
      // Keys given twice.
      {"later text wins",
       R"({"token":{"project":{"id":"p1","ID":"p2"}}})",
       MakeValidatedToken("", "p2", "", {})},
      {"records given twice merge",
       R"({"token":{"project":{"name":"admin","id":"p1"}},)"
       R"("token":{"project":{"id":"p2","domain":{"id":"default"}}}})",
       MakeValidatedToken("default", "p2", "admin", {})},
      {"list given twice is replaced",
       R"({"token":{"roles":[{"name":"admin"},{"name":"x"}],"roles":[{"name":"y"}]}})",
       MakeValidatedToken("", "", "", {"y"})},
      // Not an object at the top.
      {"top-level list", R"([{"token":{"project":{"id":"p1"}}}])", empty},
      {"top-level text", R"("token")", empty},
      {"top-level number", "12", empty},
      // Not one well-formed JSON value: nothing is kept.
      {"empty body", "", empty},
      {"only blanks", "  \n", empty},
      {"not JSON", "Unauthorized", empty},
      {"trailing garbage", R"({"token":{"project":{"id":"p1"}}} x)", empty},
      {"two values", R"({"token":{"project":{"id":"p1"}}}{})", empty},
      {"truncated", R"({"token":{"project":{"id":"p1"}},"roles":[)", empty},
      {"truncated text", R"({"token":{"project":{"id":"p1)", empty},
      {"trailing comma", R"({"token":{"project":{"id":"p1"},}})", empty},
      {"single quotes", R"({'token':{'project':{'id':'p1'}}})", empty},
      {"comment", R"(/**/{"token":{"project":{"id":"p1"}}})", empty},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":{\"project\":{\"id\":\"p1\"}}}",
       empty},
      {"NUL after the value",
       std::string(R"({"token":{"project":{"id":"p1"}}})") + '\0' + "x", empty},
      {"raw control character in text",
       "{\"token\":{\"project\":{\"id\":\"p\x01\"}}}", empty},
      {"invalid UTF-8 in text",
       "{\"token\":{\"project\":{\"id\":\"p\xFF\"}}}", empty},
      {"lone surrogate escape",
       R"({"token":{"project":{"id":"\ud800"}}})", empty},
      {"leading zero", R"({"token":{"project":{"id":"p1"}},"n":01})", empty},
      {"number beyond double range",
       R"({"token":{"project":{"id":"p1"}},"n":1e400})", empty},
  };
  // EXPECT rather than ASSERT, so one run reports every failing case by its name instead of
  // stopping at the first.
  for (const Case& c : cases) {
    ValidatedToken got = ReadValidatedToken(c.body);
    EXPECT_EQ(got, c.want) << c.name << "\n got:  " << Describe(got)
                           << "\n want: " << Describe(c.want);
  }
}

// The same kind of table for ReadSession. Here the interesting differences are between absent and
// present-empty optional fields, and the behaviour of the superuser flag.
TEST(ReadSessionTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    Session want;
  };
  // The starting state: IsSuperuser false and all three optionals absent. It is the expected
  // result for every unreadable body.
  const Session start;
  // Unlike the token table, a wrong type here makes an optional field present and empty, and null
  // makes it absent. In "text for roles", for example, the roles key with a text value gives an
  // empty list, not an absent one.
  const Case cases[] = {
      {"full reply",
       R"({"is_superuser":false,"Roles":[{"id":"admin","name":"Admin"}],)"
       R"("domain_id":"default","project_id":"p1","username":"u"})",
       MakeSession(false, Texts{"admin"}, "default", "p1")},
      {"superuser only", R"({"is_superuser":true})",
       MakeSession(true, std::nullopt, std::nullopt, std::nullopt)},
      {"roles key in any case",
       R"({"roles":[{"id":"a"}],"ROLES":[{"ID":"b"}],"rOlEs":[{"Id":"c"}]})",
       MakeSession(false, Texts{"c"}, std::nullopt, std::nullopt)},
      {"keys in capitals",
       R"({"IS_SUPERUSER":true,"DOMAIN_ID":"d","PROJECT_ID":"p"})",
       MakeSession(true, std::nullopt, "d", "p")},
      {"long s folds to s",
       "{\"i\xC5\xBF_\xC5\xBFuperuser\":true,\"ROLE\xC5\xBF\":[]}",
       MakeSession(true, Texts{}, std::nullopt, std::nullopt)},
      {"empty object", "{}", start},
      {"unknown keys at every level",
       R"({"project":{"project_id":"no"},"roles":[{"name":"admin",)"
       R"("x":{"id":"no"},"id":"r"}],"projectid":"no","project_id ":"no"})",
       MakeSession(false, Texts{"r"}, std::nullopt, std::nullopt)},
      // null: optional fields absent, IsSuperuser unchanged.
      {"null fields",
       R"({"Roles":null,"domain_id":null,"project_id":null,"is_superuser":null})",
       start},
      {"null after value",
       R"({"Roles":[{"id":"a"}],"Roles":null,"domain_id":"d","domain_id":null,)"
       R"("project_id":"p","project_id":null,"is_superuser":true,"is_superuser":null})",
       MakeSession(true, std::nullopt, std::nullopt, std::nullopt)},
      // Wrong types: optional fields present and empty, the flag false.
      {"number for project id", R"({"project_id":5})",
       MakeSession(false, std::nullopt, std::nullopt, "")},
      {"wrong types for texts", R"({"domain_id":{"id":"default"},"project_id":["p"]})",
       MakeSession(false, std::nullopt, "", "")},
      {"text for superuser", R"({"is_superuser":"true"})", start},
      {"number for superuser", R"({"is_superuser":1})", start},
      {"later wrong type for superuser", R"({"is_superuser":true,"is_superuser":"yes"})",
       start},
      {"text for roles", R"({"roles":"admin"})",
       MakeSession(false, Texts{}, std::nullopt, std::nullopt)},
      {"object for roles", R"({"roles":{"id":"admin"}})",
       MakeSession(false, Texts{}, std::nullopt, std::nullopt)},
      {"later wrong type empties roles", R"({"roles":[{"id":"admin"}],"roles":7})",
       MakeSession(false, Texts{}, std::nullopt, std::nullopt)},
      {"later wrong type empties text", R"({"project_id":"p","project_id":false})",
       MakeSession(false, std::nullopt, std::nullopt, "")},
      {"non-object list elements give empty roles",
       R"({"roles":["admin",null,1,[{"id":"admin"}],{"id":"viewer"}]})",
       MakeSession(false, Texts{"", "", "", "", "viewer"}, std::nullopt,
                   std::nullopt)},
      {"role id of wrong type", R"({"roles":[{"id":{"id":"admin"}}]})",
       MakeSession(false, Texts{""}, std::nullopt, std::nullopt)},
      {"role id null", R"({"roles":[{"id":"admin","id":null}]})",
       MakeSession(false, Texts{"admin"}, std::nullopt, std::nullopt)},
      {"reading goes on after wrong type",
       R"({"project_id":1,"domain_id":"default","roles":[{"id":"admin"}]})",
       MakeSession(false, Texts{"admin"}, "default", "")},
      // Keys given twice.
      {"later value wins", R"({"project_id":"a","PROJECT_ID":"b"})",
       MakeSession(false, std::nullopt, std::nullopt, "b")},
      {"list given twice is replaced",
       R"({"roles":[{"id":"admin"},{"id":"x"}],"Roles":["admin"]})",
       MakeSession(false, Texts{""}, std::nullopt, std::nullopt)},
      {"role given twice merges", R"({"roles":[{"id":"a","id":"b"}]})",
       MakeSession(false, Texts{"b"}, std::nullopt, std::nullopt)},
      // Not an object, or not JSON.
      {"top-level list", R"([{"is_superuser":true}])", start},
      {"top-level true", "true", start},
      {"empty body", "", start},
      {"not JSON", "<html>", start},
      {"trailing garbage", R"({"is_superuser":true,"project_id":"p"}])", start},
      {"truncated", R"({"is_superuser":true,"project_id":"p")", start},
      {"truncated literal", R"({"is_superuser":tru)", start},
      {"NUL inside text",
       std::string(R"({"is_superuser":true,"project_id":"p)") + '\0' + "\"}",
       start},
  };
  // Describe for Session marks absent fields, so a present-versus-absent mismatch is visible in
  // the message.
  for (const Case& c : cases) {
    Session got = ReadSession(c.body);
    EXPECT_EQ(got, c.want) << c.name << "\n got:  " << Describe(got)
                           << "\n want: " << Describe(c.want);
  }
}

// Reads Keystone bodies and asks both Scope questions. A Token's GetProjectId is always present,
// so wantProject is a plain text, which is empty when the body gave no id or could not be read.
TEST(TokenScopeTest, ReadReplies) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantProject;
    bool wantAdmin;
  };
  // Meets all three admin conditions through its second role, viewer, even though the first role,
  // reader, does not count. It is reused with a trailing comma to show that a malformed body loses
  // the admin answer entirely.
  const std::string adminReply =
      R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},)"
      R"("roles":[{"name":"reader"},{"name":"viewer"}]}})";
  const Case cases[] = {
      {"admin project, default domain, viewer role", adminReply, "p1", true},
      {"admin role",
       R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},)"
       R"("roles":[{"name":"admin"}]}})",
       "p1", true},
      {"project name Admin",
       R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"Admin"},)"
       R"("roles":[{"name":"admin"}]}})",
       "p1", false},
      {"domain id Default",
       R"({"token":{"project":{"domain":{"id":"Default"},"id":"p1","name":"admin"},)"
       R"("roles":[{"name":"admin"}]}})",
       "p1", false},
      {"no roles",
       R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"}}})",
       "p1", false},
      {"role names not exact",
       R"({"token":{"project":{"domain":{"id":"default"},"id":"p1","name":"admin"},)"
       R"("roles":[{"name":"Admin"},{"name":"VIEWER"},{"name":"admin "},{"id":"admin"}]}})",
       "p1", false},
      {"no domain",
       R"({"token":{"project":{"id":"p1","name":"admin"},"roles":[{"name":"admin"}]}})",
       "p1", false},
      {"empty object", "{}", "", false},
      {"not JSON", "not json", "", false},
      {"admin reply with trailing garbage", adminReply + ",", "", false},
  };
  // Only the Token is kept from the read record. It is copied, so the temporary ValidatedToken can
  // go away.
  for (const Case& c : cases) {
    const Token token = ReadValidatedToken(c.body).Token;
    // Asking through the base reference runs the virtual overrides, the same way the access rules
    // call them.
    const Scope& scope = token;
    EXPECT_EQ(scope.GetProjectId(), std::optional<std::string>(c.wantProject))
        << c.name;
    EXPECT_EQ(scope.IsAdmin(), c.wantAdmin) << c.name;
  }
}

// wantProject is optional here, because a Session keeps an absent project id apart from an empty
// one.
TEST(SessionScopeTest, ReadReplies) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> wantProject;
    bool wantAdmin;
  };
  // The cases follow IsAdmin's order of checks: superuser first, which passes in any domain, then
  // the domain, then the roles. In "domain a number", domain_id 3 becomes present and empty, which
  // is not "default", so the answer is false despite the admin role.
  const Case cases[] = {
      {"superuser only", R"({"is_superuser":true})", std::nullopt, true},
      {"superuser in another domain, no roles",
       R"({"is_superuser":true,"domain_id":"other","project_id":"p"})", "p", true},
      {"admin role without domain",
       R"({"roles":[{"id":"admin"}],"project_id":"p1"})", "p1", true},
      {"viewer role in default domain",
       R"({"roles":[{"id":"x"},{"id":"viewer"}],"domain_id":"default","project_id":"p1"})",
       "p1", true},
      {"domain null",
       R"({"roles":[{"id":"admin"}],"project_id":"p1","domain_id":null})", "p1",
       true},
      {"domain empty",
       R"({"roles":[{"id":"admin"}],"project_id":"p1","domain_id":""})", "p1",
       false},
      {"domain a number",
       R"({"roles":[{"id":"admin"}],"project_id":"p1","domain_id":3})", "p1",
       false},
      {"domain Default",
       R"({"roles":[{"id":"admin"}],"project_id":"p1","domain_id":"Default"})",
       "p1", false},
      {"role named but without id",
       R"({"roles":[{"name":"admin"}],"project_id":"p1"})", "p1", false},
      {"role as bare text", R"({"roles":["admin"],"project_id":"p1"})", "p1",
       false},
      {"role id Admin", R"({"roles":[{"id":"Admin"}],"project_id":"p1"})", "p1",
       false},
      {"empty roles", R"({"roles":[],"project_id":"p1"})", "p1", false},
      {"no roles", R"({"domain_id":"default","project_id":"p1"})", "p1", false},
      {"superuser as text", R"({"is_superuser":"true","project_id":"p1"})", "p1",
       false},
      {"project id a number", R"({"project_id":5})", "", false},
      {"project id empty", R"({"project_id":""})", "", false},
      {"project id null", R"({"project_id":null})", std::nullopt, false},
      {"not JSON", R"({"is_superuser":true)", std::nullopt, false},
  };
  // Both questions are checked per case. A case can therefore pass on project and fail on admin,
  // and the message names which.
  for (const Case& c : cases) {
    const Session session = ReadSession(c.body);
    const Scope& scope = session;
    EXPECT_EQ(scope.GetProjectId(), c.wantProject) << c.name;
    EXPECT_EQ(scope.IsAdmin(), c.wantAdmin) << c.name;
  }
}

// Applies IsAdmin to hand-built records with no parsing involved, isolating the rule from the
// reader. It also checks that GetProjectId returns ProjectId exactly as stored.
TEST(SessionScopeTest, RulesOnRecords) {
  struct Case {
    Session session;
    bool wantAdmin;
  };
  // The second case shows that a superuser with a present-empty domain is still an administrator,
  // because the flag is checked before the domain. The fifth case has a viewer role, but its empty
  // domain makes the answer false.
  const Case cases[] = {
      {MakeSession(false, std::nullopt, std::nullopt, std::nullopt), false},
      {MakeSession(true, std::nullopt, "", std::nullopt), true},
      {MakeSession(false, Texts{"viewer"}, std::nullopt, std::nullopt), true},
      {MakeSession(false, Texts{"viewer"}, "default", std::nullopt), true},
      {MakeSession(false, Texts{"viewer"}, "", std::nullopt), false},
      {MakeSession(false, Texts{"member", ""}, "default", "p"), false},
      {MakeSession(false, Texts{}, std::nullopt, "p"), false},
  };
  // Describe(c.session) names the failing record, since these cases carry no name of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(c.session.IsAdmin(), c.wantAdmin) << Describe(c.session);
    EXPECT_EQ(c.session.GetProjectId(), c.session.ProjectId);
  }
}

// 100000 nested arrays under an unknown key are skipped by the reader's explicit frame stack, so
// the depth costs memory rather than call stack. The project_id after them must still be read.
TEST(ReadersTest, DeepNestingIsSkippedWithoutRecursion) {
  // A body of 200000 bytes: every opening bracket first, then every closing one.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ReadSession(R"({"x":)" + deep + R"(,"project_id":"p"})"),
            MakeSession(false, std::nullopt, std::nullopt, "p"));
  // Read as a top-level value, the same arrays are not an object, so the result is the empty
  // record.
  EXPECT_EQ(ReadValidatedToken(deep), ValidatedToken());
}

// A default-constructed string_view has size zero. It must give the same starting records as the
// empty-body cases in the tables.
TEST(ReadersTest, DefaultViewIsAnEmptyBody) {
  EXPECT_EQ(ReadValidatedToken(std::string_view()), ValidatedToken());
  EXPECT_EQ(ReadSession(std::string_view()), Session());
}

}  // namespace
}  // namespace vantrel::auth
