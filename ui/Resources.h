#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kora::ui {

// Icon resources by number: 150 (the application icon); 128, which the resources do not
// hold, shows the application icon as well. Null for any other number.
QIcon LoadIconResource(int id);
// Bitmap resources by number: 155 (the logo). Null for any other number.
QPixmap LoadBitmapResource(int id);
// String resources by number (empty when there is none).
QString LoadStringResource(int id);

}  // namespace kora::ui
