#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace kora::ui {

enum class MessageIcon { None, Information, Warning, Error };

// Message boxes and the file-open dialog, behind an interface tests replace.
class Prompter {
public:
    virtual ~Prompter() = default;

    // A modal box with an OK button; `owner` may be null. Caption and text are plain text.
    virtual void ShowMessage(QWidget* owner, const QString& caption, const QString& text,
                             MessageIcon icon) = 0;
    // A box with an OK button that belongs to no window and leaves `over` usable while it is
    // open; it goes when `over` goes. `closed` runs on the UI thread once the operator
    // confirmed it, never after `over` is gone. By default ShowMessage, then `closed`.
    virtual void OpenMessage(const QString& caption, const QString& text, MessageIcon icon,
                             QWidget* /*over*/, std::function<void()> closed) {
        ShowMessage(nullptr, caption, text, icon);
        closed();
    }
    // A file-open dialog that accepts only an existing file. `filter` is written
    // "Name (*.x)|*.x|All Files (*.*)|*.*||", the first filter selected. Empty when cancelled.
    virtual QString OpenFile(QWidget* owner, const QString& filter) = 0;
    // A modal Yes/No question; true for Yes. Without an override nothing is confirmed.
    virtual bool Confirm(QWidget* /*owner*/, const QString& /*caption*/, const QString& /*text*/) {
        return false;
    }
    // A file-save dialog with the same filter form; empty when cancelled or not overridden.
    virtual QString SaveFile(QWidget* /*owner*/, const QString& /*filter*/) { return {}; }
};

// The prompter in use: Qt's dialogs unless a ScopedPrompter is alive. UI thread only.
Prompter& Prompts();

// Installs `replacement` for as long as it lives (tests).
class ScopedPrompter {
public:
    explicit ScopedPrompter(Prompter& replacement);
    ~ScopedPrompter();
    ScopedPrompter(const ScopedPrompter&) = delete;
    ScopedPrompter& operator=(const ScopedPrompter&) = delete;

private:
    Prompter* previous_;
};

// "Name (*.x)|*.x|All Files (*.*)|*.*||" as Qt writes it: "Name (*.x);;All Files (*)".
// "*.*" becomes "*", since on Linux a file name need not have a dot.
QString QtFileFilter(const QString& filter);

}  // namespace kora::ui
