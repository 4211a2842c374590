/*
 * Places small custom controls, filters what is typed into them and parses numbers. The drop-down
 * derives both its closed box and the length of its open list from one stored rectangle. In the
 * address box a key press passes the event filter first, which handles dots and Backspace at a
 * field's start; other keys go on to the field and its validator, and a third digit moves the
 * focus onward. The validators answer only Acceptable or Invalid, so an edit is either taken or
 * refused at once.
 */
#include "ui/Controls.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

#include <algorithm>
#include <limits>

namespace kora::ui {

DropDownList::DropDownList(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
}

QRect DropDownList::DroppedRect() const {
    return droppedRect_;
}

void DropDownList::SetDroppedRect(const QRect& rect) {
    droppedRect_ = rect;
    PlaceClosedBox();
}

void DropDownList::showPopup() {
    // Show as many items as the open list's height holds.
    const int rowHeight = std::max(
        1, view()->sizeHintForRow(0) > 0 ? view()->sizeHintForRow(0) : fontMetrics().height());
    // The stored rectangle includes the closed box, so that part is taken off first. With a
    // rectangle 120 high, a box of 24 and rows of 16, the list gets 96 / 16 = 6 rows. An empty
    // list has no row to measure and uses the font's height.
    const int listHeight = droppedRect_.height() - height();
    setMaxVisibleItems(std::max(1, listHeight / rowHeight));
    QComboBox::showPopup();
}

void DropDownList::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    // The closed box takes its height from the size hint, which depends on the font.
    if (event->type() == QEvent::FontChange) {
        PlaceClosedBox();
    }
}

void DropDownList::PlaceClosedBox() {
    // Until a rectangle is set there is nothing to place, and a font change must not shrink the
    // box to nothing.
    if (droppedRect_.isNull()) {
        return;
    }
    setGeometry(droppedRect_.x(), droppedRect_.y(), droppedRect_.width(), sizeHint().height());
}

namespace {

// One address field: empty, or up to three digits worth at most 255.
class OctetValidator : public QValidator {
public:
    using QValidator::QValidator;

    // Invalid makes the line edit refuse the keystroke: after "25" a "6" would give 256, so the
    // field stays at "25". Leading zeros such as "007" pass.
    State validate(QString& input, int& /*pos*/) const override {
        if (input.isEmpty()) {
            return Acceptable;
        }
        // Must come before the conversion, since toInt returns 0 on overflow and a huge number
        // would then pass the limit.
        if (input.size() > 3) {
            return Invalid;
        }
        for (QChar c : input) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return Invalid;
            }
        }
        return input.toInt() <= 255 ? Acceptable : Invalid;
    }
};

}  // namespace

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    auto* validator = new OctetValidator(this);
    for (size_t i = 0; i < fields_.size(); ++i) {
        auto* field = new QLineEdit(this);
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setMaxLength(3);
        field->setValidator(validator);
        field->installEventFilter(this);
        const int index = static_cast<int>(i);
        // textEdited reports only the user's edits, so SetAddress can fill in three-digit values
        // without moving the focus.
        connect(field, &QLineEdit::textEdited, this, [this, index](const QString& text) {
            if (text.size() == 3 && index < 3) {
                FocusField(index + 1, false);
            }
        });
        fields_[i] = field;
    }
    for (auto& dot : dots_) {
        dot = new QLabel(QStringLiteral("."), this);
        dot->setTextFormat(Qt::PlainText);
        dot->setAlignment(Qt::AlignCenter);
    }
    setFocusProxy(fields_[0]);
    LayOut();
}

void IpAddressEdit::SetAddress(const Ipv4& address) {
    for (size_t i = 0; i < fields_.size(); ++i) {
        fields_[i]->setText(QString::number(address[i]));
    }
}

void IpAddressEdit::Clear() {
    for (auto* field : fields_) {
        field->clear();
    }
}

Ipv4 IpAddressEdit::Address() const {
    Ipv4 out{0, 0, 0, 0};
    for (size_t i = 0; i < fields_.size(); ++i) {
        const int value = fields_[i]->text().toInt();  // blank reads 0
        out[i] = static_cast<uint8_t>(std::clamp(value, 0, 255));
    }
    return out;
}

bool IpAddressEdit::IsBlank() const {
    return std::all_of(fields_.begin(), fields_.end(),
                       [](const QLineEdit* f) { return f->text().isEmpty(); });
}

void IpAddressEdit::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    LayOut();
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return QFrame::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    const auto it = std::find(fields_.begin(), fields_.end(), watched);
    if (it == fields_.end()) {
        return false;
    }
    const int index = static_cast<int>(it - fields_.begin());
    const QLineEdit* field = *it;
    // A dot is swallowed in every case and moves on only from a filled field. When "192" has
    // already moved the focus to an empty second field, the dot typed next does not skip that
    // field.
    if (key->text() == QStringLiteral(".")) {
        if (index < 3 && !field->text().isEmpty()) {
            FocusField(index + 1, false);
        }
        return true;
    }
    // With text selected, Backspace has to delete the selection, so the jump to the previous field
    // is left out.
    if (key->key() == Qt::Key_Backspace && field->cursorPosition() == 0 && index > 0 &&
        !field->hasSelectedText()) {
        FocusField(index - 1, true);
        return true;
    }
    return false;
}

void IpAddressEdit::LayOut() {
    const QRect area = contentsRect();
    const int dotWidth = std::max(4, fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2);
    // Division rounds down, so up to three pixels stay free on the right: a width of 153 with dots
    // of 6 gives fields of 33 and leaves 3.
    const int fieldWidth = std::max(1, (area.width() - 3 * dotWidth) / 4);
    int x = area.x();
    for (size_t i = 0; i < fields_.size(); ++i) {
        fields_[i]->setGeometry(x, area.y(), fieldWidth, area.height());
        x += fieldWidth;
        if (i < dots_.size()) {
            dots_[i]->setGeometry(x, area.y(), dotWidth, area.height());
            x += dotWidth;
        }
    }
}

void IpAddressEdit::FocusField(int index, bool atEnd) {
    QLineEdit* field = fields_[static_cast<size_t>(index)];
    field->setFocus();
    if (atEnd) {
        field->end(false);
    } else {
        // Selecting the old digits lets the next one typed replace them.
        field->selectAll();
    }
}

void Picture::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, pixmap_);
}

QValidator::State DigitsValidator::validate(QString& input, int& /*pos*/) const {
    uint64_t value = 0;
    for (QChar c : input) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return Invalid;
        }
        // The cap lies above every 32-bit limit and still leaves room for the next multiplication,
        // so a very long number stays too large instead of wrapping round to a small one.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c.unicode() - '0'),
                                   uint64_t{1} << 40);
    }
    if (maxValue_ && value > *maxValue_) {
        return Invalid;
    }
    return Acceptable;
}

int ParseDialogInt(const QString& text, bool* ok) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    int64_t value = 0;
    const qsizetype firstDigit = i;
    for (; i < t.size(); ++i) {
        const QChar c = t[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            break;
        }
        value = value * 10 + (c.unicode() - '0');
        // One more than the largest int is let through because -2147483648 needs it; the range
        // check below refuses it without the minus sign. Leaving the loop here keeps i short of
        // the end, so the text counts as bad.
        if (value > int64_t{std::numeric_limits<int>::max()} + 1) {
            break;
        }
    }
    const int64_t signedValue = negative ? -value : value;
    const bool good = i == t.size() && i > firstDigit &&
                      signedValue >= std::numeric_limits<int>::min() &&
                      signedValue <= std::numeric_limits<int>::max();
    if (ok != nullptr) {
        *ok = good;
    }
    return good ? static_cast<int>(signedValue) : 0;
}

}  // namespace kora::ui
