// Counts open connections in total and per client address, so that one
// client (or a crowd) cannot take every socket of the service. Used on the
// server's thread only; a Ticket gives its place back when it dies.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace q418::service::http {

class ConnectionLimiter {
 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(ConnectionLimiter* owner, std::string address)
        : owner_(owner), address_(std::move(address)) {}
    Ticket(Ticket&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) {
      other.owner_ = nullptr;
    }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Release(); }

   private:
    void Release();
    ConnectionLimiter* owner_ = nullptr;
    std::string address_;
  };

  ConnectionLimiter(std::size_t total, std::size_t perAddress)
      : totalLimit_(total), perAddressLimit_(perAddress) {}

  // nullopt when either limit is reached.
  std::optional<Ticket> TryAcquire(const std::string& address);
  std::size_t Open() const { return open_; }

 private:
  void Give(const std::string& address);

  std::size_t totalLimit_;
  std::size_t perAddressLimit_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> perAddress_;
};

}  // namespace q418::service::http
