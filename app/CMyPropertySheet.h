#pragma once

#include <QFont>

#include <optional>

#include "ui/PropertySheet.h"

namespace kora {

// The main window: a property sheet without its OK, Cancel, Apply and Help buttons that
// shows itself and every page in Nunito 8.6 pt, rescaled from the templates' layout. With a
// page that grows with the window (the Devices page) it can be resized and maximised from
// that size up; otherwise its size is fixed.
class CMyPropertySheet : public ui::PropertySheet {
public:
    explicit CMyPropertySheet(const QString& caption, QWidget* parent = nullptr,
                              int selectPage = 0);
    ~CMyPropertySheet() override;

    // The pages' font; empty until the sheet has assembled its pages.
    const std::optional<QFont>& PageFont() const { return pageFont_; }

protected:
    void BuildPropPageArray() override;
    bool OnInitDialog() override;

private:
    std::optional<QFont> pageFont_;
};

}  // namespace kora
