// The query API function: confines the request's PromQL expression to the
// caller's project and forwards the request to Prometheus.
#include <string>
#include <utility>

#include "http/form.h"
#include "log/value.h"
#include "promql/adjuster.h"
#include "upstream/url.h"
#include "vantrel/vantrel.h"

namespace vantrel {

boost::asio::awaitable<apiFuncResult> Vantrel::query(http::Request& r,
                                                     const std::string& projectId) {
  // For a form-encoded POST the body's "query" comes before the URL's, so a
  // client cannot smuggle a second expression past the one that is confined:
  // the confined text replaces every "query" that the URL carried.
  const std::string& expression = r.FormValue("query");

  promql::ExpressionAdjuster adjuster(projectId);
  promql::ExpressionAdjuster::Result adjusted = adjuster.Adjust(expression);
  if (!adjusted.ok) {
    // A client's bad expression is not a fault of the system: no log line.
    co_return apiFuncResult{
        .data = {}, .err = Error{.code = 500, .e = std::move(adjusted.error)}};
  }

  // Only the URL's own parameters are forwarded; a form body's other fields
  // (start, end, step) never reach Prometheus. Parsing drops pieces with ";"
  // and broken escapes, exactly as the form lookup above does.
  http::Values params = http::ParseQuery(r.raw_query);
  params.insert_or_assign("query",
                          std::vector<std::string>{std::move(adjusted.text)});
  // all_projects is vantrel's own switch, meaningless to Prometheus.
  if (auto it = params.find("all_projects"); it != params.end()) params.erase(it);

  upstream::Url target = prometheusClient->EndpointFor(r.path);
  target.raw_query = http::EncodeQuery(params);
  target.force_query = false;
  logger.Debug().Log("msg", target.String());

  // No body and none of the client's headers: credentials stay here. The
  // server cancels this coroutine when the client goes away, and Perform
  // then abandons the exchange and fails.
  upstream::PrometheusReply reply =
      co_await prometheusClient->Perform(r.method, target);
  if (!reply.ok) {
    logger.Error().Log("err", log::Err(reply.error));
    co_return apiFuncResult{.data = {},
                            .err = Error{.code = 500, .e = std::move(reply.error)}};
  }
  // Prometheus's own error replies (bad step, timeouts) are data for the
  // client, whatever their status.
  co_return apiFuncResult{.data = std::move(reply.body), .err = std::nullopt};
}

}  // namespace vantrel
