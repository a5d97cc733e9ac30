/*
 * Keeps a stack of running Qt event loops, so that Wake reaches the innermost wait.
 */
#include "link/EventWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdint>

namespace q418::link {

void EventWait::ProcessPending() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void EventWait::Block(std::int64_t ms) {
  QEventLoop loop;
  QTimer deadline;
  if (ms >= 0) {
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
  }
  loops_.push_back(&loop);
  loop.exec();
  loops_.pop_back();
}

void EventWait::Wake() {
  // With no wait running the call is not remembered, so a waiter must check its condition before
  // it blocks.
  if (!loops_.empty()) loops_.back()->quit();
}

}  // namespace q418::link
