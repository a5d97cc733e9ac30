#include "service/auth/SignInThrottle.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace q418::service::auth {

namespace {
constexpr int kFreeFailures = 5;
constexpr std::chrono::seconds kPause{10};
// A count idle this long is forgotten: by then the pause is long over.
constexpr std::chrono::minutes kForgetAfter{15};
}  // namespace

struct SignInThrottle::Impl {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    int failures = 0;
    int checking = 0;  // attempts let through whose outcome is not known yet
    TimePoint lastAttempt;
    TimePoint touched;
    std::list<std::string>::iterator inOrder;
  };

  Clock clock;
  std::size_t maxEntries;
  mutable std::mutex mutex;
  // Keyed "n:" + account name and "a:" + address: one table, one bound.
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> touchedOrder;  // keys, most recently touched first

  static std::string NameKey(const std::string& name) { return "n:" + name; }
  static std::string AddressKey(const std::string& address) { return "a:" + address; }

  void Erase(std::unordered_map<std::string, Entry>::iterator it) {
    touchedOrder.erase(it->second.inOrder);
    entries.erase(it);
  }

  void DropIdle(TimePoint now) {
    while (!touchedOrder.empty()) {
      const auto it = entries.find(touchedOrder.back());
      if (now - it->second.touched < kForgetAfter) break;
      Erase(it);
    }
  }

  Entry* Find(const std::string& key) {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  }

  void Touch(Entry& entry, TimePoint now) {
    entry.touched = now;
    touchedOrder.splice(touchedOrder.begin(), touchedOrder, entry.inOrder);
  }

  Entry& FindOrAdd(const std::string& key, TimePoint now) {
    if (Entry* entry = Find(key)) {
      Touch(*entry, now);
      return *entry;
    }
    while (entries.size() >= maxEntries) Erase(entries.find(touchedOrder.back()));
    touchedOrder.push_front(key);
    Entry& entry = entries[key];
    entry.touched = now;
    entry.inOrder = touchedOrder.begin();
    return entry;
  }

  std::chrono::steady_clock::duration Remaining(const std::string& key, TimePoint now) {
    const Entry* entry = Find(key);
    if (!entry || entry->failures + entry->checking < kFreeFailures) return {};
    const std::chrono::steady_clock::duration left = entry->lastAttempt + kPause - now;
    return left > left.zero() ? left : left.zero();
  }
};

SignInThrottle::SignInThrottle(Clock clock, std::size_t maxEntries)
    : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  impl_->maxEntries = std::max<std::size_t>(maxEntries, 2);  // a name and an address
}

SignInThrottle::~SignInThrottle() = default;

std::chrono::seconds SignInThrottle::Wait(const std::string& name, const std::string& address) {
  std::lock_guard guard(impl_->mutex);
  const auto now = impl_->clock();
  impl_->DropIdle(now);
  const std::string keys[] = {Impl::NameKey(name), Impl::AddressKey(address)};
  const auto remaining = std::max(impl_->Remaining(keys[0], now), impl_->Remaining(keys[1], now));
  if (remaining > std::chrono::steady_clock::duration::zero()) {
    return std::chrono::ceil<std::chrono::seconds>(remaining);
  }
  // The attempt goes ahead and counts as a failure until it is known
  // otherwise: a crowd of attempts sent at once must not all pass before
  // the first has been checked. The next one waits from now.
  for (const auto& key : keys) {
    Impl::Entry& entry = impl_->FindOrAdd(key, now);
    ++entry.checking;
    entry.lastAttempt = now;
  }
  return std::chrono::seconds::zero();
}

void SignInThrottle::Failed(const std::string& name, const std::string& address) {
  std::lock_guard guard(impl_->mutex);
  const auto now = impl_->clock();
  impl_->DropIdle(now);
  for (const auto& key : {Impl::NameKey(name), Impl::AddressKey(address)}) {
    Impl::Entry& entry = impl_->FindOrAdd(key, now);
    if (entry.checking > 0) --entry.checking;
    ++entry.failures;
    entry.lastAttempt = now;
  }
}

void SignInThrottle::Succeeded(const std::string& name, const std::string& address) {
  std::lock_guard guard(impl_->mutex);
  for (const auto& key : {Impl::NameKey(name), Impl::AddressKey(address)}) {
    const auto it = impl_->entries.find(key);
    if (it != impl_->entries.end()) impl_->Erase(it);
  }
}

std::size_t SignInThrottle::Entries() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->entries.size();
}

}  // namespace q418::service::auth
