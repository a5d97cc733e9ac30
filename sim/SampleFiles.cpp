/*
 * Builds a fixed table of file names and contents on first use and hands out a reference to it.
 * Each text passes through one helper that ends every line with CR LF, so the entries below are
 * written as bare lines. The long drilling program is generated by a loop instead of being written
 * out.
 */
#include "sim/SampleFiles.h"

namespace q418::sim {

namespace {

// G-code lines end with CR LF, as they do when edited on the controller.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// A longer program: a grid of drilled holes, so that one sample needs several
// XMODEM blocks.
std::string DrillGrid() {
  // The result is 1835 bytes, so it fills one 1024-byte block and part of a second.
  std::string out = Lines(
      {"%", "(DRILL GRID 12X8 D6.8)", "G90 G54 G17 G21", "T3 M6", "S2400 M3", "G0 Z10", "M8"});
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 12; ++col) {
      // Holes lie on a 15 mm pitch starting at 10: column 11 gives X175 and row 7 gives Y115.
      const int x = 10 + col * 15;
      const int y = 10 + row * 15;
      // Only the first hole names the cycle, depth and feed. G81 is modal, so the other 95 lines
      // need just a position until G80 ends it.
      out += (row == 0 && col == 0) ? "G81 G99 X" : "X";
      out += std::to_string(x) + ".000 Y" + std::to_string(y) + ".000";
      if (row == 0 && col == 0) out += " Z-12.000 R2.000 F180";
      out += "\r\n";
    }
  }
  out += Lines({"G80", "M9", "G0 Z50", "M5", "M30", "%"});
  return out;
}

}  // namespace

// The table is built once, even with concurrent first calls, and lives until the program ends, so
// callers may keep the reference.
const std::vector<SampleFile>& SampleFiles() {
  static const std::vector<SampleFile> files = {
      {"PROG1.Q4I",
       Lines({"%", "(FACE MILL 50MM TOP)", "G90 G54 G17 G21", "T1 M6", "S1200 M3", "G0 X-30 Y0 Z5",
              "G1 Z-0.5 F300", "X130 F600", "Y45", "X-30", "G0 Z50", "M5", "M30", "%"})},
      {"PROG2.Q4I", DrillGrid()},
      {"BRACKET.Q4I",
       Lines({"%", "(BRACKET OP10 ROUGH CONTOUR)", "G90 G54 G17 G21", "T4 M6", "S3000 M3",
              "G0 X0 Y-10 Z5", "G1 Z-4 F250", "G41 D4 Y0 F500", "X80", "G3 X90 Y10 R10", "G1 Y60",
              "X0", "Y0", "G40 Y-10", "G0 Z50", "M5", "M30", "%"})},
      {"FLANGE.Q4I",
       Lines({"%", "(FLANGE D120 FINISH)", "G90 G54 G17 G21", "T7 M6", "S2200 M3", "G0 X70 Y0 Z5",
              "G1 Z-8 F200", "G2 I-70 J0 F400", "G0 Z50", "M5", "M30", "%"})},
      {"PART17.Q4U", Lines({"; PART 17 OP20 MULTISTEP", "STEP 1 FACE Z-0.5 F300 S1200 T1",
                            "STEP 2 POCKET 40X30 Z-6 F250 S3000 T4",
                            "STEP 3 DRILL 4X D6.8 Z-12 F180 S2400 T3", "END"})},
      {"POCKET.Q4U", Lines({"; RECT POCKET 60X40 DEPTH 8", "STEP 1 POCKET 60X40 Z-8 F220 S2800 T4",
                            "STEP 2 CHAMFER 0.5 F400 S6000 T9", "END"})},
      {"O9000.Q4M",
       Lines({"%", "(TOOL CHANGE MACRO)", "M5", "M9", "G91 G28 Z0", "M6", "G90", "M99", "%"})},
      {"O9010.Q4M", Lines({"%", "(PROBE CYCLE Z SURFACE)", "G31 Z-20 F100", "#500=#5063",
                           "G0 Z[#500+5]", "M99", "%"})},
      {"FCTM100.Q4M", Lines({"%", "(FCT M100 COOLANT AND AIR ON)", "M8", "M7", "M99", "%"})},
      {"MACHINE.INI", Lines({"; MACHINE PARAMETERS", "[AXES]", "X_TRAVEL=600", "Y_TRAVEL=400",
                             "Z_TRAVEL=450", "[SPINDLE]", "MAX_RPM=8000", "[TOOLS]", "COUNT=12"})},
      {"SERIAL.INI", Lines({"; SERIAL LINE SETUP", "[LINE]", "BAUD=9600", "DATA=8", "PARITY=N",
                            "STOP=1", "HANDSHAKE=NONE"})},
      {"README.TXT", Lines({"", "Q418 MEMORY NOTES",
                            "Keep programs below 64 kb; system macros are O9000 to O9999."})},
  };
  return files;
}

}  // namespace q418::sim
