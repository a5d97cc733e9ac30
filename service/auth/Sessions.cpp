/*
 * Keeps sign-in sessions in memory, found by the hash of their cookie, and drops them when idle
 * too long or when room is needed. Each session stands in both byCookieHash and usedOrder, which
 * change together under the mutex. Open hands out the cookie, and Use finds the session by it and
 * marks it as just used. The stamp is merely stored and returned; comparing it with the account's
 * is up to the caller.
 */
#include "service/auth/Sessions.h"

#include <list>
#include <mutex>
#include <unordered_map>

#include "service/auth/Secrets.h"

namespace q418::service::auth {

namespace {
constexpr std::size_t kCookieBytes = 32;
constexpr std::size_t kCsrfBytes = 32;
}  // namespace

struct Sessions::Impl {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    Session session;
    TimePoint lastUsed;
    // List iterators stay valid when other elements go or this one is moved, so the place is found
    // without a search.
    std::list<std::string>::iterator inOrder;
  };

  std::chrono::seconds idleLimit;
  Clock clock;
  std::size_t maxSessions;
  std::mutex mutex;
  // By the cookie's SHA-256: the cookie values themselves are not kept.
  std::unordered_map<std::string, Entry> byCookieHash;
  std::list<std::string> usedOrder;  // cookie hashes, most recently used first

  void Erase(std::unordered_map<std::string, Entry>::iterator it) {
    // The list goes first: erasing the map entry destroys the iterator.
    usedOrder.erase(it->second.inOrder);
    byCookieHash.erase(it);
  }

  // Sessions idle past the limit are at the end of usedOrder.
  void DropExpired(TimePoint now) {
    while (!usedOrder.empty()) {
      const auto it = byCookieHash.find(usedOrder.back());
      // The rest were used later, so the first session within the limit ends the loop. With a
      // limit of 600 s, one idle for exactly 600 s stays.
      if (now - it->second.lastUsed <= idleLimit) break;
      Erase(it);
    }
  }
};

Sessions::Sessions(std::chrono::seconds idleLimit, Clock clock, std::size_t maxSessions)
    : impl_(std::make_unique<Impl>()) {
  impl_->idleLimit = idleLimit;
  impl_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  // At least 1: with 0 the loop in Open would go on to take back() of an empty list.
  impl_->maxSessions = maxSessions < 1 ? 1 : maxSessions;
}

Sessions::~Sessions() = default;

OpenedSession Sessions::Open(const std::string& user, const std::string& stamp) {
  OpenedSession opened{RandomText(kCookieBytes), RandomText(kCsrfBytes)};
  const std::string hash = Sha256Hex(opened.cookie);
  std::lock_guard guard(impl_->mutex);
  const auto now = impl_->clock();
  impl_->DropExpired(now);
  // With a limit of 3 and 3 open, the least recently used goes and the new one makes 3 again.
  while (impl_->byCookieHash.size() >= impl_->maxSessions) {
    impl_->Erase(impl_->byCookieHash.find(impl_->usedOrder.back()));
  }
  impl_->usedOrder.push_front(hash);
  impl_->byCookieHash[hash] =
      Impl::Entry{Session{user, stamp, opened.csrf}, now, impl_->usedOrder.begin()};
  return opened;
}

std::optional<Session> Sessions::Use(const std::string& cookie) {
  const std::string hash = Sha256Hex(cookie);
  std::lock_guard guard(impl_->mutex);
  const auto it = impl_->byCookieHash.find(hash);
  if (it == impl_->byCookieHash.end()) return std::nullopt;
  const auto now = impl_->clock();
  // Tested here too, because DropExpired runs only in Open.
  if (now - it->second.lastUsed > impl_->idleLimit) {
    impl_->Erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  // Moves the node without copying, so inOrder stays valid. The order must follow lastUsed, or
  // DropExpired would stop too early.
  impl_->usedOrder.splice(impl_->usedOrder.begin(), impl_->usedOrder, it->second.inOrder);
  return it->second.session;
}

void Sessions::Close(const std::string& cookie) {
  const std::string hash = Sha256Hex(cookie);
  std::lock_guard guard(impl_->mutex);
  const auto it = impl_->byCookieHash.find(hash);
  if (it != impl_->byCookieHash.end()) impl_->Erase(it);
}

void Sessions::CloseUser(const std::string& user) {
  std::lock_guard guard(impl_->mutex);
  for (auto it = impl_->byCookieHash.begin(); it != impl_->byCookieHash.end();) {
    // Taken before Erase, which invalidates only the erased entry's iterator.
    const auto next = std::next(it);
    if (it->second.session.user == user) impl_->Erase(it);
    it = next;
  }
}

}  // namespace q418::service::auth
