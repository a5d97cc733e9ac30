// The trace of a port's traffic: a ring of time-stamped entries of at most
// Capacity() bytes (each entry counts its text plus a fixed overhead), the
// oldest dropped to make room. Entries are kept only while recording.
// Dump writes the entries as readable text (time, kind, hex and printable
// bytes) to a file. Every function is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace q418::platform {

enum class TraceKind {
  Read,     // bytes the reader thread took from the device
  Queued,   // bytes queued for sending
  Avail,    // data-available announcements
  Trigger,  // timers and watches that fired
  Engine,   // entries of the transfer engine (kind, subkind, text)
  Text,     // text entries of the port's user
};

const char* TraceKindName(TraceKind kind);

class TraceLog {
 public:
  static constexpr std::size_t kEntryOverhead = 16;

  explicit TraceLog(std::size_t capacity = 8192) : capacity_(capacity) {}

  void SetCapacity(std::size_t bytes);
  std::size_t Capacity() const;

  void Start() { recording_.store(true); }
  void Stop() { recording_.store(false); }
  bool Recording() const { return recording_.load(); }
  void Clear();

  // Both are ignored while not recording.
  void AddBytes(TraceKind kind, std::span<const std::uint8_t> bytes);
  void AddText(TraceKind kind, std::string_view label, std::string_view text);

  std::size_t EntryCount() const;
  std::size_t UsedBytes() const;
  // The text a dump writes.
  std::string Render() const;
  // Replaces (or appends to) the file; false with the reason in *error on failure.
  bool Dump(const std::string& path, bool append, std::string* error) const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point time;
    TraceKind kind;
    std::string label;
    std::string data;
    bool binary;
    std::size_t Size() const { return kEntryOverhead + label.size() + data.size(); }
  };
  void Add(Entry e);

  mutable std::mutex mu_;
  std::atomic<bool> recording_{false};
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace q418::platform
