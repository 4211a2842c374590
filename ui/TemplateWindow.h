#pragma once

#include <QFont>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "resources/DialogTemplate.h"
#include "ui/Metrics.h"
#include "ui/Posting.h"
#include "ui/WorkerGroup.h"

class QLineEdit;
class QWidget;

namespace kora::ui {

// A window whose font is its template's: rescaling measures it as the reference metrics
// the templates are laid out for, whatever font it was given since.
class DialogFontSource {
public:
    virtual TextMetrics DialogFontMetrics() const = 0;

protected:
    ~DialogFontSource() = default;
};

// The screen's logical dots per inch (96 when there is no screen).
int ScreenDpi();
// A point font given in tenths of a point, measured on the screen.
QFont PointFont(const QString& face, int tenthsOfPoint);
TextMetrics MeasureFont(const QFont& font);

// What pages and dialogs share: controls built from a dialog template and addressed by id,
// the message map, and the window's workers and posting.
//
// Workers never touch a control: they post closures (poster()) that run on the UI thread.
// A derived class whose workers or closures use its own members calls Shutdown() first
// thing in its destructor.
class TemplateWindow : public DialogFontSource {
public:
    TemplateWindow(QWidget* self, int templateId, const Clock& clock);
    // A window of `dialog` itself, which must outlive it (a template of a test's own page).
    TemplateWindow(QWidget* self, const res::DialogTemplate& dialog, const Clock& clock);
    virtual ~TemplateWindow();
    TemplateWindow(const TemplateWindow&) = delete;
    TemplateWindow& operator=(const TemplateWindow&) = delete;

    const res::DialogTemplate& Template() const { return *template_; }
    QString Caption() const;
    // Builds the template's controls (once); the window itself is sized to the template.
    void CreateControls();
    bool IsCreated() const { return created_; }
    TextMetrics DialogFontMetrics() const override;

    // Replaces the QLineEdit that an edit control would get (a filtering subclass). Call
    // before the controls are created.
    void BindEdit(int id, std::function<QLineEdit*(QWidget* parent)> make);

    // Controls by id; null for an unknown id or before creation.
    QWidget* Item(int id) const;
    template <class T>
    T* ItemAs(int id) const {
        return dynamic_cast<T*>(Item(id));
    }

    // Texts (always plain text). A multi-line edit's lines end in "\r\n".
    void SetItemText(int id, const QString& text);
    void SetItemTextUtf8(int id, std::string_view utf8);
    QString ItemText(int id) const;
    std::string ItemTextUtf8(int id) const;
    // The text read as a signed decimal int; not a number reads 0 (*ok false).
    int ItemInt(int id, bool* ok = nullptr) const;
    // Appends at the end of an edit's text as if typed there, without an undo step.
    void AppendItemText(int id, const QString& text);

    void EnableItem(int id, bool enable);
    bool IsItemEnabled(int id) const;
    void CheckItem(int id, bool checked);
    bool IsItemChecked(int id) const;

    // Drop-down lists (no sorting: items stay where they are put).
    void ComboReset(int id);
    int ComboAddString(int id, const QString& text);
    int ComboInsertString(int id, int index, const QString& text);
    void ComboDeleteString(int id, int index);
    int ComboCount(int id) const;
    QString ComboText(int id, int index) const;
    void ComboSetCurSel(int id, int index);  // -1 selects nothing
    int ComboGetCurSel(int id) const;        // -1 when nothing is selected

    // IPv4 address boxes: a blank field reads 0.
    void SetAddress(int id, const Ipv4& address);
    void ClearAddress(int id);
    Ipv4 Address(int id) const;
    bool IsAddressBlank(int id) const;

    // Progress bars.
    void SetProgressRange(int id, int low, int high);
    void SetProgressPos(int id, int pos);
    int ProgressPos(int id) const;

    // Edits: at most `maxChars` characters typed; digits only, up to `maxValue` when given.
    void LimitText(int id, int maxChars);
    void SetDigitsOnly(int id, std::optional<uint32_t> maxValue);

    // The message map: handlers run on the UI thread.
    void OnClicked(int id, std::function<void()> handler);
    // The user chose an item of a drop-down list.
    void OnSelEndOk(int id, std::function<void()> handler);
    // An edit's text changed.
    void OnEditChange(int id, std::function<void()> handler);

    Poster poster() const { return posts_.poster(); }
    WorkerGroup& Workers() { return workers_; }
    const Clock& clock() const { return workers_.clock(); }
    // Drops closures still due to this window, stops its workers and joins them.
    void Shutdown();

private:
    enum class Notification { Clicked, SelEndOk, EditChange };
    struct Handler {
        int id;
        Notification what;
        std::function<void()> fn;
    };

    QWidget* CreateControl(const res::ControlTemplate& t, int dpi);
    void Connect(const Handler& handler);

    QWidget* self_;
    const res::DialogTemplate* template_;
    bool created_ = false;
    int dpi_ = kReferenceDpi;
    std::map<int, QWidget*> items_;
    std::map<int, std::function<QLineEdit*(QWidget*)>> editMakers_;
    std::vector<Handler> handlers_;
    PostOwner posts_;
    WorkerGroup workers_;
};

}  // namespace kora::ui
