// What a signed-in person may do. Each role includes the ones before it:
// a viewer sees; an operator also moves programs and runs archive jobs; a
// supervisor also deletes, restores and reads the account list.
#pragma once

#include <optional>
#include <string>

namespace q418::service::auth {

enum class Role { Viewer = 1, Operator = 2, Supervisor = 3 };

const char* RoleName(Role role);  // "viewer", "operator", "supervisor"
std::optional<Role> ParseRole(const std::string& text);

inline bool Allows(Role held, Role needed) { return static_cast<int>(held) >= static_cast<int>(needed); }

}  // namespace q418::service::auth
