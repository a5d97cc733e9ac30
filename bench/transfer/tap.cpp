// q418tap: a transparent, unpaced hop between two serial devices that
// records when every byte passed.
//   q418tap DEV1 DEV2 PREFIX    opens both device paths and joins them;
//   q418tap DEV1 --pty PREFIX   opens DEV1 and creates a pseudo-terminal for
//                               the other program (its path is printed).
// Bytes move both ways as soon as they come. The bytes read from DEV1 are
// written to PREFIX.a.bin, those read from the other side to PREFIX.b.bin,
// each with PREFIX.a.idx / PREFIX.b.idx: one line "offset nanoseconds" per
// chunk read (CLOCK_MONOTONIC), so a script can time any byte of the stream.
// Runs until SIGINT/SIGTERM or until a device hangs up.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

struct Stream {
  std::FILE* bin = nullptr;
  std::FILE* idx = nullptr;
  std::uint64_t offset = 0;
  void Record(const unsigned char* p, std::size_t n, std::uint64_t t) {
    std::fwrite(p, 1, n, bin);
    std::fprintf(idx, "%llu %llu\n", static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(t));
    offset += n;
  }
};

bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: q418tap DEV1 (DEV2 | --pty) PREFIX\n");
    return 2;
  }
  const int dev = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (dev < 0) {
    std::perror(argv[1]);
    return 1;
  }
  MakeRaw(dev);
  int master = -1, slave = -1;
  char name[256] = {};
  if (std::strcmp(argv[2], "--pty") == 0) {
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::perror("openpty");
      return 1;
    }
    MakeRaw(slave);  // kept open: the master never sees a hang-up
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  } else {
    master = ::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
      std::perror(argv[2]);
      return 1;
    }
    MakeRaw(master);
    std::snprintf(name, sizeof name, "%s", argv[2]);
  }
  const std::string prefix = argv[3];
  Stream up, down;  // up: read from the other side; down: read from DEV1
  up.bin = std::fopen((prefix + ".b.bin").c_str(), "wb");
  up.idx = std::fopen((prefix + ".b.idx").c_str(), "w");
  down.bin = std::fopen((prefix + ".a.bin").c_str(), "wb");
  down.idx = std::fopen((prefix + ".a.idx").c_str(), "w");
  if (!up.bin || !up.idx || !down.bin || !down.idx) {
    std::perror(prefix.c_str());
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("%s\n", name);
  std::fflush(stdout);

  unsigned char buf[4096];
  while (!g_stop) {
    pollfd pf[2] = {{master, POLLIN, 0}, {dev, POLLIN, 0}};
    const int r = ::poll(pf, 2, 200);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[0].revents & POLLIN) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        up.Record(buf, static_cast<std::size_t>(n), NowNs());
        if (!WriteAll(dev, buf, static_cast<std::size_t>(n))) break;
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        break;
      }
    } else if (pf[0].revents & (POLLHUP | POLLERR)) {
      break;
    }
    if (pf[1].revents & POLLIN) {
      const ssize_t n = ::read(dev, buf, sizeof buf);
      if (n > 0) {
        down.Record(buf, static_cast<std::size_t>(n), NowNs());
        if (!WriteAll(master, buf, static_cast<std::size_t>(n))) break;
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        break;
      }
    } else if (pf[1].revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
  std::fclose(up.bin);
  std::fclose(up.idx);
  std::fclose(down.bin);
  std::fclose(down.idx);
  ::close(master);
  if (slave >= 0) ::close(slave);
  ::close(dev);
  return 0;
}
