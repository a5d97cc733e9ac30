/*
 * Hands out places for connections as move-only tickets: TryAcquire counts one in, and the
 * ticket's release, by destructor or move assignment, counts it out through Give.
 */
#include "service/http/ConnectionLimiter.h"

namespace q418::service::http {

ConnectionLimiter::Ticket& ConnectionLimiter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    address_ = std::move(other.address_);
    other.owner_ = nullptr;
  }
  return *this;
}

void ConnectionLimiter::Ticket::Release() {
  if (owner_) owner_->Give(address_);
  owner_ = nullptr;
}

std::optional<ConnectionLimiter::Ticket> ConnectionLimiter::TryAcquire(const std::string& address) {
  auto& count = perAddress_[address];
  if (open_ >= totalLimit_ || count >= perAddressLimit_) {
    // The lookup above added a zero entry for a new address; a refusal removes it, so refused
    // addresses do not pile up in the map.
    if (count == 0) perAddress_.erase(address);
    return std::nullopt;
  }
  ++count;
  ++open_;
  return Ticket(this, address);
}

void ConnectionLimiter::Give(const std::string& address) {
  --open_;
  const auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

}  // namespace q418::service::http
