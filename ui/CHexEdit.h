#pragma once

#include <QLineEdit>

namespace kora {

// A single-line edit into which only hexadecimal digits can be typed. Every other typed
// character is dropped, Backspace and control characters (Ctrl+A, Ctrl+C, Ctrl+V, ...)
// included. Keys that type nothing (Delete, arrows, Home, End) keep their usual effect, and
// text set by the program or pasted from the context menu is not filtered.
class CHexEdit : public QLineEdit {
public:
    static constexpr const char* Mask = "0123456789AaBbCcDdEeFf";

    explicit CHexEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
};

}  // namespace kora
