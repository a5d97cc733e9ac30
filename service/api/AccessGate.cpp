/*
 * Works out who sends an HTTP request and whether that caller may do what it asks. Identify turns
 * a bearer token or a session cookie into a Caller; Check holds the Caller against a Need and
 * returns either nothing, which lets the request pass, or a finished refusal. Record completes
 * audit entries with the caller's name and address. NoAccounts tells whether there is any account
 * yet, and SetupAnswer builds the reply for that state. operatorsLock_ guards the operator map and
 * the last accounts error alike.
 */
#include "service/api/AccessGate.h"

#include "service/api/Problem.h"

namespace q418::service::api {

namespace {

std::string TrimmedValue(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  // Blank text ends here, so the search for the last character below always finds one.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Text for an HTML page: the five characters that could make markup.
std::string HtmlText(const std::string& text) {
  std::string out;
  // One pass over the input: the ampersands written to out are not escaped a second time.
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> CookieOf(const http::Request& request, const std::string& name) {
  for (const auto& [header, value] : request.headers) {
    // Matches the lower-case name only, so the request has to hold its header names in lower case.
    if (header != "cookie") continue;
    std::size_t start = 0;
    while (start < value.size()) {
      const auto semi = value.find(';', start);
      const std::string pair = TrimmedValue(value.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      const auto eq = pair.find('=');
      // The whole name must match, and only the first equals sign splits: for the name "sid", the
      // pair "sid=a=b" gives "a=b". The first matching pair wins.
      if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size()) return pair.substr(eq + 1);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return std::nullopt;
}

AccessGate::AccessGate(auth::Accounts& accounts, auth::Sessions& sessions, audit::AuditTrail& trail,
                       GateOptions options)
    : accounts_(accounts), sessions_(sessions), trail_(trail), options_(std::move(options)) {}

void AccessGate::SetOperators(std::map<std::string, std::vector<std::string>> operators) {
  const std::lock_guard lock(operatorsLock_);
  operators_ = std::move(operators);
}

bool AccessGate::NoAccounts() {
  try {
    accounts_.Refresh();
  } catch (const auth::EAccounts& e) {
    // The accounts read last stay in force; a damaged file must not open
    // the door. Said once, not on every request.
    const std::lock_guard lock(operatorsLock_);
    if (options_.log && lastAccountsError_ != e.what()) options_.log(std::string("accounts: ") + e.what());
    lastAccountsError_ = e.what();
    return accounts_.Empty();
  }
  const std::lock_guard lock(operatorsLock_);
  // Forgetting the error after a good read lets the same message be logged again if the file
  // breaks later.
  lastAccountsError_.clear();
  return accounts_.Empty();
}

Caller AccessGate::Identify(const http::Request& request) {
  Caller caller;
  // Set before the first return, so a caller who is not signed in still has an address for the
  // audit trail.
  caller.origin = OriginOf(request, options_.trustedProxies);
  if (const auto authorization = request.Header("authorization")) {
    static const std::string kBearer = "Bearer ";
    if (authorization->compare(0, kBearer.size(), kBearer) == 0) {
      if (const auto user = accounts_.UserOfToken(TrimmedValue(authorization->substr(kBearer.size())))) {
        caller.user = user->name;
        caller.role = user->role;
        caller.byToken = true;
      }
    }
    // A request that offers a token is judged by it alone, never by a cookie beside it.
    return caller;
  }
  const auto cookie = CookieOf(request, kSessionCookie);
  if (!cookie || cookie->empty()) return caller;
  // The session only names a user and a stamp. The account is looked up on each request, so a
  // deletion or a changed stamp takes effect at the next one.
  const auto session = sessions_.Use(*cookie);
  if (!session) return caller;
  const auto user = accounts_.Find(session->user);
  if (!user || user->stamp != session->stamp) {
    // Deleted, or the password or role changed since: the session is over.
    sessions_.Close(*cookie);
    return caller;
  }
  caller.user = user->name;
  caller.role = user->role;
  caller.cookie = *cookie;
  caller.csrf = session->csrf;
  return caller;
}

std::map<std::string, std::vector<std::string>> AccessGate::Operators() const {
  const std::lock_guard lock(operatorsLock_);
  // Returns a copy, which the caller can read after the lock is released.
  return operators_;
}

auth::Role AccessGate::RoleOn(const Caller& caller, const std::string& machine) const {
  const std::lock_guard lock(operatorsLock_);
  const auto it = operators_.find(machine);
  // A machine without an entry counts as having an empty operator list. The lock stays held
  // because the iterator points into the map.
  return api::RoleOn(caller.role, caller.user, it == operators_.end() ? std::vector<std::string>{} : it->second);
}

std::optional<http::Response> AccessGate::Check(const http::Request& request, const Caller& caller,
                                                const Need& need) {
  // A need that does not ask for sign-in passes here, before its role or any CSRF token is looked
  // at.
  if (!need.signedIn) return std::nullopt;
  // Answered without the refuse helper, so a request from nobody leaves no audit record.
  if (!caller.SignedIn()) return Problem(401, "Not signed in", "sign in first (the page's sign-in, or an API token)");
  const auto refuse = [&](http::Response answer, const std::string& why) {
    audit::AuditRecord r;
    r.machine = need.machine;
    // Without a named act the record shows method and path, such as "POST /api/x".
    r.act = need.act.empty() ? request.method + " " + request.path : need.act;
    if (!need.file.empty()) r.files.push_back({need.file, std::nullopt, {}});
    r.result = "refused";
    r.error = why;
    Record(caller, std::move(r));
    return answer;
  };
  // A need without a machine is judged by the caller's general role.
  const auth::Role held = need.machine.empty() ? caller.role : RoleOn(caller, need.machine);
  if (!auth::Allows(held, need.role)) {
    const std::string needs = auth::RoleName(need.role);
    // The machine is named only when the role held there differs from the general one, since that
    // explains the refusal.
    const std::string why = "needs the role " + needs + (held != caller.role ? " on " + need.machine : "");
    return refuse(Problem(403, "Not allowed", why, {{"needs", needs}}), why);
  }
  // A browser sends the cookie with any request, also one another site
  // makes it send: a change must also show the token only the page knows.
  if (!caller.byToken && IsStateChanging(request.method)) {
    const auto token = request.Header(kCsrfHeader);
    // The test for an empty csrf keeps an empty header from matching a session that has no token.
    if (!token || caller.csrf.empty() || !auth::SameText(*token, caller.csrf))
      return refuse(Problem(403, "CSRF token missing or wrong",
                            "a change needs the X-CSRF-Token header of the signed-in page"),
                    "CSRF token missing or wrong");
  }
  return std::nullopt;
}

bool AccessGate::Record(const Caller& caller, audit::AuditRecord record) {
  // Only empty fields are filled in, so a user or address the calling code has set stays. "-"
  // marks a caller who is not signed in.
  if (record.user.empty()) record.user = caller.SignedIn() ? caller.user : "-";
  if (record.address.empty()) record.address = caller.origin.address;
  try {
    trail_.Append(std::move(record));
    return true;
  } catch (const std::exception& e) {
    // A failed write is logged and reported as false, not thrown. Check ignores that result, so
    // its refusal goes out even when the trail cannot be written.
    if (options_.log) options_.log(std::string("the audit trail could not be written: ") + e.what());
    return false;
  }
}

http::Response AccessGate::SetupAnswer(const http::Request& request) const {
  const std::string command = options_.setupCommand;
  const auto accept = request.Header("accept");
  // Paths under /api/ get the problem answer whatever they accept. Elsewhere it takes an Accept
  // header with json and without html, so one listing both gets the page.
  if (request.path.rfind("/api/", 0) == 0 || (accept && accept->find("json") != std::string::npos && accept->find("html") == std::string::npos))
    return Problem(503, "No accounts yet", "make the first account on the service's computer: " + command);
  http::Response r;
  r.status = 503;
  r.contentType = "text/html; charset=utf-8";
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Q418 shop service: no accounts yet</title></head>\n<body><main>"
      "<h1>No accounts yet</h1>"
      "<p>This service lets nobody in until it has an account. On the computer it runs on, make the first "
      "one (a supervisor, who may do everything):</p>"
      "<pre><code>" + HtmlText(command) + "</code></pre>"
      "<p>It asks for the password twice. Then reload this page and sign in.</p>"
      "</main></body></html>\n";
  return r;
}

}  // namespace q418::service::api
