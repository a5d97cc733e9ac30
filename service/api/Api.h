// The service's JSON API under /api/v1/, on the HTTP server's thread. Reads
// answer from the pool's snapshots at once; what needs a controller becomes
// a job in its machine's queue: transfers of one file answer when their job
// ends, whole-controller jobs answer 202 with the job at once. Errors are
// application/problem+json with the CLI's code and message. Other paths
// are the page's files (StaticFiles). Nothing but the sign-in is served to
// a caller who is not signed in, and each act needs its role (AccessGate).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "service/api/AccessGate.h"
#include "service/audit/AuditTrail.h"
#include "service/http/HttpTypes.h"
#include "service/machines/MachinePool.h"

namespace q418::service::api {

class Api : public http::Handler {
 public:
  // webRoot: the shop page's files, served for every path outside /api/
  // and /metrics. gate: who may do what; every request passes it first.
  // trail: the audit trail the gate and the jobs write, read by /audit.
  // extraMetrics: more lines for /metrics (the feed's counters, the event
  // stream's clients), called on the server's thread.
  Api(machines::MachinePool& pool, std::filesystem::path webRoot, AccessGate& gate, audit::AuditTrail& trail,
      std::function<std::string()> extraMetrics = {});
  ~Api() override;

  std::variant<http::BodyPolicy, http::Response> OnHeader(const http::Request& request) override;
  void OnRequest(http::Request request, http::Respond respond) override;
  std::optional<http::Response> OnWebSocket(const http::Request& request) override;

  // Counters for /metrics (requests served, by status class).
  std::string MetricsText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The OpenAPI 3 document served at /api/v1/openapi.json.
const std::string& OpenApiDocument();

}  // namespace q418::service::api
