/*
 * Keeps the recent traffic of a port in a bounded queue and turns it into text. AddBytes and
 * AddText build an entry and hand it to Add, which cuts it to fit, charges its size to used_ and
 * evicts from the front; Render walks the queue and Dump writes Render's result to a file. Queue,
 * capacity and used_ share one mutex, while the recording flag is atomic and read without it.
 */
#include "platform/serial/TraceLog.h"

#include "platform/files/CarefulFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace q418::platform {
namespace {

constexpr std::size_t kHexPerLine = 16;

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // std::tm stops at whole seconds, so the milliseconds come from the time since the epoch.
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

void AppendHexLines(std::string& out, const std::string& prefix, const std::string& data) {
  // The test for 0 lets empty data through once, so its prefix still gets a line. 20 bytes give
  // two lines, of 16 and 4.
  for (std::size_t at = 0; at < data.size() || at == 0; at += kHexPerLine) {
    std::string hex, text;
    for (std::size_t i = at; i < data.size() && i < at + kHexPerLine; ++i) {
      // Without the cast a byte such as E9 could turn negative and print as more than two digits.
      auto b = static_cast<unsigned char>(data[i]);
      char h[4];
      std::snprintf(h, sizeof h, "%02X ", b);
      hex += h;
      text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    // Padding keeps the text column aligned: 4 bytes fill 12 characters and get 36 blanks.
    hex.resize(kHexPerLine * 3, ' ');
    out += (at == 0 ? prefix : std::string(prefix.size(), ' ')) + hex + " " + text + "\n";
    if (data.empty()) break;
  }
}

}  // namespace

const char* TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Read:
      return "Read";
    case TraceKind::Queued:
      return "Queued";
    case TraceKind::Avail:
      return "Avail";
    case TraceKind::Trigger:
      return "Trigger";
    case TraceKind::Engine:
      return "Engine";
    case TraceKind::Text:
      return "Text";
    default:
      return "?";
  }
}

void TraceLog::SetCapacity(std::size_t bytes) {
  std::lock_guard lock(mu_);
  capacity_ = bytes;
  while (used_ > capacity_ && !entries_.empty()) {
    used_ -= entries_.front().Size();
    entries_.pop_front();
  }
}

std::size_t TraceLog::Capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

void TraceLog::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  used_ = 0;
}

void TraceLog::AddBytes(TraceKind kind, std::span<const std::uint8_t> bytes) {
  if (!Recording()) return;
  Add({std::chrono::system_clock::now(), kind, {}, std::string(bytes.begin(), bytes.end()), true});
}

void TraceLog::AddText(TraceKind kind, std::string_view label, std::string_view text) {
  if (!Recording()) return;
  Add({std::chrono::system_clock::now(), kind, std::string(label), std::string(text), false});
}

void TraceLog::Add(Entry e) {
  std::lock_guard lock(mu_);
  // An entry larger than the whole trace keeps its newest bytes.
  std::size_t fixed = kEntryOverhead + e.label.size();
  if (fixed + e.data.size() > capacity_) {
    if (fixed > capacity_) return;
    // With capacity 100 and a 4-byte label, fixed is 20, so 200 bytes of data lose their first
    // 120.
    e.data.erase(0, e.data.size() - (capacity_ - fixed));
  }
  // Size() must be read before the move empties the entry. The entry now fits by itself, so the
  // loop below stops at the latest when it alone is left.
  used_ += e.Size();
  entries_.push_back(std::move(e));
  while (used_ > capacity_) {
    used_ -= entries_.front().Size();
    entries_.pop_front();
  }
}

std::size_t TraceLog::EntryCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t TraceLog::UsedBytes() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::string TraceLog::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Entry& e : entries_) {
    std::string prefix = TimeText(e.time) + "  ";
    std::string kind = TraceKindName(e.kind);
    kind.resize(8, ' ');
    prefix += kind;
    if (e.binary) {
      AppendHexLines(out, prefix + std::to_string(e.data.size()) + " bytes: ", e.data);
    } else {
      out += prefix + (e.label.empty() ? "" : e.label + "  ") + e.data + "\n";
    }
  }
  return out;
}

bool TraceLog::Dump(const std::string& path, bool append, std::string* error) const {
  // Render releases the mutex on return, so threads adding entries don't wait for the disk.
  const std::string text = Render();
  // Never through a link planted at the log's name; a replaced log is
  // swapped in whole, once on disk.
  const int err = append ? AppendToFile(path, text) : ReplaceFileContents(path, text);
  if (err != 0) {
    if (error != nullptr) *error = "Cannot write " + path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace q418::platform
