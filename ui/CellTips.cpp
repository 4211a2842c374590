/*
 * Answers a view's tool tip request for one cell: helpEvent gathers the full text when IsCut finds
 * the cell too narrow, adds the model's own tip below it, and shows both as plain text.
 */
#include "ui/CellTips.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>

namespace kora::ui {

bool CellTips::IsCut(const QAbstractItemView* view, const QModelIndex& index) {
    return view->sizeHintForIndex(index).width() > view->visualRect(index).width();
}

bool CellTips::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                         const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip ||
        !index.isValid()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    QStringList lines;
    const QString text = index.data(Qt::DisplayRole).toString();
    if (!text.isEmpty() && IsCut(view, index)) {
        lines << text;
    }
    const QString own = index.data(Qt::ToolTipRole).toString();
    if (!own.isEmpty()) {
        lines << own;
    }
    if (lines.isEmpty()) {
        // Closes a tip still open from another cell; returning true marks the request as handled.
        QToolTip::hideText();
        return true;
    }
    // The conversion escapes markup characters, and the cell's rectangle makes the tip vanish once
    // the pointer leaves it.
    QToolTip::showText(event->globalPos(),
                       Qt::convertFromPlainText(lines.join(QLatin1Char('\n')), Qt::WhiteSpacePre),
                       view->viewport(), view->visualRect(index));
    return true;
}

}  // namespace kora::ui
