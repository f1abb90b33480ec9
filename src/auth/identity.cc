#include "auth/identity.h"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace vantrel::auth {

std::optional<std::string> Token::GetProjectId() const { return Project.Id; }

bool Token::IsAdmin() const {
  if (Project.Name != "admin" || Project.Domain.Id != "default") return false;
  for (const TokenRole& role : Roles) {
    if (role.Name == "admin" || role.Name == "viewer") return true;
  }
  return false;
}

std::optional<std::string> Session::GetProjectId() const { return ProjectId; }

bool Session::IsAdmin() const {
  if (IsSuperuser) return true;
  // An absent domain counts as the default one; a present empty one does not.
  if (DomainId && *DomainId != "default") return false;
  if (!Roles) return false;
  for (const SessionRole& role : *Roles) {
    if (role.Id == "admin" || role.Id == "viewer") return true;
  }
  return false;
}

namespace {

// Whether the JSON key `key` equals `field` (lower-case ASCII) under simple
// Unicode case folding. Besides the ASCII letters, exactly two characters
// fold to an ASCII letter: KELVIN SIGN (U+212A, UTF-8 E2 84 AA) to "k" and
// LATIN SMALL LETTER LONG S (U+017F, UTF-8 C5 BF) to "s". Every other
// non-ASCII character folds to something non-ASCII, which no field has.
bool KeyMatches(std::string_view key, std::string_view field) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < key.size();) {
    if (j == field.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                                      : static_cast<char>(c);
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != field[j]) return false;
    ++j;
  }
  return j == field.size();
}

using SessionRoles = std::optional<std::vector<SessionRole>>;

// Where the value being read goes: nowhere (skipped), a field of some type,
// a nested record, or a list of roles.
using Target =
    std::variant<std::monostate, std::string*, std::optional<std::string>*,
                 bool*, ValidatedToken*, Token*, TokenProject*, TokenDomain*,
                 TokenRole*, Session*, SessionRole*, std::vector<TokenRole>*,
                 SessionRoles*>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The field of `record` that `key` names, or nowhere.
Target FieldFor(const Target& record, std::string_view key) {
  return std::visit(
      Overloaded{
          [&](ValidatedToken* v) -> Target {
            if (KeyMatches(key, "token")) return &v->Token;
            return {};
          },
          [&](Token* t) -> Target {
            if (KeyMatches(key, "project")) return &t->Project;
            if (KeyMatches(key, "roles")) return &t->Roles;
            return {};
          },
          [&](TokenProject* p) -> Target {
            if (KeyMatches(key, "domain")) return &p->Domain;
            if (KeyMatches(key, "id")) return &p->Id;
            if (KeyMatches(key, "name")) return &p->Name;
            return {};
          },
          [&](TokenDomain* d) -> Target {
            if (KeyMatches(key, "id")) return &d->Id;
            return {};
          },
          [&](TokenRole* r) -> Target {
            if (KeyMatches(key, "name")) return &r->Name;
            return {};
          },
          [&](Session* s) -> Target {
            if (KeyMatches(key, "is_superuser")) return &s->IsSuperuser;
            if (KeyMatches(key, "roles")) return &s->Roles;
            if (KeyMatches(key, "domain_id")) return &s->DomainId;
            if (KeyMatches(key, "project_id")) return &s->ProjectId;
            return {};
          },
          [&](SessionRole* r) -> Target {
            if (KeyMatches(key, "id")) return &r->Id;
            return {};
          },
          [](const auto&) -> Target { return {}; },
      },
      record);
}

// Whether `t` is a nested record that a JSON object fills.
bool IsRecord(const Target& t) {
  return std::holds_alternative<ValidatedToken*>(t) ||
         std::holds_alternative<Token*>(t) ||
         std::holds_alternative<TokenProject*>(t) ||
         std::holds_alternative<TokenDomain*>(t) ||
         std::holds_alternative<TokenRole*>(t) ||
         std::holds_alternative<Session*>(t) ||
         std::holds_alternative<SessionRole*>(t);
}

// A value of the wrong JSON type: the field gets the empty value, and an
// optional field becomes present and empty.
void SetWrongType(const Target& t) {
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [](std::string* s) { s->clear(); },
                 [](std::optional<std::string>* s) { s->emplace(); },
                 [](bool* b) { *b = false; },
                 [](std::vector<TokenRole>* roles) { roles->clear(); },
                 [](SessionRoles* roles) { roles->emplace(); },
                 [](auto* record) {
                   // Copied rather than moved from a temporary: g++ 12 warns
                   // falsely about moving an empty optional list.
                   const std::remove_pointer_t<decltype(record)> fresh;
                   *record = fresh;
                 },
             },
             t);
}

// JSON null: optional fields become absent and Token's roles empty; null
// means nothing for the other fields.
void SetNull(const Target& t) {
  std::visit(Overloaded{
                 [](std::optional<std::string>* s) { s->reset(); },
                 [](SessionRoles* roles) { roles->reset(); },
                 [](std::vector<TokenRole>* roles) { roles->clear(); },
                 [](const auto&) {},
             },
             t);
}

// Fills a record from SAX events as they come, without building a document.
// The parser itself is iterative, and so is this (an explicit stack), so
// deep nesting costs memory in proportion to the body, not call stack.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(Target root) : pending_(root) {}

  bool null() override {
    SetNull(NextTarget());
    return true;
  }
  bool boolean(bool value) override {
    Target t = NextTarget();
    if (bool** b = std::get_if<bool*>(&t)) {
      **b = value;
    } else {
      SetWrongType(t);
    }
    return true;
  }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar();
  }
  bool string(string_t& value) override {
    Target t = NextTarget();
    if (std::string** s = std::get_if<std::string*>(&t)) {
      **s = std::move(value);
    } else if (auto** o = std::get_if<std::optional<std::string>*>(&t)) {
      **o = std::move(value);
    } else {
      SetWrongType(t);
    }
    return true;
  }
  // Only the binary formats produce these; JSON text never does.
  bool binary(binary_t&) override { return Scalar(); }

  bool start_object(std::size_t) override {
    Target t = NextTarget();
    if (IsRecord(t)) {
      // A record given again merges: only the fields named again change.
      stack_.push_back(Frame{Frame::kObject, t});
    } else {
      SetWrongType(t);
      stack_.push_back(Frame{Frame::kSkip, {}});
    }
    return true;
  }
  bool key(string_t& key) override {
    Frame& top = stack_.back();
    pending_ = top.kind == Frame::kObject ? FieldFor(top.target, key)
                                          : Target();
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    Target t = NextTarget();
    if (auto** roles = std::get_if<std::vector<TokenRole>*>(&t)) {
      (*roles)->clear();  // a list given again replaces the earlier one
      stack_.push_back(Frame{Frame::kList, t});
    } else if (auto** optRoles = std::get_if<SessionRoles*>(&t)) {
      (*optRoles)->emplace();
      stack_.push_back(Frame{Frame::kList, t});
    } else {
      SetWrongType(t);
      stack_.push_back(Frame{Frame::kSkip, {}});
    }
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    enum Kind { kObject, kList, kSkip } kind;
    Target target;  // the record being filled, or the list
  };

  // Numbers (and binary values) are the right type for no field.
  bool Scalar() {
    SetWrongType(NextTarget());
    return true;
  }

  // Where the next value goes: the root for the top-level value, the field
  // named by the last key inside a record, a new role inside a list of
  // roles, nowhere inside a skipped value.
  Target NextTarget() {
    if (stack_.empty()) return std::exchange(pending_, Target());
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::kObject:
        return std::exchange(pending_, Target());
      case Frame::kList:
        // The new role's address stays valid while it is filled: nothing
        // is appended to its list until its object has ended.
        if (auto** roles = std::get_if<std::vector<TokenRole>*>(&top.target)) {
          return &(*roles)->emplace_back();
        }
        return &(*std::get<SessionRoles*>(top.target))->emplace_back();
      case Frame::kSkip:
        break;
    }
    return {};
  }

  Target pending_;
  std::vector<Frame> stack_;
};

// Fills `record` from `body` when the body is one well-formed JSON value;
// returns false, with `record` partly filled, otherwise.
template <class Record>
bool Fill(std::string_view body, Record& record) {
  // The parser reads a NUL byte as the end of the input and skips a leading
  // byte-order mark; neither is JSON, so such bodies are refused here.
  if (body.find('\0') != std::string_view::npos) return false;
  if (body.starts_with("\xEF\xBB\xBF")) return false;
  RecordReader reader{Target(&record)};
  return nlohmann::json::sax_parse(body.data(), body.data() + body.size(),
                                   &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace

ValidatedToken ReadValidatedToken(std::string_view body) {
  // Read into a scratch record so that a body which breaks off halfway
  // leaves nothing behind.
  ValidatedToken scratch;
  if (!Fill(body, scratch)) return {};
  return scratch;
}

Session ReadSession(std::string_view body) {
  Session scratch;
  if (!Fill(body, scratch)) return {};
  return scratch;
}

}  // namespace vantrel::auth
