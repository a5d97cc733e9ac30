// An executable that carries a version stamp for the About box tests; it
// prints the version text it reads from its own running image.
#include <cstdio>

#include "platform/version/FileVersion.h"

int main() {
  std::printf("%s\n", q418::version::GetVersionText().c_str());
  return 0;
}
