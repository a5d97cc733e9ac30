/*
 * Parses the text of a schedule and works out when it is next due. Parse sets a daily time, a
 * period, or neither, which means off; NextAfter chooses its arithmetic by which one is set. No
 * due time is stored here: the caller passes the current time and keeps the result.
 */
#include "service/api/Schedule.h"

#include <ctime>
#include <sstream>
#include <vector>

namespace q418::service::api {

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::optional<int> Number(const std::string& s, int max) {
  // At most five digits, so stoi cannot overflow; digits only, so no sign or fraction gets
  // through.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int n = std::stoi(s);
  // Refusing 0 also keeps NextAfter from dividing by a zero period.
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

}  // namespace

Schedule Schedule::Parse(const std::string& text) {
  Schedule s;
  s.text_ = text;
  const auto w = Words(text);
  if (w.empty() || (w.size() == 1 && w[0] == "off")) return s;
  const auto bad = [&](const std::string& why) {
    return EBadSchedule("schedule \"" + text + "\": " + why +
                        " (\"daily HH:MM\", \"every N min\", \"every N h\" or \"off\")");
  };
  if (w[0] == "daily") {
    if (w.size() != 2 || w[1].size() != 5 || w[1][2] != ':') throw bad("no time HH:MM");
    const std::string hh = w[1].substr(0, 2), mm = w[1].substr(3);
    if (hh.find_first_not_of("0123456789") != std::string::npos ||
        mm.find_first_not_of("0123456789") != std::string::npos)
      throw bad("no time HH:MM");
    const int h = std::stoi(hh), m = std::stoi(mm);
    if (h > 23 || m > 59) throw bad("no time of day");
    // 02:30 is stored as 150.
    s.daily_ = h * 60 + m;
    return s;
  }
  if (w[0] == "every") {
    if (w.size() != 3) throw bad("a number and a unit expected");
    if (w[2] == "min") {
      const auto n = Number(w[1], 7 * 24 * 60);
      if (!n) throw bad("minutes from 1 to 10080");
      s.every_ = std::chrono::minutes(*n);
    } else if (w[2] == "h") {
      const auto n = Number(w[1], 7 * 24);
      if (!n) throw bad("hours from 1 to 168");
      s.every_ = std::chrono::minutes(*n * 60);
    } else {
      throw bad("the unit is min or h");
    }
    return s;
  }
  throw bad("unknown form");
}

std::optional<std::time_t> Schedule::NextAfter(std::time_t after, std::time_t start) const {
  if (every_) {
    const std::time_t period = static_cast<std::time_t>(every_->count()) * 60;
    if (after < start) return start + period;
    // Whole periods since start, plus one, so the result is later than `after` even on an exact
    // multiple: with start 1000, period 3600 and after 4600 it is 8200, not 4600.
    return start + ((after - start) / period + 1) * period;
  }
  if (daily_) {
    std::tm local{};
    ::localtime_r(&after, &local);
    local.tm_hour = *daily_ / 60;
    local.tm_min = *daily_ % 60;
    local.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving time applies on that day.
    local.tm_isdst = -1;
    std::time_t candidate = std::mktime(&local);
    if (candidate <= after) {
      // Today's time has passed or is exactly now, so take tomorrow's; mktime carries a day 32
      // into the next month. Hour and minute are set again because the first mktime may have
      // normalised them.
      local.tm_mday += 1;
      local.tm_hour = *daily_ / 60;
      local.tm_min = *daily_ % 60;
      local.tm_isdst = -1;
      candidate = std::mktime(&local);
    }
    return candidate;
  }
  return std::nullopt;
}

}  // namespace q418::service::api
