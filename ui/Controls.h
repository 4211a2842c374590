#pragma once

#include <QComboBox>
#include <QFrame>
#include <QPixmap>
#include <QValidator>

#include <array>
#include <cstdint>
#include <optional>

#include "link/CommandSet.h"

class QLabel;
class QLineEdit;

namespace kora::ui {

// A drop-down list whose template rectangle is the height of its open list: the closed box
// sits at the top of that rectangle with the height its font asks for.
class DropDownList : public QComboBox {
public:
    explicit DropDownList(QWidget* parent);

    // The rectangle including the open list, in the parent's coordinates.
    QRect DroppedRect() const;
    void SetDroppedRect(const QRect& rect);

    void showPopup() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void PlaceClosedBox();

    QRect droppedRect_;
};

// An IPv4 address box: four fields of at most three digits (0-255) each.
class IpAddressEdit : public QFrame {
public:
    explicit IpAddressEdit(QWidget* parent);

    void SetAddress(const Ipv4& address);
    // Empties the four fields.
    void Clear();
    // The address shown; a blank field reads as 0.
    Ipv4 Address() const;
    // True when all four fields are blank.
    bool IsBlank() const;
    QLineEdit* Field(int index) const { return fields_[static_cast<size_t>(index)]; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LayOut();
    void FocusField(int index, bool atEnd);

    std::array<QLineEdit*, 4> fields_{};
    std::array<QLabel*, 3> dots_{};
};

// A picture (bitmap or icon) drawn as it is, also when the control is disabled.
class Picture : public QWidget {
public:
    Picture(QWidget* parent, const QPixmap& pixmap) : QWidget(parent), pixmap_(pixmap) {}
    const QPixmap& pixmap() const { return pixmap_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap pixmap_;
};

// Digits only, and (when given) no value above `maxValue`. The empty text is acceptable.
class DigitsValidator : public QValidator {
public:
    explicit DigitsValidator(std::optional<uint32_t> maxValue, QObject* parent = nullptr)
        : QValidator(parent), maxValue_(maxValue) {}

    State validate(QString& input, int& pos) const override;

private:
    std::optional<uint32_t> maxValue_;
};

// A text read as a signed decimal int: optional blanks, an optional sign, digits, optional
// blanks. Anything else, or a value outside int, reads 0 with *ok false.
int ParseDialogInt(const QString& text, bool* ok = nullptr);

}  // namespace kora::ui
