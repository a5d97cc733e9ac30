/*
 * Turns progress figures into a one-line record, reads such a record back, and words the figures
 * for a person. EncodeProgress and DecodeProgress share a fixed layout of eight fields with one
 * space between them, so a change to one needs the same change in the other. ProgressText works
 * from the figures alone and leaves out what is not known.
 */
#include "cli/ProgressRecord.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace q418::cli {

namespace {

std::string Bytes(std::int64_t n) {
  char text[32];
  // Units are decimal: 1536 shows as "1.5 kB".
  if (n < 1000) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
  } else if (n < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(n) / 1e6);
  }
  return text;
}

std::string Duration(std::int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    // Minutes are taken modulo 60 once hours are split off: 3725 seconds give 1:02:05.
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// The views point into the caller's text and are valid only as long as it is. Two spaces in a row
// give an empty field, which Number then refuses.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

template <class T>
std::optional<T> Number(std::string_view field) {
  T value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The number must fill the whole field, so "12x" is refused, as are an empty field and a
  // negative value.
  if (ec != std::errc() || end != field.data() + field.size() || value < 0) return std::nullopt;
  return value;
}

// "-" stands for "not known"; anything else must be a number.
template <class T>
bool Optional(std::string_view field, std::optional<T>& to) {
  // Returns true with to left untouched, so an unknown figure stays empty and is not an error.
  if (field == "-") return true;
  to = Number<T>(field);
  return to.has_value();
}

}  // namespace

std::string EncodeProgress(const ProgressFigures& f) {
  // File 2 of 10 with 1500 of exactly 4000 bytes done, at 500 bytes a second and 5 seconds left,
  // gives "P 2 10 1500 4000 = 500.0 5".
  std::string line = "P " + std::to_string(f.fileIndex) + ' ' + std::to_string(f.fileCount) + ' ' +
                     std::to_string(f.bytesDone) + ' ';
  line += f.bytesTotal ? std::to_string(*f.bytesTotal) : "-";
  line += f.totalIsEstimate ? " ~ " : " = ";
  if (f.bytesPerSecond) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", *f.bytesPerSecond);
    line += rate;
  } else {
    line += '-';
  }
  line += ' ';
  line += f.secondsLeft ? std::to_string(*f.secondsLeft) : "-";
  return line + '\n';
}

std::optional<ProgressFigures> DecodeProgress(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const auto f = Fields(line);
  // The count is tested first, which keeps the indexes up to f[7] in range.
  if (f.size() != 8 || f[0] != "P" || (f[5] != "~" && f[5] != "=")) return std::nullopt;
  ProgressFigures p;
  const auto index = Number<std::size_t>(f[1]);
  const auto count = Number<std::size_t>(f[2]);
  const auto done = Number<std::int64_t>(f[3]);
  if (!index || !count || !done) return std::nullopt;
  p.fileIndex = *index;
  p.fileCount = *count;
  p.bytesDone = *done;
  p.totalIsEstimate = f[5] == "~";
  if (!Optional(f[4], p.bytesTotal) || !Optional(f[6], p.bytesPerSecond) ||
      !Optional(f[7], p.secondsLeft)) {
    return std::nullopt;
  }
  return p;
}

std::string ProgressText(const ProgressFigures& f) {
  std::string text = "file " + std::to_string(f.fileIndex) + " of " + std::to_string(f.fileCount) +
                     "  " + Bytes(f.bytesDone);
  // A total of 0 is left out like an unknown one.
  if (f.bytesTotal && *f.bytesTotal > 0) {
    text += " of " + std::string(f.totalIsEstimate ? "~" : "") + Bytes(*f.bytesTotal);
  }
  if (f.bytesPerSecond && *f.bytesPerSecond > 0) {
    // The cast drops the fraction: 960.7 shows as "960 B/s".
    text += "  " + Bytes(static_cast<std::int64_t>(*f.bytesPerSecond)) + "/s";
  }
  if (f.secondsLeft) text += "  " + Duration(*f.secondsLeft) + " left";
  return text;
}

}  // namespace q418::cli
