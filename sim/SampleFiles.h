// The built-in sample memory of the simulator: a dozen files of the kinds a
// Q418 keeps (ISO programs, MultiStep programs, system macros, configuration,
// a note), used by the demo and by tests that need a realistic listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace q418::sim {

struct SampleFile {
  std::string_view name;
  std::string contents;
};

const std::vector<SampleFile>& SampleFiles();

}  // namespace q418::sim
