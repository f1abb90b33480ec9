// Request and Response: the server's view of one HTTP exchange, free of Beast
// types so that handlers and tests need no heavy headers.
//
// Thread safety: a Request and its Response belong to the one coroutine that
// serves them; they are not shared.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

// kMaxFormBody (the buffered body limit) and Values (name -> values in order)
// live in form.h, which has no Boost dependency.
#include "http/form.h"

namespace vantrel::http {

struct HeaderField {
  std::string name;
  std::string value;
};

class Request {
 public:
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request-target
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query string without "?", as sent
  bool query_marked = false;  // the target had a "?", even with nothing after
  std::vector<HeaderField> headers;  // in arrival order, names as sent
  std::string body;       // at most kMaxFormBody + 1 bytes
  bool body_too_large = false;  // the body was larger than kMaxFormBody

  // The value of the first header named `name` (letter case ignored), or
  // nullopt when there is none.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The values of every header named `name`, in arrival order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;

  // The first form value of `name`, or the empty text. The form is parsed at
  // the first call and kept; reading it never fails.
  const std::string& FormValue(std::string_view name);

  // Empties every field and forgets the parsed form, keeping the storage so
  // that a connection can reuse one Request for all its requests.
  void Reset();

 private:
  std::optional<Values> form_;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;

  // Replaces every header of that name (letter case ignored) by one field.
  void SetHeader(std::string_view name, std::string_view value);
};

// Serves one routed request. Runs on the I/O thread of the connection;
// it may await, and it is cancelled (its pending operations complete with
// operation_aborted) when the client closes the connection meanwhile.
using HandlerResult = boost::asio::awaitable<void>;
using Handler = std::function<HandlerResult(Request&, Response&)>;

}  // namespace vantrel::http
