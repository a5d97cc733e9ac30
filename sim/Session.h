// The Q418 command protocol as the simulator serves it: reads command lines
// (ended by CR, LF ignored, other control bytes dropped), answers them from
// the shared state and runs the FILE transfers. Runs on the serving thread.
#pragma once

#include <string>
#include <string_view>

#include "sim/LineIo.h"
#include "sim/SharedState.h"
#include "sim/SimXmodem.h"

namespace q418::sim {

// Thrown out of Session::Run when a hang-up misbehaviour closes the line.
struct HangUpRequested {};

class Session {
 public:
  Session(LineIo& line, SharedState& state) : line_(line), state_(state) {}
  // Serves until the line stops (LineStopped) or a hang-up is due (HangUpRequested).
  [[noreturn]] void Run();

 private:
  std::string ReadCommandLine();
  void Handle(const std::string& command, const SimulatorOptions& options);
  void Answer(std::string_view text, const SimulatorOptions& options);
  void AnswerNow(std::string_view text);
  void SendListing(std::string_view argument, const SimulatorOptions& options);
  void Delete(const std::string& name, const SimulatorOptions& options);
  void File(std::string_view arguments, const SimulatorOptions& options);
  void ReceiveFile(const std::string& name, const SimulatorOptions& options);
  void SendFile(const std::string& name, const SimulatorOptions& options);
  void EndAnswer(std::string_view text, const SimulatorOptions& options);
  // A transfer that did not complete: the hang-up (thrown) or the stall it
  // was asked to end with, or the quiet after a cancel; counted as aborted.
  // False when the transfer completed.
  enum class HangUp { AtOnce, WhenTheNextBlockStarts };
  bool EndedEarly(const XferResult& result, const SimulatorOptions& options, HangUp hangUp);
  // After a stall: take no part until the peer cancels or goes quiet.
  void SwallowStall(const SimulatorOptions& options);
  std::uint64_t FreeKb(const SimulatorOptions& options, const std::string& replacing) const;

  LineIo& line_;
  SharedState& state_;
};

}  // namespace q418::sim
