// Slows down password guessing: after 5 failed sign-ins in a row for one
// account name, or from one address, the next attempt for it is allowed
// only 10 s after the last one. A success clears the account's count and
// the address's. Bounded memory: counts idle for a while are dropped.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace q418::service::auth {

class SignInThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SignInThrottle(Clock clock = {});
  ~SignInThrottle();

  // Zero when an attempt for this name from this address may go ahead now,
  // else how long until it may (for Retry-After). An allowed attempt counts
  // as made: the caller reports its outcome.
  std::chrono::seconds Wait(const std::string& name, const std::string& address);
  void Failed(const std::string& name, const std::string& address);
  void Succeeded(const std::string& name, const std::string& address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::service::auth
