// The window's pictures, drawn in code: the four command buttons (normal and
// greyed) and the three 8 x 8 header pictures of the listing (blank, up
// triangle, down triangle, transparent background).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace q418::window {

enum class ButtonPicture { Refresh, Send, Get, Delete };

QPixmap ButtonPixmap(ButtonPicture which, bool greyed);
// 0 blank, 1 up, 2 down.
QPixmap HeaderPixmap(int index);

}  // namespace q418::window
