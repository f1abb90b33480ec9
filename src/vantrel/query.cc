#include "vantrel/vantrel.h"

namespace vantrel {

boost::asio::awaitable<apiFuncResult> Vantrel::query(http::Request&,
                                                     const std::string&) {
  // Placeholder until queries are scoped and forwarded to Prometheus.
  co_return apiFuncResult{
      .data = R"({"status":"success","data":{"resultType":"vector","result":[]}})",
      .err = std::nullopt};
}

}  // namespace vantrel
