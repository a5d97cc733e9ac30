// The output buffer between SendBytes and the writer thread: a fixed-size byte
// ring that takes all bytes of a send or none. Not thread-safe by itself: the
// port service guards it with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace q418::platform {

class OutputQueue {
 public:
  explicit OutputQueue(std::size_t capacity = 0) : buf_(capacity) {}

  std::size_t Capacity() const { return buf_.size(); }
  std::size_t Size() const { return size_; }
  std::size_t Free() const { return buf_.size() - size_; }

  // All or nothing: false (nothing queued) when the bytes do not fit.
  bool Push(std::span<const std::uint8_t> bytes);
  // Copies up to max oldest bytes without removing them.
  std::vector<std::uint8_t> Peek(std::size_t max) const;
  void Pop(std::size_t n);
  void Clear() { start_ = size_ = 0; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

}  // namespace q418::platform
