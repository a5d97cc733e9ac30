#include "service/http/Coalescer.h"

namespace q418::service::http {

std::optional<std::string> Coalescer::Offer(const std::string& key, std::string message,
                                            Clock::time_point now) {
  // Many keys that each sent once and went quiet would otherwise stay.
  if (slots_.size() >= kPruneAbove) ForgetQuiet(now);
  auto [it, fresh] = slots_.try_emplace(key);
  Slot& slot = it->second;
  if (fresh || (!slot.waiting && now - slot.lastSent >= interval_)) {
    slot.lastSent = now;
    return message;
  }
  slot.waiting = std::move(message);
  return std::nullopt;
}

std::vector<std::string> Coalescer::TakeDue(Clock::time_point now) {
  std::vector<std::string> due;
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = it->second;
    const bool turn = now - slot.lastSent >= interval_;
    if (slot.waiting && turn) {
      due.push_back(std::move(*slot.waiting));
      slot.waiting.reset();
      slot.lastSent = now;
      ++it;
    } else if (!slot.waiting && turn) {
      // A key quiet for a whole interval is as good as new: forget it, so
      // finished jobs' keys do not pile up.
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void Coalescer::ForgetQuiet(Clock::time_point now) {
  std::erase_if(slots_, [&](const auto& entry) {
    return !entry.second.waiting && now - entry.second.lastSent >= interval_;
  });
}

std::optional<Coalescer::Clock::time_point> Coalescer::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, slot] : slots_) {
    if (!slot.waiting) continue;
    const auto due = slot.lastSent + interval_;
    if (!next || due < *next) next = due;
  }
  return next;
}

}  // namespace q418::service::http
