// The time as records and files write it: ISO 8601 in UTC, to the second
// ("2026-12-16T21:26:28Z") or to the millisecond ("...28.123Z"). Header-only,
// so libraries without Qt use it without linking the platform library.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace q418::platform {

inline std::string UtcTimeText(bool withMilliseconds = false,
                               std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(when);
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                              static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                              static_cast<int>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  if (withMilliseconds) {
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(time.subseconds().count()));
    out += text;
  }
  return out + "Z";
}

}  // namespace q418::platform
