// Private state of TFileForm, shared by the files that implement it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/MachineList.h"

#include "link/ComQ418.h"
#include "window/FileManager.h"
#include "window/FontScale.h"

namespace q418::archive {
class ProgressTap;
}

namespace q418::window {

class TProtocolStatus;

struct TFileForm::State {
  std::string exeDir;  // empty: the executable's folder
  std::unique_ptr<link::TComQ418> link;
  std::array<int, 3> headerPictures{0, 0, 0};
  bool created = false;
  bool destroyed = false;
  int handlerDepth = 0;       // nesting of running handlers
  bool closePending = false;  // a close asked for while a handler ran
  GeometryScale scale;        // specified pixel sizes -> this system's fonts
  archive::ProgressTap* tap = nullptr;        // the link's display, owned by the link
  TProtocolStatus* statusWindow = nullptr;    // inside the tap
  std::vector<archive::Machine> machines;     // of the settings file
  std::optional<archive::Machine> machine;    // the one chosen, if any
};

// Texts shown by the workflows.
inline const QString kReady = "Ready";
inline const QString kPleaseInit = "Please init communication";
inline const QString kPleaseSelect = "Please select a file";
inline const QString kReadingFigures = "Reading the memory figures...";

// "<code> - <message>", and a note when the link saw the serial device go
// away (unplugged, switched off), which the message alone does not tell.
QString LinkFailureText(const link::EComQ418& e, bool portLost);

}  // namespace q418::window
