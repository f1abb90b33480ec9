#include "vantrel/vantrel.h"

namespace vantrel {

boost::asio::awaitable<authResult> Vantrel::authenticate(http::Request& r) {
  // Placeholder until credentials are validated with the identity services:
  // a request must at least name a credential, and gets no project scope.
  // The placeholder query below forwards nothing, so nothing can leak.
  auto token = r.Header("X-Auth-Token");
  auto project = r.Header("X-Project-Id");
  if ((token && !token->empty()) || (project && !project->empty()) ||
      !r.FormValue("x-project-id").empty()) {
    co_return authResult{.projectId = std::string(), .err = std::nullopt};
  }
  co_return authResult{.projectId = std::nullopt,
                       .err = Error{.code = 401, .e = std::nullopt}};
}

}  // namespace vantrel
