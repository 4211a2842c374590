#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/SettingsTable.h"
#include "config/SetupMappings.h"
#include "resources/DialogTemplate.h"
#include "ui/TemplateWindow.h"

namespace kora {

// The settings of one kind (config/SettingsTable.h) bound to the controls of its setup page:
// each setting's control is its row's txControl or rxControl, and how a value shows in it
// follows from what the dialog template makes of that control:
//   check box      checked for the second value of the setting's list ("On"); a value read
//                  that is neither stays as long as the box shows it unchanged
//   drop-down list the setting's list, with an extra item for a value read outside it
//   edit           a number in decimal, a text, or a MAC address as 12 hexadecimal digits
//                  (typed in a CHexEdit); empty when not read
//   address box    the address; blank when not read
//   label          the text read, or "-----"
// Adding a setting to a page is its row in the table and its control in the template.
class SettingsBinding {
public:
    // `keptOnClear`: controls Clear leaves as they are. `shownElsewhere`: controls another
    // part of the page fills (the status poller's); Show and Wanted pass them over.
    SettingsBinding(ui::TemplateWindow& page, SetupKind kind, std::vector<int> keptOnClear,
                    std::vector<int> shownElsewhere);

    // The drop-down lists hold their own items, with item 0 selected or none.
    void ResetLists(bool selectFirst);
    // Every bound control shows its setting's value in `values`, or that it was not read.
    void Show(const SettingValues& values);
    // Labels "-----", edits empty, addresses 0.0.0.0, lists at item 0, boxes unchecked.
    void Clear();
    // Update's new values from the controls, against the values last read: an Update row
    // whose settings were not read and whose controls are all blank (no text, a blank
    // address, a box never clicked, no list item) has none; every other row takes what its
    // controls show.
    SettingValues Wanted(const SettingValues& read) const;

    // A MAC address text read as six bytes of digit pairs; missing digits count as 0.
    static MacAddress MacFromText(const std::string& text);

private:
    struct Field {
        const Setting* setting;
        int id;
        res::ControlKind kind;
        bool shown;  // not filled by another part of the page
    };
    // A drop-down list of values, with an extra item for a value read outside the list.
    class ValueCombo {
    public:
        ValueCombo(int id, const ValueList& list) : id_(id), list_(&list) {}
        // The list's own items; item 0 selected, or none.
        void Reset(ui::TemplateWindow& page, bool selectFirst);
        void Show(ui::TemplateWindow& page, std::optional<int64_t> value);
        // The value of the selected item; none without a selection.
        std::optional<int64_t> Value(const ui::TemplateWindow& page) const;

    private:
        void Fill(ui::TemplateWindow& page, const std::vector<ListItem>& items);

        int id_;
        const ValueList* list_;
        std::vector<ListItem> items_;
    };

    const Field* FieldOf(const Setting& setting) const;
    void ShowValue(const Field& field, const std::optional<SettingValue>& value);
    bool Blank(const Field& field) const;
    std::optional<SettingValue> ValueOf(const Field& field,
                                        const std::optional<SettingValue>& read) const;

    ui::TemplateWindow& page_;
    const SetupKind kind_;
    const std::vector<int> keptOnClear_;
    std::vector<Field> fields_;
    std::map<int, ValueCombo> combos_;
    // Check boxes clicked since their value was last shown.
    std::map<int, bool> clicked_;
};

}  // namespace kora
