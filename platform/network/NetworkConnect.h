// The first part of a network port's open: the host name resolved and a TCP
// connection made, both within the one deadline that the line settings
// share afterwards, and both given up at once when the user asks to stop.
//
// A name that is not a numeric address is resolved on a worker thread: a
// name server that never answers cannot hold the open past its deadline,
// and the worker's late answer is dropped. Every address of the name is
// tried: the next one starts when the one before fails, or after a short
// stagger while it still waits (the earlier attempt stays in the race), so a
// silent first address costs the stagger, not the whole deadline.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/PosixFd.h"
#include "platform/network/DeadlinePoll.h"
#include "platform/network/NetworkPortName.h"

namespace q418::platform {

struct NetworkAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Looks a host name up: fills `found` and returns "", or returns why not.
using NameLookup = std::function<std::string(const std::string& host, const std::string& port,
                                             std::vector<NetworkAddress>& found)>;

// Replaces how names that are not numeric addresses are looked up (a test's
// own name table); an empty function restores the system's resolver.
void SetNameLookup(NameLookup lookup);

struct ConnectBounds {
  OpenClock::time_point deadline;
  std::chrono::milliseconds bound;  // the whole open's, for messages
  int stopFd = -1;
};

// The name's addresses in the resolver's order; throws EComPort (NoDevice
// for an unknown name or no answer in time, Stopped).
std::vector<NetworkAddress> ResolveWithin(const NetworkPortName& name, const ConnectBounds& b);

// A connected non-blocking socket to the first address that accepts;
// throws EComPort naming the address (NoDevice when nothing answered in
// time, the errno's kind when every address refused, Stopped).
UniqueFd ConnectWithin(const NetworkPortName& name, const std::vector<NetworkAddress>& addresses,
                       const ConnectBounds& b);

}  // namespace q418::platform
