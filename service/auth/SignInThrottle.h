// Slows down password guessing: after 5 failed sign-ins in a row for one
// account name, or from one address, the next attempt for it is allowed
// only 10 s after the last one. A success clears the account's count and
// the address's. Bounded memory: counts idle for a while are dropped.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace q418::service::auth {

class SignInThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // maxEntries bounds the names and addresses counted at once: past it the
  // one touched least recently is forgotten.
  explicit SignInThrottle(Clock clock = {}, std::size_t maxEntries = 100'000);
  ~SignInThrottle();

  // Zero when an attempt for this name from this address may go ahead now,
  // else how long until it may (for Retry-After). An allowed attempt counts
  // as made, and as failed until the caller reports its outcome.
  std::chrono::seconds Wait(const std::string& name, const std::string& address);
  void Failed(const std::string& name, const std::string& address);
  void Succeeded(const std::string& name, const std::string& address);

  // How many names and addresses are counted now.
  std::size_t Entries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::service::auth
