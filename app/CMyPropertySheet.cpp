#include "app/CMyPropertySheet.h"

#include <QShortcut>

#include "resources/ResourceIds.h"
#include "ui/PropertyPage.h"
#include "ui/RescaleWindowFont.h"

namespace kora {

CMyPropertySheet::CMyPropertySheet(const QString& caption, QWidget* parent, int selectPage)
    : ui::PropertySheet(caption, parent, selectPage) {
    // F1 opens the About box through the system menu entry the Device Scan page adds.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { GetSystemMenu().Run(res::IDM_ABOUTBOX); });
}

CMyPropertySheet::~CMyPropertySheet() {
    pageFont_.reset();
}

void CMyPropertySheet::BuildPropPageArray() {
    ui::PropertySheet::BuildPropPageArray();
    pageFont_ = ui::PointFont(QStringLiteral("Nunito"), 86);
}

bool CMyPropertySheet::OnInitDialog() {
    ui::PropertySheet::OnInitDialog();
    if (!pageFont_) {
        return true;
    }

    for (int id : {res::IDOK, res::IDHELP, res::IDCANCEL, res::ID_APPLY_NOW}) {
        if (QWidget* button = Item(id)) {
            button->hide();
        }
    }
    const int active = GetActiveIndex();

    ui::RescaleWindowFont(this, *pageFont_);
    // Activating each page once creates it, so pages never shown yet are rescaled too.
    for (int i = 0; i < GetPageCount(); ++i) {
        SetActivePage(i);
        ui::RescaleWindowFont(GetPage(i), *pageFont_);
    }
    SetActivePage(active);

    // Take the hidden button row's height off the bottom of the window.
    const QRect btnRect = Item(res::IDCANCEL)->frameGeometry();
    const QRect wdnRect = frameGeometry();
    const int frameHeight = wdnRect.height() - height();
    resize(width(), wdnRect.height() - btnRect.height() - frameHeight);
    if (HasGrowingPage()) {
        // The laid-out size is the least that shows every page whole.
        setMinimumSize(size());
        setWindowFlag(Qt::WindowMinMaxButtonsHint);
    } else {
        setFixedSize(size());
    }
    return true;
}

}  // namespace kora
