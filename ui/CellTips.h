#pragma once

#include <QStyledItemDelegate>

namespace kora::ui {

// Item views whose cells may be too narrow for their text: a cell cut short shows its whole
// text as its tool tip (above the model's own tip, when it has one). Tips are plain text:
// whatever a device or a file sent is never read as markup.
class CellTips : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Whether `index` needs more room than `view` gives its cell.
    static bool IsCut(const QAbstractItemView* view, const QModelIndex& index);
};

}  // namespace kora::ui
