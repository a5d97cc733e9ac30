// How the link waits: it blocks in the owner thread's Qt event loop until a
// handler wakes it or its deadline passes, so answers, progress and input are
// handled while it waits and no core is burnt on polling. Waits nest (the
// end-of-transfer wait runs inside the transfer wait); Wake ends the innermost
// one, which then re-checks its condition.
#pragma once

#include <cstdint>
#include <vector>

class QEventLoop;

namespace q418::link {

class EventWait {
 public:
  // Handles every pending event and returns without blocking.
  static void ProcessPending();
  // Runs the event loop until Wake or until ms have passed; ms < 0 waits
  // without a limit.
  void Block(std::int64_t ms);
  // Called by the link's handlers after they changed what a wait looks at.
  void Wake();

 private:
  std::vector<QEventLoop*> loops_;
};

}  // namespace q418::link
