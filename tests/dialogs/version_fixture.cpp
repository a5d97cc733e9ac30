// An executable that carries a version stamp for the About box tests; it
// prints the version text it reads from its own running image.
#include <cstdio>

#include "dialogs/FileVersion.h"

int main() {
  std::printf("%s\n", q418::dialogs::GetVersionText().c_str());
  return 0;
}
