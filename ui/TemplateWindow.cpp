#include "ui/TemplateWindow.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>

#include <cmath>

#include "resources/ResourceIds.h"
#include "ui/Controls.h"
#include "ui/Resources.h"

namespace kora::ui {
namespace {

using res::ControlKind;

// Used for an unknown template id, so that template_ is never null: such a window gets no
// controls, an empty caption and a size computed from 0 by 0.
const res::DialogTemplate& EmptyTemplate() {
    static const res::DialogTemplate empty{0, "", 0, 0, "MS Shell Dlg", 8, {}};
    return empty;
}

QRect ToQRect(const PixelRect& r) {
    return QRect(r.left, r.top, r.width(), r.height());
}

}  // namespace

int ScreenDpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return kReferenceDpi;
    }
    const int dpi = static_cast<int>(std::lround(screen->logicalDotsPerInchY()));
    return dpi > 0 ? dpi : kReferenceDpi;
}

QFont PointFont(const QString& face, int tenthsOfPoint) {
    QFont font;
    // The face when installed, else the face the pages use, else the system's choice.
    font.setFamilies({face, QStringLiteral("Nunito")});
    // The height is fixed in pixels from ScreenDpi(), so the font follows the same dpi as the
    // control rectangles rather than Qt's own point conversion.
    font.setPixelSize(PointFontPixelHeight(tenthsOfPoint, ScreenDpi()));
    return font;
}

TextMetrics MeasureFont(const QFont& font) {
    const QFontMetrics fm(font);
    // Some fonts report a negative leading; it counts as 0 here.
    return {fm.averageCharWidth(), fm.height(), std::max(0, fm.leading())};
}

TemplateWindow::TemplateWindow(QWidget* self, int templateId, const Clock& clock)
    : self_(self), template_(res::FindDialogTemplate(templateId)), workers_(clock) {
    if (template_ == nullptr) {
        template_ = &EmptyTemplate();
    }
}

TemplateWindow::TemplateWindow(QWidget* self, const res::DialogTemplate& dialog, const Clock& clock)
    : self_(self), template_(&dialog), workers_(clock) {}

TemplateWindow::~TemplateWindow() {
    Shutdown();
}

// The order matters. Closing the posts first keeps closures from workers that are still finishing
// away from the window, and Join without a preceding Stop could wait for a worker that was never
// told to end.
void TemplateWindow::Shutdown() {
    posts_.Close();
    workers_.Stop();
    workers_.Join();
}

QString TemplateWindow::Caption() const {
    return QString::fromUtf8(template_->caption);
}

// Until CreateControls has measured the screen, this answers for kReferenceDpi.
TextMetrics TemplateWindow::DialogFontMetrics() const {
    return ReferenceMetrics(dpi_);
}

// A second call for the same id replaces the earlier maker.
void TemplateWindow::BindEdit(int id, std::function<QLineEdit*(QWidget*)> make) {
    editMakers_[id] = std::move(make);
}

void TemplateWindow::CreateControls() {
    if (created_) {
        return;
    }
    // From here on a newly registered handler connects itself; those registered earlier wait for
    // the loop at the end.
    created_ = true;
    dpi_ = ScreenDpi();
    self_->setFont(PointFont(QString::fromUtf8(template_->fontFace), template_->fontPoints * 10));
    const PixelRect size = DialogRectToPixels(0, 0, template_->cx, template_->cy, dpi_);
    self_->resize(size.width(), size.height());
    for (const auto& t : template_->controls) {
        QWidget* control = CreateControl(t, dpi_);
        // Controls with IDC_STATIC cannot be told apart by id, so Item() does not find them.
        // Should another id occur twice, the later control is the one found.
        if (t.id != res::IDC_STATIC) {
            items_[t.id] = control;
        }
    }
    // Connecting after the controls are built means that initial texts set from the template do
    // not trigger change handlers.
    for (const auto& h : handlers_) {
        Connect(h);
    }
}

QWidget* TemplateWindow::CreateControl(const res::ControlTemplate& t, int dpi) {
    const QString text = QString::fromUtf8(t.text);
    const QRect rect = ToQRect(DialogRectToPixels(t.x, t.y, t.cx, t.cy, dpi));
    QWidget* w = nullptr;
    switch (t.kind) {
        case ControlKind::GroupBox:
            w = new QGroupBox(text, self_);
            break;
        case ControlKind::Static: {
            auto* label = new QLabel(self_);
            label->setTextFormat(Qt::PlainText);
            label->setText(text);
            // Centring wins when both the centre and right flags are set.
            const Qt::Alignment h = (t.style & res::kCenter)  ? Qt::AlignHCenter
                                    : (t.style & res::kRight) ? Qt::AlignRight
                                                              : Qt::AlignLeft;
            label->setAlignment(h | Qt::AlignVCenter);
            w = label;
            break;
        }
        case ControlKind::Edit:
            if (t.style & res::kMultiLine) {
                auto* edit = new QPlainTextEdit(self_);
                // Tab moves on to the next control instead of typing a tab character.
                edit->setTabChangesFocus(true);
                edit->setUndoRedoEnabled(false);
                edit->setReadOnly((t.style & res::kReadOnly) != 0);
                edit->setLineWrapMode((t.style & res::kAutoHScroll) ? QPlainTextEdit::NoWrap
                                                                    : QPlainTextEdit::WidgetWidth);
                w = edit;
            } else {
                const auto maker = editMakers_.find(t.id);
                QLineEdit* edit =
                    maker != editMakers_.end() ? maker->second(self_) : new QLineEdit(self_);
                // Whatever parent the maker chose, the edit ends up owned by the host widget and
                // is deleted with it.
                edit->setParent(self_);
                edit->setReadOnly((t.style & res::kReadOnly) != 0);
                if (t.style & res::kNumber) {
                    edit->setValidator(new DigitsValidator(std::nullopt, edit));
                }
                if (!text.isEmpty()) {
                    edit->setText(text);
                }
                w = edit;
            }
            break;
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, self_);
            // In a QDialog, push buttons are auto-default and would take over Enter when focused;
            // with this off, Enter goes to the button flagged as default.
            button->setAutoDefault(false);
            button->setDefault((t.style & res::kDefault) != 0);
            w = button;
            break;
        }
        case ControlKind::CheckBox:
            w = new QCheckBox(text, self_);
            break;
        case ControlKind::DropDownList: {
            auto* list = new DropDownList(self_);
            // The template rectangle of a list covers its opened height too, so the list works out
            // its own geometry from it and the general setGeometry below leaves it out.
            list->SetDroppedRect(rect);
            w = list;
            break;
        }
        case ControlKind::IpAddress:
            w = new IpAddressEdit(self_);
            break;
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(self_);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            w = bar;
            break;
        }
        case ControlKind::Bitmap:
            w = new Picture(self_, LoadBitmapResource(t.resource));
            break;
        case ControlKind::Icon:
            w = new Picture(self_, LoadIconResource(t.resource).pixmap(32, 32));
            break;
        case ControlKind::Table: {
            auto* table = new QTableView(self_);
            table->setSelectionBehavior(QAbstractItemView::SelectRows);
            table->setEditTriggers(QAbstractItemView::NoEditTriggers);
            table->verticalHeader()->hide();
            table->horizontalHeader()->setStretchLastSection(true);
            w = table;
            break;
        }
    }
    if (t.kind != ControlKind::DropDownList) {
        w->setGeometry(rect);
    }
    w->setEnabled((t.style & res::kDisabled) == 0);
    return w;
}

QWidget* TemplateWindow::Item(int id) const {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

// Handlers add up: registering twice for one id runs both on a click.
void TemplateWindow::OnClicked(int id, std::function<void()> handler) {
    handlers_.push_back({id, Notification::Clicked, std::move(handler)});
    if (created_) {
        Connect(handlers_.back());
    }
}

void TemplateWindow::OnSelEndOk(int id, std::function<void()> handler) {
    handlers_.push_back({id, Notification::SelEndOk, std::move(handler)});
    if (created_) {
        Connect(handlers_.back());
    }
}

void TemplateWindow::OnEditChange(int id, std::function<void()> handler) {
    handlers_.push_back({id, Notification::EditChange, std::move(handler)});
    if (created_) {
        Connect(handlers_.back());
    }
}

// An unknown id, or a control of another kind than the notification needs, fails the cast and is
// silently left unconnected. The function is copied into the connection, so it does not depend on
// handlers_, whose elements move as it grows. With self_ as context, the connection ends when the
// host is destroyed.
void TemplateWindow::Connect(const Handler& h) {
    QWidget* w = Item(h.id);
    const auto fn = h.fn;
    switch (h.what) {
        case Notification::Clicked:
            if (auto* b = dynamic_cast<QAbstractButton*>(w)) {
                QObject::connect(b, &QAbstractButton::clicked, self_, [fn] { fn(); });
            }
            break;
        case Notification::SelEndOk:
            if (auto* c = dynamic_cast<QComboBox*>(w)) {
                // activated is sent for a user's choice, even of the item already selected, but
                // not when code changes the selection.
                QObject::connect(c, &QComboBox::activated, self_, [fn] { fn(); });
            }
            break;
        case Notification::EditChange:
            if (auto* e = dynamic_cast<QLineEdit*>(w)) {
                // textChanged also fires when code sets the text, so a handler that rewrites its
                // own edit is called again.
                QObject::connect(e, &QLineEdit::textChanged, self_, [fn] { fn(); });
            } else if (auto* p = dynamic_cast<QPlainTextEdit*>(w)) {
                QObject::connect(p, &QPlainTextEdit::textChanged, self_, [fn] { fn(); });
            }
            break;
    }
}

}  // namespace kora::ui
