// Private state of TFileForm, shared by the files that implement it.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "link/ComQ418.h"
#include "window/FileManager.h"
#include "window/FontScale.h"

namespace q418::window {

struct TFileForm::State {
  std::string exeDir;  // empty: the executable's folder
  std::unique_ptr<link::TComQ418> link;
  std::array<int, 3> headerPictures{0, 0, 0};
  bool created = false;
  bool destroyed = false;
  int handlerDepth = 0;       // nesting of running handlers
  bool closePending = false;  // a close asked for while a handler ran
  GeometryScale scale;        // specified pixel sizes -> this system's fonts
};

// Texts shown by the workflows.
inline const QString kReady = "Ready";
inline const QString kPleaseInit = "Please init communication";
inline const QString kPleaseSelect = "Please select a file";

// "<code> - <message>", and a note when the link saw the serial device go
// away (unplugged, switched off), which the message alone does not tell.
QString LinkFailureText(const link::EComQ418& e, bool portLost);

}  // namespace q418::window
