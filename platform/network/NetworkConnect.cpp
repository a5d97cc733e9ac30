/*
 * Turns a parsed port name into a connected socket in two steps run in order: ResolveWithin yields
 * the addresses, ConnectWithin races connects over them. Both take ConnectBounds, whose deadline
 * is a point in time, so whatever the lookup uses up is gone for the connect. Their waits go
 * through PollUntil, which also watches the stop descriptor, and failures leave as EComPort. Calls
 * share only the replaceable lookup function; each lookup has a PendingLookup of its own.
 */
#include "platform/network/NetworkConnect.h"

#include <netdb.h>
#include <sys/eventfd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/serial/PortError.h"
#include "platform/serial/PosixWait.h"

namespace q418::platform {
namespace {

// How long an address that neither accepts nor refuses has the race to
// itself before the next address joins it.
constexpr std::chrono::milliseconds kStagger{250};

// Held only to swap or copy g_lookup, not while a lookup runs, so a slow name server does not hold
// up SetNameLookup.
std::mutex g_lookupMu;
NameLookup g_lookup;  // empty: getaddrinfo

// Appends to found and returns an empty text, or returns the resolver's message and leaves found
// as it was. code receives the raw result.
std::string GetAddrInfo(const std::string& host, const std::string& port, int flags,
                        std::vector<NetworkAddress>& found, int* code = nullptr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once per type, and the race would try
  // it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (code != nullptr) *code = rc;
  if (rc != 0) return ::gai_strerror(rc);
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    NetworkAddress out;
    std::memcpy(&out.address, a->ai_addr, a->ai_addrlen);
    out.length = a->ai_addrlen;
    found.push_back(out);
  }
  ::freeaddrinfo(list);
  return "";
}

// One lookup shared by the waiting open and the worker: whichever lets go
// last frees it, so an abandoned worker finishes into nothing.
struct PendingLookup {
  // Guards done, error and found, which the worker fills in together.
  std::mutex mu;
  bool done = false;
  std::string error;
  std::vector<NetworkAddress> found;
  // The counter stays readable until it is read, so an answer posted between the check of done and
  // the poll still ends the poll.
  UniqueFd ready{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

[[noreturn]] void ThrowStopped(const NetworkPortName& name) {
  throw EComPort(PortErrorKind::Stopped, "Opening network port " + name.Address() + " stopped",
                 EINTR);
}

// Names the bound of the whole open, not the time this step had left.
[[noreturn]] void ThrowNoAnswer(const NetworkPortName& name, const ConnectBounds& b,
                                const std::string& what) {
  throw EComPort(PortErrorKind::NoDevice,
                 what + " network port " + name.Address() + " within " + BoundText(b.bound),
                 ETIMEDOUT);
}

[[noreturn]] void ThrowCannotConnect(const NetworkPortName& name, int err) {
  throw EComPort(ErrorKindFromErrno(err),
                 "Cannot connect to network port " + name.Address() + ": " + ErrnoText(err), err);
}

}  // namespace

// Reaches only lookups that start later: a running worker keeps its own copy.
void SetNameLookup(NameLookup lookup) {
  std::lock_guard lock(g_lookupMu);
  g_lookup = std::move(lookup);
}

std::vector<NetworkAddress> ResolveWithin(const NetworkPortName& name, const ConnectBounds& b) {
  std::vector<NetworkAddress> found;
  int code = 0;
  // A numeric address needs no name server: it is taken at once.
  GetAddrInfo(name.host, name.port, AI_NUMERICHOST, found, &code);
  if (code == 0) return found;

  auto pending = std::make_shared<PendingLookup>();
  if (!pending->ready.Valid()) {
    const int err = errno;
    throw EComPort(PortErrorKind::Other, "Cannot resolve " + name.Address() + ": " + ErrnoText(err),
                   err);
  }
  NameLookup lookup;
  {
    std::lock_guard lock(g_lookupMu);
    lookup = g_lookup;
  }
  try {
    // Captured by value because the worker may outlive this call, its name argument and a later
    // SetNameLookup.
    std::thread([pending, lookup, host = name.host, port = name.port] {
      std::vector<NetworkAddress> addresses;
      std::string error = lookup ? lookup(host, port, addresses) : GetAddrInfo(host, port, 0, addresses);
      {
        // Taken only after the slow lookup has returned, so the waiting open can check done
        // meanwhile.
        std::lock_guard lock(pending->mu);
        pending->error = std::move(error);
        pending->found = std::move(addresses);
        pending->done = true;
      }
      PostWake(pending->ready.Get());
    }).detach();
  } catch (const std::system_error& e) {
    throw EComPort(PortErrorKind::Other, "Cannot resolve " + name.Address() + ": " + e.what());
  }
  // Looks at done first and polls after releasing the lock, which the worker needs to store its
  // answer.
  for (;;) {
    {
      std::lock_guard lock(pending->mu);
      if (pending->done) {
        if (!pending->error.empty()) {
          throw EComPort(PortErrorKind::NoDevice,
                         "Cannot find network port " + name.Address() + ": " + pending->error);
        }
        if (pending->found.empty()) {
          throw EComPort(PortErrorKind::NoDevice,
                         "Cannot find network port " + name.Address() + ": the name has no address");
        }
        return std::move(pending->found);
      }
    }
    pollfd p{pending->ready.Get(), POLLIN, 0};
    switch (PollUntil({&p, 1}, b.deadline, b.stopFd)) {
      case PollOutcome::Stopped:
        ThrowStopped(name);
      case PollOutcome::TimedOut:
        ThrowNoAnswer(name, b, "No name server answer for");
      default:
        break;  // the answer came (or a spurious wake-up): look again
    }
  }
}

UniqueFd ConnectWithin(const NetworkPortName& name, const std::vector<NetworkAddress>& addresses,
                       const ConnectBounds& b) {
  std::vector<UniqueFd> racing;  // connects in progress, oldest first
  std::size_t next = 0;
  auto nextStart = OpenClock::now();
  // An empty address list is reported as a refused connection.
  int lastErr = ECONNREFUSED;
  for (;;) {
    // Start the next address when it is due, or at once when none is racing.
    while (next < addresses.size() && (racing.empty() || OpenClock::now() >= nextStart)) {
      const NetworkAddress& a = addresses[next++];
      // Three silent addresses thus start at about 0, 250 and 500 ms.
      nextStart = OpenClock::now() + kStagger;
      UniqueFd fd(::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.Valid()) {
        lastErr = errno;
        continue;
      }
      const int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a.address), a.length);
      if (rc == 0) return fd;
      // An interrupted connect goes on in the background, so it is waited for like one in
      // progress.
      if (errno == EINPROGRESS || errno == EINTR) {
        racing.push_back(std::move(fd));
        break;
      }
      // With nothing else racing the loop takes the next address at once; otherwise that one waits
      // out the stagger.
      lastErr = errno;
    }
    // The loop above does not stop with an empty race while addresses remain, so here all of them
    // have failed.
    if (racing.empty()) ThrowCannotConnect(name, lastErr);
    if (OpenClock::now() >= b.deadline) ThrowNoAnswer(name, b, "No answer from");
    std::vector<pollfd> polled;
    for (const UniqueFd& fd : racing) polled.push_back({fd.Get(), POLLOUT, 0});
    // A timeout may only mean that the next address is due. It is therefore no error below; the
    // next round checks the deadline.
    const auto until = next < addresses.size() ? std::min(nextStart, b.deadline) : b.deadline;
    const PollOutcome outcome = PollUntil(polled, until, b.stopFd);
    if (outcome == PollOutcome::Stopped) ThrowStopped(name);
    if (outcome == PollOutcome::Failed) ThrowCannotConnect(name, errno);
    // Goes backwards so that an erase does not shift entries still to be visited, and polled[i]
    // keeps matching racing[i].
    for (std::size_t i = racing.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Readiness only says that the connect has ended; SO_ERROR says how.
      if (::getsockopt(racing[i].Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return std::move(racing[i]);
      lastErr = err;
      racing.erase(racing.begin() + static_cast<std::ptrdiff_t>(i));
      nextStart = OpenClock::now();  // a failed address hands over at once
    }
  }
}

}  // namespace q418::platform
