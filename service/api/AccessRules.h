// Which role each route needs, and what act it is for the audit trail.
// Deny by default: a route not named here needs a signed-in user like any
// other, so an unknown path tells an anonymous caller nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/auth/Role.h"

namespace q418::service::api {

struct Need {
  bool signedIn = true;  // false: anybody (the session routes)
  auth::Role role = auth::Role::Viewer;
  // The act a record names when the route changes something or is refused
  // ("put", "backup", ...); empty for reading.
  std::string act;
  // The machine the act concerns (role limits per machine apply), empty for none.
  std::string machine;
  // The file it concerns (a device name as sent, percent-decoded), empty for none.
  std::string file;
};

// parts: the percent-decoded path segments after /api/v1/ ({"metrics"} for
// /metrics); query: the raw query.
Need NeedOf(const std::string& method, const std::vector<std::string>& parts, const std::string& query);

// The role a user holds on one machine: an operator not among the machine's
// Operators= (when it names any) only views it.
auth::Role RoleOn(auth::Role role, const std::string& user, const std::vector<std::string>& machineOperators);

// True for the methods that change something (and so need the CSRF token).
bool IsStateChanging(const std::string& method);

}  // namespace q418::service::api
