// The window's pictures, drawn in code: the four command buttons (normal and
// greyed), the three 8 x 8 header pictures of the listing (blank, up
// triangle, down triangle, transparent background) and the compare view's
// status marks.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace q418::window {

enum class ButtonPicture { Refresh, Send, Get, Delete };

QPixmap ButtonPixmap(ButtonPicture which, bool greyed);
// 0 blank, 1 up, 2 down.
QPixmap HeaderPixmap(int index);

// A compare status mark, size x size pixels. Each has its own shape as well
// as its own colour, so that the marks tell apart in grey scale and for
// readers who do not see the hues: a circle with a tick (same), a diamond
// with "!" (changed), a small controller cabinet (only on the Q418), a folder
// (only in the folder), a cross (failed).
enum class StatusPicture { Same, Changed, OnlyOnDevice, OnlyInFolder, Failed };
QPixmap StatusPixmap(StatusPicture which, int size);
// The colour that goes with a mark, dark enough for text on a white ground.
QColor StatusColor(StatusPicture which);

}  // namespace q418::window
