#pragma once

#include <QFont>

#include "ui/Metrics.h"

class QWidget;

namespace kora::ui {

// The metrics of a window's current font: a template-built window or sheet answers with
// its template's reference metrics, any other window with its own font's.
TextMetrics WindowFontMetrics(const QWidget* window);

// Gives `window` and its direct child windows `font` and rescales their rectangles from the
// window's current font metrics to the new font's. The window keeps its centre; a
// drop-down list is scaled with its open list's height. Grandchildren are not visited.
void RescaleWindowFont(QWidget* window, const QFont& font);

}  // namespace kora::ui
