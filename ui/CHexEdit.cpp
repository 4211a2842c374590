#include "ui/CHexEdit.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

#include <cstring>

namespace kora {
namespace {

bool InMask(QChar c) {
    return c.unicode() < 0x80 && c.unicode() != 0 &&
           std::strchr(CHexEdit::Mask, static_cast<char>(c.unicode())) != nullptr;
}

// Whether a key press arrives as a character: anything that types text, Backspace, and
// Ctrl with a letter or one of @[\]^_ (the control characters). Editing and navigation keys
// are no characters.
bool IsCharacter(const QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Delete:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Insert:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return false;
        case Qt::Key_Backspace:
            return true;
        default:
            break;
    }
    if (event->modifiers() & Qt::ControlModifier) {
        const int key = event->key();
        return (key >= Qt::Key_A && key <= Qt::Key_Z) ||
               (key >= Qt::Key_BracketLeft && key <= Qt::Key_Underscore) || key == Qt::Key_At;
    }
    return !event->text().isEmpty();
}

}  // namespace

void CHexEdit::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers();
    if ((mods & (Qt::AltModifier | Qt::MetaModifier)) && !(mods & Qt::ControlModifier)) {
        event->ignore();  // menu mnemonics and the like belong to the window
        return;
    }
    if (!IsCharacter(event)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const QString text = event->text();
    if (!(mods & Qt::ControlModifier) && text.size() == 1 && InMask(text[0])) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    event->accept();  // dropped: nothing is inserted and nothing else happens
}

void CHexEdit::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    for (QChar c : commit) {
        if (!InMask(c)) {
            event->accept();
            return;
        }
    }
    QLineEdit::inputMethodEvent(event);
}

}  // namespace kora
