// SIGTERM, SIGINT and SIGHUP for q418d: the handler only writes the signal's
// number into a pipe (async-signal-safe); the main thread's event loop reads
// it and calls onSignal there, where stopping the pool or reloading the
// machine list is safe.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace q418::service {

class ServiceSignals : public QObject {
 public:
  explicit ServiceSignals(QObject* parent = nullptr);  // one per process
  ~ServiceSignals() override;                          // restores the default handlers

  std::function<void(int signal)> onSignal;

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace q418::service
