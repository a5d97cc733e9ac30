// A fixed set of files whose names and listing texts are hostile: markup,
// quotes, "%", "/" and "..", control bytes, high ISO 8859-1 bytes, a
// 300-character name and a name without ".". A damaged controller, or a
// person at the machine's keyboard, can leave such names in the memory; the
// set lets the program's listing, transfers, backups and pages be checked
// against them through the real protocol (q418sim --hostile-names).
//
// Each file has small contents of its own. `listed`, when set, is the
// listing's content column exactly as a damaged controller shows it: not cut
// to 30 characters and with its control bytes kept (the simulator otherwise
// derives the column from the contents).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace q418::sim {

struct HostileFile {
  std::string name;
  std::string contents;
  std::optional<std::string> listed;
};

const std::vector<HostileFile>& HostileFiles();

}  // namespace q418::sim
