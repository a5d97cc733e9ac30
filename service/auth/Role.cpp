/*
 * Maps roles to their words and back; ParseRole compares against RoleName, so each word is spelled
 * in one place.
 */
#include "service/auth/Role.h"

namespace q418::service::auth {

const char* RoleName(Role role) {
  switch (role) {
    case Role::Viewer:
      return "viewer";
    case Role::Operator:
      return "operator";
    case Role::Supervisor:
      return "supervisor";
    // ParseRole does not accept this word, which AddUser relies on.
    default:
      return "?";
  }
}

std::optional<Role> ParseRole(const std::string& text) {
  for (Role role : {Role::Viewer, Role::Operator, Role::Supervisor}) {
    if (text == RoleName(role)) return role;
  }
  return std::nullopt;
}

}  // namespace q418::service::auth
