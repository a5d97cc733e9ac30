// Sign-in, sign-out and "who am I". A password check costs a few tenths of a
// second and tens of MiB on purpose, so it never runs on the server's
// thread: one thread of its own checks the passwords one at a time, and a
// crowd of sign-ins waits in a short queue (more are answered 503 at once).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/api/AccessGate.h"
#include "service/auth/SignInThrottle.h"
#include "service/http/HttpTypes.h"

namespace q418::service::api {

class SignInDesk {
 public:
  explicit SignInDesk(AccessGate& gate);
  ~SignInDesk();  // finishes the check in hand, answers the waiting ones 503
  SignInDesk(const SignInDesk&) = delete;
  SignInDesk& operator=(const SignInDesk&) = delete;

  // GET, POST and DELETE of /api/v1/session.
  void Handle(const http::Request& request, const Caller& caller, const http::Respond& respond);

  // The session answer's body for a caller ({"user": null, ...} for nobody).
  std::string SessionJson(const Caller& caller, const std::string& csrf) const;

 private:
  void SignIn(const http::Request& request, const Caller& caller, const http::Respond& respond);
  void Work();

  AccessGate& gate_;
  auth::SignInThrottle throttle_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void(bool run)>> waiting_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace q418::service::api
