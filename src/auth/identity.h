// Identity records: what the identity services say about a caller, read from
// their JSON replies, and the two questions asked of them (the caller's
// project, and whether the caller is an administrator).
//
// A Keystone token-validation reply is read into a ValidatedToken, whose
// Token is the caller's Scope; a backend account reply is read into a
// Session, which is the Scope itself.
//
// Thread safety: records are plain values. The readers and the const Scope
// operations touch no shared state and may run on any number of threads.
//
// How a reply body fills a record (both readers):
//  1. The body must be exactly one well-formed JSON value (RFC 8259, UTF-8),
//     with white space around it allowed. Anything else (trailing bytes, a
//     byte-order mark, a NUL byte, a number beyond the range of a double)
//     leaves the record in its starting state.
//  2. A top-level value that is not an object leaves the starting state.
//  3. Object keys match fields regardless of letter case, under simple
//     Unicode case folding: ASCII letters fold to lower case, and the only
//     two non-ASCII characters whose simple fold is an ASCII letter also
//     match, KELVIN SIGN U+212A as "k" and LATIN SMALL LETTER LONG S U+017F
//     as "s". Any other non-ASCII character matches no field (all field keys
//     are ASCII). Unknown keys are skipped with their values, at every level.
//  4. null makes an optional Session field absent and Token's Roles empty; it
//     changes no other field.
//  5. A value of the wrong JSON type resets its field to the empty value:
//     the empty text, false, an empty list or an empty nested record; an
//     optional Session field becomes present and empty instead. A list
//     element that is not an object adds a role with an empty Name or Id.
//  6. When a key occurs twice, the later occurrence decides the field (so a
//     later wrong-typed value empties it), except that two objects for the
//     same nested record merge, each inner field taking its later value.
//     A list given twice is replaced by the later list.
// Nothing is reported about a faulty body: the record holds what the rules
// leave in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::auth {

// A caller as the access rules see it.
class Scope {
 public:
  virtual ~Scope() = default;

  // The caller's project id: absent, or a text that may be empty.
  virtual std::optional<std::string> GetProjectId() const = 0;
  // Whether the caller counts as an administrator, who may ask for the view
  // of all projects.
  virtual bool IsAdmin() const = 0;

 protected:
  Scope() = default;
  Scope(const Scope&) = default;
  Scope& operator=(const Scope&) = default;
};

struct TokenDomain {
  std::string Id;  // key "id"
  bool operator==(const TokenDomain&) const = default;
};

struct TokenProject {
  TokenDomain Domain;  // key "domain"
  std::string Id;      // key "id"
  std::string Name;    // key "name"
  bool operator==(const TokenProject&) const = default;
};

struct TokenRole {
  std::string Name;  // key "name"
  bool operator==(const TokenRole&) const = default;
};

// The "token" of a Keystone reply. Every text starts empty and Roles starts
// empty; a missing value cannot be told from an empty one.
struct Token : Scope {
  TokenProject Project;          // key "project"
  std::vector<TokenRole> Roles;  // key "roles"

  // Always present: Project.Id, empty when the reply gave none.
  std::optional<std::string> GetProjectId() const override;
  // True when Project.Name is "admin", Project.Domain.Id is "default" and
  // some role is named "admin" or "viewer" (exact, case-sensitive bytes).
  bool IsAdmin() const override;

  // Field-wise; written out because Scope has nothing to compare.
  friend bool operator==(const Token& a, const Token& b) {
    return a.Project == b.Project && a.Roles == b.Roles;
  }
};

// The whole Keystone token-validation reply.
struct ValidatedToken {
  vantrel::auth::Token Token;  // key "token"
  bool operator==(const ValidatedToken&) const = default;
};

struct SessionRole {
  std::string Id;  // key "id"
  bool operator==(const SessionRole&) const = default;
};

// The backend account service's reply. For the optional fields absent and
// present-but-empty differ, and the access rules depend on the difference.
struct Session : Scope {
  bool IsSuperuser = false;                        // key "is_superuser"
  std::optional<std::vector<SessionRole>> Roles;   // key "Roles" (any case)
  std::optional<std::string> DomainId;             // key "domain_id"
  std::optional<std::string> ProjectId;            // key "project_id"

  // ProjectId as it is: absent when the key was missing or null.
  std::optional<std::string> GetProjectId() const override;
  // True for a superuser. Otherwise false when DomainId is present and not
  // exactly "default" (absent passes, present-empty does not) or when Roles
  // is absent; else true when some role's Id is exactly "admin" or "viewer".
  bool IsAdmin() const override;

  friend bool operator==(const Session& a, const Session& b) {
    return a.IsSuperuser == b.IsSuperuser && a.Roles == b.Roles &&
           a.DomainId == b.DomainId && a.ProjectId == b.ProjectId;
  }
};

// Reads a Keystone reply body by the rules above. Never fails: a body that
// cannot be read gives an empty record.
ValidatedToken ReadValidatedToken(std::string_view body);

// Reads a backend reply body by the rules above. Never fails: a body that
// cannot be read gives a Session in its starting state.
Session ReadSession(std::string_view body);

}  // namespace vantrel::auth
