// The words the API and the logs use for states and kinds.
#include "service/machines/MachinePool.h"

namespace q418::service::machines {

// Each name is a string literal, so the pointer stays valid for the whole run and the caller must
// not free it.
const char* MachineStateName(MachineState state) {
  switch (state) {
    case MachineState::Connecting: return "connecting";
    case MachineState::Ready: return "ready";
    case MachineState::Busy: return "busy";
    case MachineState::Unreachable: return "unreachable";
    case MachineState::InUse: return "in use";
    // Reached by a value outside the enumerators, such as a cast integer; a new state without its
    // own case would also read "unknown".
    default: return "unknown";
  }
}

const char* JobKindName(JobKind kind) {
  switch (kind) {
    case JobKind::List: return "list";
    case JobKind::Get: return "get";
    case JobKind::Put: return "put";
    case JobKind::Delete: return "delete";
    case JobKind::Backup: return "backup";
    case JobKind::Compare: return "compare";
    case JobKind::Restore: return "restore";
    // Keeps the result non-null for any value, so callers can build a string from it unchecked.
    default: return "unknown";
  }
}

const char* JobStateName(JobState state) {
  switch (state) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
    default: return "unknown";
  }
}

}  // namespace q418::service::machines
