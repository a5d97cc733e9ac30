/*
 * Runs the simulated device on a pseudo-terminal with one serving thread, and lets other threads
 * inspect or change its state meanwhile. Start opens the terminal and launches the thread; Stop
 * wakes it, waits for it and then releases the terminal. Files, options and statistics live apart
 * from the terminal and survive a restart. There are two locks, one for start and stop and one for
 * the shared state; code that needs both takes the start/stop lock first, and reversing that order
 * could deadlock.
 */
#include "sim/Simulator.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sim/Fd.h"
#include "sim/LineIo.h"
#include "sim/Session.h"
#include "sim/SharedState.h"

namespace q418::sim {

struct Simulator::Impl {
  SharedState state;
  // Guards the pty, the thread and the path against Start/Stop races.
  mutable std::mutex lifecycle;
  std::optional<PtyPair> pty;
  std::optional<WakePipe> wake;
  Symlink link;
  std::string devicePath;
  // Atomic because the serving thread uses it without taking the lifecycle lock.
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};
  std::thread thread;

  // The descriptors come by value, so the thread need not lock to reach the pty members while it
  // serves.
  void Serve(int master, int wakeFd) {
    LineIo line(master, wakeFd, stopRequested);
    line.SetBaud(state.Snapshot().baud);
    Session session(line, state);
    try {
      session.Run();
    } catch (const LineStopped&) {
      // Stop() or the pty went away: nothing more to serve.
    } catch (const HangUpRequested&) {
      // Closing both ends makes the client's device report a hang-up.
      std::lock_guard lock(lifecycle);
      if (pty) {
        pty->master.Reset();
        pty->slave.Reset();
      }
      std::lock_guard stateLock(state.mutex);
      state.stats.hungUp = true;
    }
    // Cleared after a stop and after a hang-up, so Running turns false before Stop has been
    // called.
    serving = false;
  }
};

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state.options = std::move(options);
}

Simulator::~Simulator() {
  // The thread uses the Impl by raw pointer, so it must be joined before that is destroyed.
  Stop();
}

std::string Simulator::Start() {
  std::lock_guard lock(impl_->lifecycle);
  // The thread stays joinable after a hang-up has ended it, so Stop is needed before another
  // Start.
  if (impl_->thread.joinable()) throw std::logic_error("simulator already started");
  // Held in locals until the link is made, so an exception up to there leaves the members in their
  // stopped state.
  PtyPair pty = OpenRawPty();
  WakePipe wake;
  const std::string linkPath = impl_->state.Snapshot().linkPath;
  if (!linkPath.empty()) impl_->link = Symlink(pty.slavePath, linkPath);
  impl_->devicePath = pty.slavePath;
  const int master = pty.master.Get();
  const int wakeFd = wake.ReadFd();
  impl_->pty = std::move(pty);
  impl_->wake = std::move(wake);
  // Both flags are set before the thread exists. Later, a stale stop request could end it at once,
  // or its own clearing of serving could be overwritten.
  impl_->stopRequested = false;
  impl_->serving = true;
  impl_->thread =
      std::thread([impl = impl_.get(), master, wakeFd] { impl->Serve(master, wakeFd); });
  return impl_->devicePath;
}

void Simulator::Stop() {
  // Moved out under the lock and joined outside it, because Serve takes the same lock on a hang-up
  // and would deadlock. A second Stop finds nothing joinable and returns.
  std::thread thread;
  {
    std::lock_guard lock(impl_->lifecycle);
    if (!impl_->thread.joinable()) return;
    // Set before the signal, so the woken thread finds the request.
    impl_->stopRequested = true;
    impl_->wake->Signal();
    thread = std::move(impl_->thread);
  }
  thread.join();
  std::lock_guard lock(impl_->lifecycle);
  // Released only after the join, since the thread may use these descriptors until then.
  // devicePath keeps its last value.
  impl_->pty.reset();
  impl_->wake.reset();
  impl_->link = Symlink();
}

bool Simulator::Running() const {
  return impl_->serving.load();
}

std::string Simulator::DevicePath() const {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->devicePath;
}

SimulatorOptions Simulator::Options() const {
  return impl_->state.Snapshot();
}

// A command already being served keeps its own copy. linkPath is read only by Start.
void Simulator::SetOptions(const SimulatorOptions& options) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.options = options;
}

// The command must match the received line exactly. A second call for the same command replaces
// the first answer.
void Simulator::SetRawAnswer(const std::string& command, std::string bytes) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.rawAnswers[command] = std::move(bytes);
}

void Simulator::ClearRawAnswers() {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.rawAnswers.clear();
}

void Simulator::PutFile(const std::string& name, std::string contents) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.memory.Put(name, std::move(contents));
}

std::optional<std::string> Simulator::ReadFile(const std::string& name) const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.memory.Read(name);
}

bool Simulator::RemoveFile(const std::string& name) {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.memory.Remove(name);
}

std::vector<std::string> Simulator::FileNames() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.memory.Names();
}

void Simulator::ClearFiles() {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.memory.Clear();
}

void Simulator::LoadSampleFiles() {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.memory.LoadSamples();
}

void Simulator::LoadHostileFiles() {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.memory.LoadHostile();
}

std::size_t Simulator::LoadFolder(const std::string& folder) {
  // The folder is read into a separate image first, so slow disk access does not hold up the
  // serving thread on the lock.
  MemoryImage loaded;
  const std::size_t count = loaded.LoadFolder(folder);
  std::lock_guard lock(impl_->state.mutex);
  for (const auto& name : loaded.Names()) impl_->state.memory.Put(name, *loaded.Read(name));
  return count;
}

std::vector<std::string> Simulator::ReceivedCommands() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.commands;
}

SimulatorStats Simulator::Stats() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.stats;
}

}  // namespace q418::sim
