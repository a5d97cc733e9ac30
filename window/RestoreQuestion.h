// The question a restore asks before it sends anything: how many files of
// the Q418 it will replace, how many it will add and, with the option ticked,
// how many it will delete; and, when what it sends does not fit in the Q418's
// free memory, why (nothing is sent then). Both outcomes of the option are
// worked out before asking, so the dialog can show either at once.
#pragma once

#include <QString>

class QWidget;

namespace q418::window {

struct RestoreChoice {
  int replaced = 0;
  int added = 0;
  int deleted = 0;
  QString roomProblem;  // empty when the files fit
};

struct RestoreQuestion {
  QString folder;
  RestoreChoice keepExtra;    // files the folder does not hold stay on the Q418
  RestoreChoice deleteExtra;  // ... are deleted
  bool deleteChosen = false;  // the check box: the proposal in, the answer out

  const RestoreChoice& Chosen() const { return deleteChosen ? deleteExtra : keepExtra; }
};

inline const QString kDeleteExtraCaption = "Delete files on the Q418 that the folder does not hold";

// The question's text for the check box's present state.
QString RestoreQuestionText(const RestoreQuestion& question);

// The modal dialog: the text, the check box, "Restore" (unavailable while the
// files do not fit) and "Cancel". True for "Restore".
bool RunRestoreDialog(QWidget* parent, RestoreQuestion& question);

}  // namespace q418::window
