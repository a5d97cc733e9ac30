// SIGINT, SIGTERM and SIGHUP for the command-line tool. The handler only
// writes the signal's number into a pipe (async-signal-safe); the owner
// thread's event loop, which runs inside every wait of the link, reads it and
// calls onStop there, so the stop goes through the link's normal paths: a
// running transfer is cancelled towards the device, files and the port are
// cleaned up, and the program ends with 128 + the signal's number. Waits
// that run outside the event loop (a network port's open) watch StopFd
// instead. A second signal ends the program at once, with 128 + its number.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace q418::cli {

class StopSignals : public QObject {
 public:
  // Installs the handlers; there is one instance per process.
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;  // restores the default handlers

  // Called on the owner thread at each signal.
  std::function<void(int signal)> onStop;
  // The first signal caught, 0 when none; reads signals still in the pipe.
  int Caught();
  // Readable from the first signal on: for waits to watch (never to read).
  int StopFd() const;

 private:
  void Drain();

  QSocketNotifier* notifier_ = nullptr;
  int caught_ = 0;
};

}  // namespace q418::cli
