#include "link/ReceivedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

namespace q418::link {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Closes the descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string FileNamePart(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderPart(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string TemporaryPathBeside(const std::string& target) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> pick(0, sizeof kDigits - 2);
  const std::string prefix = FolderPart(target) + "." + FileNamePart(target) + ".";
  for (;;) {
    std::string tag(8, '0');
    for (auto& c : tag) c = kDigits[pick(gen)];
    std::string candidate = prefix + tag + ".receiving";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

void CutAtFirstCtrlZ(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) ThrowErrno("cannot open", path);
  std::array<unsigned char, 65536> buf{};
  off_t pos = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot read", path);
    if (n == 0) return;  // no 0x1A: unchanged
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<std::size_t>(i)] == 0x1A) {
        int rc;
        do {
          rc = ::ftruncate(fd.get(), pos + i);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) ThrowErrno("cannot truncate", path);
        return;
      }
    }
    pos += n;
  }
}

void MoveOver(const std::string& from, const std::string& to) { fs::rename(from, to); }

void KeepPartial(const std::string& received, const std::string& target) {
  std::error_code ec;
  if (!fs::exists(received, ec)) return;
  fs::rename(received, target + ".part", ec);
  if (ec) fs::remove(received, ec);
}

}  // namespace q418::link
