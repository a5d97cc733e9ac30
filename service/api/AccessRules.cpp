/*
 * Turns a request's method, path segments and query into a Need: whether a signed-in user is
 * required, which role, and which act, machine and file a record would name. NeedOf goes from
 * specific shapes to general ones, so the order of its tests decides the outcome. RoleOn is the
 * second half of the decision: it narrows a user's general role to the one held on the machine
 * that the Need names. The functions keep no state and work only on their arguments.
 */
#include "service/api/AccessRules.h"

#include <algorithm>

#include "service/api/UrlText.h"

namespace q418::service::api {

namespace {

using auth::Role;

// A shape entry starting with '*' accepts whatever segment stands there; the others must match
// exactly. The size test comes first because it keeps parts[i] in range. {"machines", "m1"} fails
// against {"machines", "*", "files", "*"} by length alone.
bool Is(const std::vector<std::string>& parts, std::initializer_list<const char*> shape) {
  if (shape.size() != parts.size()) return false;
  std::size_t i = 0;
  for (const char* s : shape) {
    if (s[0] != '*' && parts[i] != s) return false;
    ++i;
  }
  return true;
}

Need Act(Role role, std::string act, std::string machine = {}, std::string file = {}) {
  return Need{true, role, std::move(act), std::move(machine), std::move(file)};
}

}  // namespace

// Lists the harmless methods rather than the changing ones, so an unfamiliar method such as PATCH
// counts as a change.
bool IsStateChanging(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

Need NeedOf(const std::string& method, const std::vector<std::string>& parts, const std::string& query) {
  const bool read = !IsStateChanging(method);
  if (Is(parts, {"session"})) {
    if (method == "DELETE") return Act(Role::Viewer, "signout");
    return Need{false};
  }
  if (Is(parts, {"users"})) return Act(Role::Supervisor, read ? "" : "users");
  // The path gives a job's id but not its machine, so machine stays empty here. Api checks again
  // with the job's machine once it has looked the job up.
  if (parts.size() >= 2 && parts[0] == "jobs" && method == "DELETE") return Act(Role::Operator, "cancel");
  if (parts.size() < 2 || parts[0] != "machines") return Need{};
  const std::string& machine = parts[1];
  // Methods not caught inside this block fall through to the end: a POST on a file ends up needing
  // Supervisor.
  if (Is(parts, {"machines", "*", "files", "*"})) {
    if (method == "GET" || method == "HEAD") return Act(Role::Operator, "get", machine, parts[3]);
    if (method == "PUT") return Act(Role::Operator, "put", machine, parts[3]);
    if (method == "DELETE") return Act(Role::Supervisor, "delete", machine, parts[3]);
  }
  if (method == "POST" && parts.size() == 3) {
    if (parts[2] == "backup") return Act(Role::Operator, "backup", machine);
    if (parts[2] == "compare") return Act(Role::Operator, "compare", machine);
    if (parts[2] == "restore") return Act(Role::Supervisor, "restore", machine);
  }
  // A diff against the controller's copy reads the controller: an
  // operator's look, unless it compares two commits of the archive.
  if (Is(parts, {"machines", "*", "history", "*", "diff", "*"}) && read) {
    // A query that cannot be parsed is treated like to=device and needs the Operator role;
    // to=COMMIT falls through to the Viewer default below.
    const auto q = QueryParameters(query);
    if (!q || !q->count("to") || q->at("to") == "device") return Need{true, Role::Operator, {}, machine, parts[5]};
  }
  Need n;
  n.machine = machine;
  if (!read) n.role = Role::Supervisor;  // nothing else changes anything: refuse it as high as possible
  return n;
}

Role RoleOn(Role role, const std::string& user, const std::vector<std::string>& machineOperators) {
  // The list can only lower an Operator. With the list {"u1"}, operator "u2" becomes a Viewer,
  // while a Supervisor or a Viewer keeps the role held, and an empty list limits nobody.
  if (role != Role::Operator || machineOperators.empty()) return role;
  return std::find(machineOperators.begin(), machineOperators.end(), user) != machineOperators.end() ? role
                                                                                                     : Role::Viewer;
}

}  // namespace q418::service::api
