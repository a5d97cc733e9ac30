// Coalesces keyed messages (a job's progress) so that at most one per key
// goes out each interval, and always the newest: the first one of a quiet
// key goes at once, later ones wait for the key's next turn and replace
// each other while they wait. Time is a parameter, so the rules are tested
// without a clock; the server drives it with a timer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace q418::service::http {

class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Coalescer(Clock::duration interval) : interval_(interval) {}

  // The message to send now, or nullopt when it waits for its key's turn.
  std::optional<std::string> Offer(const std::string& key, std::string message,
                                   Clock::time_point now);
  // The waiting messages whose turn has come.
  std::vector<std::string> TakeDue(Clock::time_point now);
  // When the next waiting message's turn comes; nullopt when none waits.
  std::optional<Clock::time_point> NextDue() const;
  std::size_t Keys() const { return slots_.size(); }

 private:
  struct Slot {
    Clock::time_point lastSent;
    std::optional<std::string> waiting;
  };
  static constexpr std::size_t kPruneAbove = 256;
  void ForgetQuiet(Clock::time_point now);

  Clock::duration interval_;
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace q418::service::http
