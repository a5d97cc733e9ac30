/*
 * Carries bytes both ways between two ptys on one thread, with pacing and faults. Start opens the
 * ptys and launches the thread, which builds a Direction for each way and loops in Impl::Run:
 * sleep in ppoll(), take input into the queues, deliver what is due. The Directions live on that
 * thread's stack; Counters returns figures copied out under the mutex. Stop ends the loop through
 * the flag and the wake pipe, and joins before the descriptors close.
 */
#include "sim/Relay.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "sim/Fd.h"
#include "sim/LineFaults.h"

namespace q418::sim {

namespace {

struct Timed {
  char byte;
  SteadyClock::time_point due;
};

// One direction of the line: from one master to the other.
struct Direction {
  // Borrowed descriptors: the PtyPairs in Impl own them and must stay open while the thread runs.
  int from = -1;
  int to = -1;
  std::chrono::nanoseconds turnaround{0};
  BaudClock clock;
  NoiseInjector noise;
  std::deque<Timed> queue;
  std::uint64_t delivered = 0;
  std::size_t chunk = 1;

  // When the next hand-over is due: the last byte of the next chunk.
  SteadyClock::time_point NextHandOver() const {
    // The queue must not be empty and chunk must be at least 1, or the index would wrap. With
    // chunk 16 and 5 bytes queued, this is the due time of the fifth.
    return queue[std::min(chunk, queue.size()) - 1].due;
  }

  void TakeInput() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n > 0) {
        const auto now = SteadyClock::now();
        std::string out;
        for (ssize_t i = 0; i < n; ++i) noise.Apply(static_cast<std::uint8_t>(buf[i]), out);
        for (char c : out) queue.push_back({c, clock.Schedule(now, turnaround)});
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN, or EIO while no program holds the slave: nothing to take
    }
  }

  // Writes every byte that is due. Returns false when the other side is full.
  bool Deliver(SteadyClock::time_point now) {
    // True here means that nothing is blocked, not that bytes were written.
    if (queue.empty() || NextHandOver() > now) return true;
    std::string batch;
    // Once a chunk is due, whatever else is due goes with it, so a batch can be longer than chunk.
    for (const auto& t : queue) {
      if (t.due > now) break;
      batch.push_back(t.byte);
    }
    std::size_t written = 0;
    while (written < batch.size()) {
      const ssize_t n = ::write(to, batch.data() + written, batch.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // Unwritten bytes stay at the front with their old due times, so order is kept and they go out
    // as soon as there is room.
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(written));
    delivered += written;
    return written == batch.size();
  }
};

}  // namespace

struct Relay::Impl {
  RelayOptions options;
  std::optional<PtyPair> a, b;
  std::optional<WakePipe> wake;
  Symlink linkA, linkB;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  RelayCounters counters;

  void Run(Direction& ab, Direction& ba) {
    // Pacing at 115200 baud needs wake-ups every 87 us; keep the timer slack
    // well below that.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    bool blockedAB = false;
    bool blockedBA = false;
    while (!stop.load()) {
      std::optional<SteadyClock::time_point> next;
      // A direction whose far side is full waits for POLLOUT, not for its clock.
      const std::pair<Direction*, bool> dirs[] = {{&ab, blockedAB}, {&ba, blockedBA}};
      for (const auto& [d, blocked] : dirs) {
        if (blocked || d->queue.empty()) continue;
        if (!next || d->NextHandOver() < *next) next = d->NextHandOver();
      }
      // The flags cross over: A to B writes into b's master, so blockedAB asks for POLLOUT there,
      // and blockedBA asks for it on a's.
      pollfd fds[3] = {{a->master.Get(), static_cast<short>(POLLIN | (blockedBA ? POLLOUT : 0)), 0},
                       {b->master.Get(), static_cast<short>(POLLIN | (blockedAB ? POLLOUT : 0)), 0},
                       {wake->ReadFd(), POLLIN, 0}};
      // With nothing scheduled the timeout is null, and the thread sleeps until input, room or the
      // wake pipe ends the wait.
      const timespec ts = next ? ToTimespec(*next - SteadyClock::now()) : timespec{};
      const int rc = ::ppoll(fds, 3, next ? &ts : nullptr, nullptr);
      // After EINTR the revents still hold the zeros set above, so the pass takes no input and
      // just delivers.
      if (rc < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "ppoll");
      if (fds[0].revents & POLLIN) ab.TakeInput();
      if (fds[1].revents & POLLIN) ba.TakeInput();
      {
        // Faults are counted before their bytes go out, so a reader that has
        // the bytes also sees them counted.
        std::lock_guard lock(mutex);
        counters.faults = ab.noise.Flipped() + ab.noise.Dropped() + ab.noise.Duplicated() +
                          ba.noise.Flipped() + ba.noise.Dropped() + ba.noise.Duplicated();
      }
      // Read after TakeInput, so on an unpaced line without turnaround the bytes just queued are
      // already due in this pass.
      const auto now = SteadyClock::now();
      blockedAB = !ab.Deliver(now);
      blockedBA = !ba.Deliver(now);
      std::lock_guard lock(mutex);
      counters.bytesAtoB = ab.delivered;
      counters.bytesBtoA = ba.delivered;
    }
  }
};

Relay::Relay(RelayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Relay::~Relay() {
  Stop();
}

void Relay::Start() {
  auto& im = *impl_;
  // A second Start while the thread runs does nothing.
  if (im.thread.joinable()) return;
  im.a = OpenRawPty();
  im.b = OpenRawPty();
  im.wake.emplace();
  if (!im.options.linkA.empty()) im.linkA = Symlink(im.a->slavePath, im.options.linkA);
  if (!im.options.linkB.empty()) im.linkB = Symlink(im.b->slavePath, im.options.linkB);
  im.stop = false;
  im.thread = std::thread([&im] {
    NoiseOptions other = im.options.noise;
    // A different seed keeps the two directions from drawing the same faults.
    other.seed = im.options.noise.seed * 0x9E3779B97F4A7C15ULL + 1;
    // The values follow the order of Direction's fields, so a new field there must be matched here
    // and in `ba`. The max() keeps a chunk of 0 from breaking NextHandOver.
    Direction ab{im.a->master.Get(),
                 im.b->master.Get(),
                 im.options.turnaroundAtoB,
                 BaudClock(im.options.baud),
                 NoiseInjector(im.options.noise),
                 {},
                 0,
                 std::max<std::size_t>(im.options.chunk, 1)};
    Direction ba{im.b->master.Get(),
                 im.a->master.Get(),
                 im.options.turnaroundBtoA,
                 BaudClock(im.options.baud),
                 NoiseInjector(other),
                 {},
                 0,
                 std::max<std::size_t>(im.options.chunk, 1)};
    im.Run(ab, ba);
  });
}

void Relay::Stop() {
  auto& im = *impl_;
  if (!im.thread.joinable()) return;
  // The flag is set before the signal, so the woken thread finds it set. Joining comes before the
  // resets because the thread still uses these descriptors. The counters are not cleared and can
  // be read after Stop.
  im.stop = true;
  im.wake->Signal();
  im.thread.join();
  im.linkA = Symlink();
  im.linkB = Symlink();
  im.a.reset();
  im.b.reset();
  im.wake.reset();
}

std::string Relay::PathA() const {
  // Empty before Start and again after Stop, which resets the pair.
  return impl_->a ? impl_->a->slavePath : std::string();
}
std::string Relay::PathB() const {
  return impl_->b ? impl_->b->slavePath : std::string();
}

RelayCounters Relay::Counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

}  // namespace q418::sim
