// When the service backs a machine up or compares it on its own:
//   "daily 02:00"     every day at that local time
//   "every 60 min"    every N minutes (1 to 10080), from the service's start
//   "every 4 h"       every N hours (1 to 168)
//   "" or "off"       never
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace q418::service::api {

class EBadSchedule : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Schedule {
 public:
  // Throws EBadSchedule naming what is wrong.
  static Schedule Parse(const std::string& text);

  bool Off() const { return !daily_ && !every_; }
  // The first due time after `after` (a time_t, local time for "daily");
  // nullopt when off. `start` anchors "every" schedules.
  std::optional<std::time_t> NextAfter(std::time_t after, std::time_t start) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::optional<int> daily_;                 // minutes after local midnight
  std::optional<std::chrono::minutes> every_;
};

}  // namespace q418::service::api
