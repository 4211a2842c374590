/*
 * Shows message boxes and file dialogs through a replaceable Prompter. Callers reach the current
 * one through Prompts, which reads a single static pointer; ScopedPrompter swaps that pointer and
 * puts it back. File filters arrive in the bar-separated form and pass through QtFileFilter before
 * a dialog sees them.
 */
#include "ui/Prompts.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace kora::ui {
namespace {

class QtPrompter : public Prompter {
public:
    void ShowMessage(QWidget* owner, const QString& caption, const QString& text,
                     MessageIcon icon) override {
        QMessageBox box(owner);
        box.setWindowTitle(caption);
        // Without this Qt guesses the format, and text that looks like HTML would be rendered as
        // markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        box.setIcon(ToQt(icon));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    }

    void OpenMessage(const QString& caption, const QString& text, MessageIcon icon, QWidget* over,
                     std::function<void()> closed) override {
        // A window of `over`'s own, not modal: a modal `over` does not block it, and it
        // blocks nothing.
        auto* box = new QMessageBox(ToQt(icon), caption, text, QMessageBox::Ok, over);
        box->setTextFormat(Qt::PlainText);
        // The constructor took the text while the format was still automatic, so it is set again
        // as plain text.
        box->setText(text);
        box->setWindowModality(Qt::NonModal);
        // The call returns at once, so the box lives on the heap and deletes itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        // With `over` as the context, its destruction also cuts the connection. finished comes for
        // Esc and the close box as well as OK; closed must hold a function, since it is called
        // unchecked.
        QObject::connect(box, &QMessageBox::finished, over != nullptr ? over : box,
                         [closed = std::move(closed)](int) { closed(); });
        box->show();
    }

    QString OpenFile(QWidget* owner, const QString& filter) override {
        QFileDialog dialog(owner);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // setNameFilters wants a list, so the joined string is split at its separators again.
        dialog.setNameFilters(QtFileFilter(filter).split(QStringLiteral(";;")));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return {};
        }
        return dialog.selectedFiles().constFirst();
    }

    bool Confirm(QWidget* owner, const QString& caption, const QString& text) override {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                        owner);
        box.setTextFormat(Qt::PlainText);
        // Enter pressed without a choice means No.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }

    QString SaveFile(QWidget* owner, const QString& filter) override {
        QFileDialog dialog(owner);
        // The name may be that of a file that does not exist yet.
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters(QtFileFilter(filter).split(QStringLiteral(";;")));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return {};
        }
        return dialog.selectedFiles().constFirst();
    }

private:
    static QMessageBox::Icon ToQt(MessageIcon icon) {
        switch (icon) {
            case MessageIcon::Information:
                return QMessageBox::Information;
            case MessageIcon::Warning:
                return QMessageBox::Warning;
            case MessageIcon::Error:
                return QMessageBox::Critical;
            case MessageIcon::None:
                // None leaves the switch and shares the result below.
                break;
        }
        return QMessageBox::NoIcon;
    }
};

Prompter*& Current() {
    // Returned by reference to the pointer, so that ScopedPrompter can both read and replace it.
    static QtPrompter qtPrompter;
    static Prompter* current = &qtPrompter;
    return current;
}

}  // namespace

Prompter& Prompts() {
    return *Current();
}

// Each scope remembers what it displaced, so nested ones must end in reverse order, and the
// replacement must outlive its scope.
ScopedPrompter::ScopedPrompter(Prompter& replacement) : previous_(Current()) {
    Current() = &replacement;
}

ScopedPrompter::~ScopedPrompter() {
    Current() = previous_;
}

QString QtFileFilter(const QString& filter) {
    // Skipping empty parts disposes of the closing "||".
    const QStringList parts = filter.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList out;
    // Names and patterns alternate; a last name without a pattern is left out.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i].trimmed();
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            p = p.trimmed();
            if (p == QStringLiteral("*.*")) {
                p = QStringLiteral("*");
            }
        }
        const QString joined = patterns.join(QLatin1Char(' '));
        // The name usually repeats its patterns in parentheses; Qt reads them from there.
        const qsizetype paren = name.lastIndexOf(QLatin1Char('('));
        // A name that consists of nothing but the parentheses is kept, so it never becomes empty.
        // "Images (*.a)" with "*.a;*.b" comes out as "Images (*.a *.b)".
        if (paren > 0 && name.endsWith(QLatin1Char(')'))) {
            name = name.left(paren).trimmed();
        }
        // Both values go in with one call, so a "%2" inside the name is not taken for a
        // placeholder.
        out << QStringLiteral("%1 (%2)").arg(name, joined);
    }
    return out.join(QStringLiteral(";;"));
}

}  // namespace kora::ui
