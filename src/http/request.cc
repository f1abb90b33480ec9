/*
 * Looks up request headers by name, ignoring ASCII letter case, reads form values through a lazily
 * built cache, and sets response headers. The form is parsed from the method, Content-Type, query
 * and body on the first FormValue call and kept in form_. Later changes to those fields are not
 * seen until Reset clears the cache.
 */
#include "http/request.h"

#include <algorithm>

namespace vantrel::http {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
           if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
           return x == y;
         });
}

// A function-local static, so FormValue can return a reference that outlives the call even when a
// name is missing.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    // The first matching field wins; later fields with that name are reachable only through
    // HeaderValues.
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::HeaderValues(
    std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HeaderField& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

const std::string& Request::FormValue(std::string_view name) {
  if (!form_) {
    form_ = ParseRequestForm(method, Header("Content-Type"), raw_query, body,
                             body_too_large);
  }
  auto it = form_->find(name);
  // A missing name and a name with an empty list both give the empty text. Any other result is a
  // reference into form_ that stays valid only until Reset.
  if (it == form_->end() || it->second.empty()) return EmptyText();
  return it->second.front();
}

void Request::Reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  query_marked = false;
  headers.clear();
  body.clear();
  body_too_large = false;
  // Clearing the cache makes the next FormValue parse the refilled request.
  form_.reset();
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  auto same_name = [name](const HeaderField& field) {
    return EqualsIgnoreCase(field.name, name);
  };
  // The first field with the name keeps its position and takes the new name spelling and value.
  // All later fields with that name are removed, so exactly one remains.
  auto first = std::find_if(headers.begin(), headers.end(), same_name);
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::string(value)});
    return;
  }
  first->name.assign(name);
  first->value.assign(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same_name),
                headers.end());
}

}  // namespace vantrel::http
