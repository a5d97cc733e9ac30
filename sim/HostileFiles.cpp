#include "sim/HostileFiles.h"

namespace q418::sim {

namespace {

// A ";" comment first, so the listing shows all of TEXT (a "(" comment ends
// at its first ")"); the tag keeps every file's bytes apart.
std::string Program(const std::string& text, const std::string& tag) {
  return "; " + text + "\r\nG0 X" + tag + "\r\nM30\r\n";
}

}  // namespace

const std::vector<HostileFile>& HostileFiles() {
  using namespace std::string_literals;
  static const std::vector<HostileFile> files = {
      // Names a get can ask for (no "/", no control byte below 0x20 or 0x7F)
      // and a restore can send back (no lower-case letter).
      {R"(<B>"&')"s + ".Q4I", Program("<img src=x onerror=alert(1)>", "1"), std::nullopt},
      {"&AMP;<I>.Q4I", Program("ENTITY NAME", "2"), "\x1b[2J\x1b[31mCLEARED\x07 &lt;\x01"s},
      {"%2F%2E%2E.Q4I", Program("PERCENT NAME", "3"), "</TD>" + std::string(295, 'W')},
      {"X....", Program("DOTS \"QUOTED\" 'TEXT' & MORE", "4"), std::nullopt},
      {"CAF\xC9 \xFF.Q4I", Program("CAF\xC9 \xFF HIGH BYTES", "5"), std::nullopt},
      {"\x9B"s + "2JC1.Q4I", Program("C1 CSI NAME", "6"), std::nullopt},
      {R"(\"'`$(X))"s + ".Q4I", Program("${X} `X` $(X)", "7"), std::nullopt},
      // Names a get refuses: a "/" (one with "/../", one that starts at
      // the root) or a control byte.
      {"B/../X", Program("SLASH DOT DOT", "8"), std::nullopt},
      {"/TMP/X.Q4I", Program("ROOTED", "9"), std::nullopt},
      {"\x1b]0;PWN\x07.Q4I"s, Program("OSC TITLE", "10"), std::nullopt},
      {"CTL\x01\x7F.Q4I"s, Program("CONTROL BYTES", "11"), std::nullopt},
      // Lines of the listing that hold no device name.
      {std::string(296, 'L') + ".Q4I", Program("THREE HUNDRED", "12"), std::nullopt},
      {"NODOT", Program("NO DOT IN THE NAME", "13"), std::nullopt},
  };
  return files;
}

}  // namespace q418::sim
