// The control-by-id accessors of TemplateWindow.

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextCursor>

#include "ui/Controls.h"
#include "ui/TemplateWindow.h"

namespace kora::ui {
namespace {

// The pairs must go first: replacing single carriage returns first would turn "a\r\nb" into
// "a\n\nb", with an empty line between.
QString FromLines(const QString& text) {
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

}  // namespace

// The control's type decides which property is set. An id without a control fails every cast, so
// the call does nothing, as it does for a type not handled here. Only the multi-line edit has its
// line ends converted.
void TemplateWindow::SetItemText(int id, const QString& text) {
    QWidget* w = Item(id);
    if (auto* label = dynamic_cast<QLabel*>(w)) {
        label->setText(text);  // created as plain text
    } else if (auto* group = dynamic_cast<QGroupBox*>(w)) {
        group->setTitle(text);
    } else if (auto* button = dynamic_cast<QAbstractButton*>(w)) {
        button->setText(text);
    } else if (auto* edit = dynamic_cast<QLineEdit*>(w)) {
        edit->setText(text);
    } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        multi->setPlainText(FromLines(text));
    }
}

// The length is passed along because a string_view need not end in a zero byte.
void TemplateWindow::SetItemTextUtf8(int id, std::string_view utf8) {
    SetItemText(id, QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

// Multi-line text comes back with \r\n whatever line ends it was set with: "a\nb" put in by
// SetItemText reads "a\r\nb". A missing or unhandled control reads as empty.
QString TemplateWindow::ItemText(int id) const {
    QWidget* w = Item(id);
    if (auto* label = dynamic_cast<QLabel*>(w)) {
        return label->text();
    }
    if (auto* group = dynamic_cast<QGroupBox*>(w)) {
        return group->title();
    }
    if (auto* button = dynamic_cast<QAbstractButton*>(w)) {
        return button->text();
    }
    if (auto* edit = dynamic_cast<QLineEdit*>(w)) {
        return edit->text();
    }
    if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        QString text = multi->toPlainText();
        text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        return text;
    }
    return {};
}

std::string TemplateWindow::ItemTextUtf8(int id) const {
    return ItemText(id).toStdString();
}

// A missing control gives an empty text, which parses as 0 with *ok false.
int TemplateWindow::ItemInt(int id, bool* ok) const {
    return ParseDialogInt(ItemText(id), ok);
}

void TemplateWindow::AppendItemText(int id, const QString& text) {
    QWidget* w = Item(id);
    if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        // Works on a copy of the cursor, so the text lands at the end even when the user has moved
        // the cursor or selected something. Setting the copy back drops that selection and scrolls
        // to the new text.
        QTextCursor cursor = multi->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(FromLines(text));
        multi->setTextCursor(cursor);
    } else if (auto* edit = dynamic_cast<QLineEdit*>(w)) {
        edit->setText(edit->text() + text);
    }
}

void TemplateWindow::EnableItem(int id, bool enable) {
    if (QWidget* w = Item(id)) {
        w->setEnabled(enable);
    }
}

// Also false when the control itself was not disabled but a parent widget is.
bool TemplateWindow::IsItemEnabled(int id) const {
    const QWidget* w = Item(id);
    return w != nullptr && w->isEnabled();
}

void TemplateWindow::CheckItem(int id, bool checked) {
    if (auto* b = ItemAs<QAbstractButton>(id)) {
        b->setChecked(checked);
    }
}

bool TemplateWindow::IsItemChecked(int id) const {
    const auto* b = ItemAs<QAbstractButton>(id);
    return b != nullptr && b->isChecked();
}

void TemplateWindow::ComboReset(int id) {
    if (auto* c = ItemAs<QComboBox>(id)) {
        c->clear();
    }
}

int TemplateWindow::ComboAddString(int id, const QString& text) {
    auto* c = ItemAs<QComboBox>(id);
    if (c == nullptr) {
        return -1;
    }
    c->addItem(text);
    return c->count() - 1;
}

// A negative index appends and one past the end is refused with -1. With three items, -1 inserts
// at 3, while 4 adds nothing.
int TemplateWindow::ComboInsertString(int id, int index, const QString& text) {
    auto* c = ItemAs<QComboBox>(id);
    if (c == nullptr || index > c->count()) {
        return -1;
    }
    const int at = index < 0 ? c->count() : index;
    // Read before the insertion so that the same item stays selected: with item 2 selected,
    // inserting at 1 makes it 3, and inserting at 3 leaves it at 2.
    const int selected = c->currentIndex();
    c->insertItem(at, text);
    // Inserting into an empty list must not select the new item.
    c->setCurrentIndex(selected < 0 ? -1 : (selected >= at ? selected + 1 : selected));
    return at;
}

void TemplateWindow::ComboDeleteString(int id, int index) {
    auto* c = ItemAs<QComboBox>(id);
    if (c != nullptr && index >= 0 && index < c->count()) {
        // Has to be read before the removal, after which Qt may have selected a neighbour.
        // Removing the selected item leaves no selection; removing another keeps the selected
        // item, though its index can drop by one.
        const bool wasSelected = c->currentIndex() == index;
        c->removeItem(index);
        if (wasSelected) {
            c->setCurrentIndex(-1);
        }
    }
}

int TemplateWindow::ComboCount(int id) const {
    const auto* c = ItemAs<QComboBox>(id);
    return c == nullptr ? 0 : c->count();
}

QString TemplateWindow::ComboText(int id, int index) const {
    const auto* c = ItemAs<QComboBox>(id);
    return c == nullptr ? QString() : c->itemText(index);
}

// An index outside the list clears the selection.
void TemplateWindow::ComboSetCurSel(int id, int index) {
    if (auto* c = ItemAs<QComboBox>(id)) {
        c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
    }
}

int TemplateWindow::ComboGetCurSel(int id) const {
    const auto* c = ItemAs<QComboBox>(id);
    return c == nullptr ? -1 : c->currentIndex();
}

void TemplateWindow::SetAddress(int id, const Ipv4& address) {
    if (auto* a = ItemAs<IpAddressEdit>(id)) {
        a->SetAddress(address);
    }
}

void TemplateWindow::ClearAddress(int id) {
    if (auto* a = ItemAs<IpAddressEdit>(id)) {
        a->Clear();
    }
}

Ipv4 TemplateWindow::Address(int id) const {
    const auto* a = ItemAs<IpAddressEdit>(id);
    return a == nullptr ? Ipv4{0, 0, 0, 0} : a->Address();
}

bool TemplateWindow::IsAddressBlank(int id) const {
    const auto* a = ItemAs<IpAddressEdit>(id);
    return a == nullptr || a->IsBlank();
}

void TemplateWindow::SetProgressRange(int id, int low, int high) {
    if (auto* p = ItemAs<QProgressBar>(id)) {
        p->setRange(low, high);
    }
}

void TemplateWindow::SetProgressPos(int id, int pos) {
    if (auto* p = ItemAs<QProgressBar>(id)) {
        // The progress bar ignores a value outside its range, so without the clamp 150 in a range
        // of 0 to 100 would leave the bar where it was instead of filling it. The range in force
        // at this moment counts, so it should be set first.
        p->setValue(std::clamp(pos, p->minimum(), p->maximum()));
    }
}

int TemplateWindow::ProgressPos(int id) const {
    const auto* p = ItemAs<QProgressBar>(id);
    return p == nullptr ? 0 : p->value();
}

void TemplateWindow::LimitText(int id, int maxChars) {
    if (auto* e = ItemAs<QLineEdit>(id)) {
        // Zero or less brings back the line edit's default limit of 32767. Text already longer
        // than the new limit is cut.
        e->setMaxLength(maxChars > 0 ? maxChars : 32767);
    }
}

void TemplateWindow::SetDigitsOnly(int id, std::optional<uint32_t> maxValue) {
    if (auto* e = ItemAs<QLineEdit>(id)) {
        // The edit is the validator's parent and deletes it. Without a maximum only characters
        // other than digits are refused.
        e->setValidator(new DigitsValidator(maxValue, e));
    }
}

}  // namespace kora::ui
