#pragma once

class QWidget;

namespace kora {

class DevicesPage;

// The main window's size, place and maximised state and the Devices page's view (column
// widths, sort, splitter), kept between runs in the settings under the program's name.
// Restore before the window is shown; save once it has closed.
void RestoreWindowState(QWidget& window, DevicesPage* devices);
void SaveWindowState(const QWidget& window, const DevicesPage* devices);

}  // namespace kora
