/*
 * Answers session requests: GET tells who the caller is, POST signs in and DELETE signs out. A
 * POST is checked for its form and for throttling on the calling thread; its password check then
 * waits in a bounded queue for the single worker thread, which sends the answer. lock_ guards that
 * queue. Checks still waiting when the desk is destroyed are answered with 503 before the
 * destructor returns.
 */
#include "service/api/SignInDesk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include "service/api/Problem.h"

namespace q418::service::api {

namespace {

constexpr std::size_t kMostWaiting = 32;

std::string SetCookie(const std::string& value, bool secure, bool clear) {
  // HttpOnly keeps scripts from reading the cookie, and SameSite=Strict keeps browsers from
  // sending it with requests that other sites start. Max-Age=0 makes the browser drop it.
  std::string c = std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (clear) c += "; Max-Age=0";
  if (secure) c += "; Secure";
  return c;
}

http::Response SessionAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

// The thread starts here, so the members that Work uses must be declared before worker_:
// initialisation follows the order of declaration.
SignInDesk::SignInDesk(AccessGate& gate) : gate_(gate), worker_([this] { Work(); }) {}

SignInDesk::~SignInDesk() {
  {
    const std::lock_guard lock(lock_);
    // Set under the lock, so the worker cannot miss the wake-up between testing the flag and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SignInDesk::Work() {
  while (true) {
    std::function<void(bool)> next;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      // The wait ends with an empty queue only when stopping, so the worker leaves after the last
      // waiting check has had its turn.
      if (waiting_.empty()) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Called without the lock, so new sign-ins can join the queue while a check runs.
    next(!stopping_);
  }
}

std::string SignInDesk::SessionJson(const Caller& caller, const std::string& csrf) const {
  QJsonObject o{{"plainHttp", gate_.Options().plainHttp}, {"secure", caller.origin.secure}};
  if (!caller.SignedIn()) {
    o["user"] = QJsonValue();
    o["role"] = QJsonValue();
  } else {
    o["user"] = QString::fromStdString(caller.user);
    o["role"] = auth::RoleName(caller.role);
    if (!csrf.empty()) o["csrf"] = QString::fromStdString(csrf);
    QJsonObject lower;
    for (const auto& [machine, operators] : gate_.Operators()) {
      const auth::Role there = gate_.RoleOn(caller, machine);
      // Lists only the machines where the role differs from the caller's general one; an empty
      // object means that it is the same on all of them.
      if (there != caller.role) lower[QString::fromStdString(machine)] = auth::RoleName(there);
    }
    o["machineRoles"] = lower;
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

void SignInDesk::Handle(const http::Request& request, const Caller& caller, const http::Respond& respond) {
  if (request.method == "GET") return respond(SessionAnswer(200, SessionJson(caller, caller.csrf)));
  if (request.method == "POST") return SignIn(request, caller, respond);
  if (request.method == "DELETE") {
    // The gate has let only a signed-in caller with the CSRF token through.
    if (!caller.cookie.empty()) gate_.Sessions().Close(caller.cookie);
    gate_.Record(caller, {.act = "signout", .result = "ok"});
    http::Response r;
    r.status = 204;
    // A 204 has no body, so it carries no content type.
    r.contentType.clear();
    r.headers.emplace_back("Set-Cookie", SetCookie("", caller.origin.secure, true));
    return respond(std::move(r));
  }
  http::Response r = Problem(405, "Method not allowed", request.method + " is not allowed here");
  r.headers.emplace_back("Allow", "GET, POST, DELETE");
  respond(std::move(r));
}

void SignInDesk::SignIn(const http::Request& request, const Caller& caller, const http::Respond& respond) {
  // JSON only: a form another site posts cannot sign a browser in.
  const auto type = request.Header("content-type");
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (!type || type->rfind("application/json", 0) != 0)
    return respond(Problem(415, "Unsupported body", "sign in with a JSON body {\"user\", \"password\"}"));
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
  const QJsonObject o = doc.object();
  if (error.error != QJsonParseError::NoError || !doc.isObject() || !o.value("user").isString() ||
      !o.value("password").isString())
    return respond(Problem(400, "Bad body", "sign in with a JSON body {\"user\", \"password\"}"));
  const std::string name = o.value("user").toString().toStdString();
  const std::string password = o.value("password").toString().toStdString();
  const std::string address = caller.origin.address;
  // The name as given goes into the record only when it could be a user's:
  // a password typed into the name field must not end up in the trail.
  const std::string recordedName = auth::IsValidUserName(name) ? name : "-";

  // Refused before it is queued, so a throttled attempt costs no password check.
  if (const auto wait = throttle_.Wait(name, address); wait.count() > 0) {
    gate_.Record(caller, {.user = recordedName, .act = "signin", .result = "refused", .error = "throttled"});
    http::Response r = Problem(429, "Too many sign-ins",
                               "too many failed sign-ins: try again in " + std::to_string(wait.count()) + " s");
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return respond(std::move(r));
  }
  // Captures copies, because it runs on the worker after SignIn has returned, when references to
  // these locals would dangle.
  auto check = [this, caller, name, password, address, recordedName, respond](bool run) {
    if (!run) return respond(Problem(503, "Stopping", "the service is stopping"));
    std::optional<auth::User> user;
    try {
      user = gate_.Accounts().SignIn(name, password);
    } catch (const std::exception& e) {
      // An error inside the check is not a wrong password, so it does not count towards the
      // throttle.
      return respond(Problem(500, "Sign-in failed", e.what()));
    }
    if (!user) {
      throttle_.Failed(name, address);
      gate_.Record(caller, {.user = recordedName, .act = "signin", .result = "failed", .error = "wrong name or password"});
      // One answer for both cases, so it does not tell whether the name exists.
      return respond(Problem(401, "Sign-in failed", "wrong name or password"));
    }
    throttle_.Succeeded(name, address);
    const auto opened = gate_.Sessions().Open(user->name, user->stamp);
    Caller signedIn = caller;
    signedIn.user = user->name;
    signedIn.role = user->role;
    gate_.Record(signedIn, {.act = "signin", .result = "ok"});
    // The new token is passed on its own because signedIn is a copy of the caller from before this
    // session was opened.
    http::Response r = SessionAnswer(200, SessionJson(signedIn, opened.csrf));
    r.headers.emplace_back("Set-Cookie", SetCookie(opened.cookie, caller.origin.secure, false));
    respond(std::move(r));
  };
  {
    const std::lock_guard lock(lock_);
    // The check being run has already left the queue, so 32 more can wait behind it; a further one
    // falls through to the 503 below.
    if (!stopping_ && waiting_.size() < kMostWaiting) {
      waiting_.push_back(std::move(check));
      wake_.notify_one();
      return;
    }
  }
  respond(Problem(503, "Busy", "too many sign-ins at once: try again in a moment"));
}

}  // namespace q418::service::api
