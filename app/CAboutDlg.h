#pragma once

#include "ui/Dialog.h"

namespace kora {

// The About box (dialog 100): the icon, the program's name and version, and OK.
class CAboutDlg : public ui::Dialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace kora
