/*
 * Ties the rows of the settings table to the controls of one setup page and moves values both
 * ways. The constructor looks up each setting's control in the page's template and records the
 * match in fields_, with a ValueCombo for each list it can show. Show then writes read values into
 * the controls, and Wanted collects what Update is to write, one Update row at a time. Both
 * directions share clicked_, which tells a check box the operator has clicked from one that merely
 * stands unchecked. The constructor must run before the page's controls are used through this
 * class, since the other methods work from the fields it found.
 */
#include "config/gui/SettingsBinding.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/HexDigit.h"
#include "config/SetupFormat.h"
#include "config/SetupUpdate.h"
#include "ui/CHexEdit.h"

namespace kora {
namespace {

// The usual decimal conversion: leading blanks, an optional sign, digits up to the first
// other character; 0 when there are none.
long DecimalPrefix(const std::string& text) {
    // A number too large for long comes back as the largest long, and one too small as the
    // smallest, so the caller has to narrow the result itself.
    return std::strtol(text.c_str(), nullptr, 10);
}

// A check box stands for the two values of its setting's list: unchecked, then checked.
int64_t BoxValue(const Setting& setting, bool checked) {
    // The list is asked by position, not by value, so a list holding 5 and 9 gives 5 for unchecked
    // and 9 for checked. A position the list lacks gives 0. Without a list the box is plain 0 or
    // 1.
    return setting.list != nullptr ? setting.list().ValueAt(checked ? 1 : 0).value_or(0)
                                   : static_cast<int64_t>(checked);
}

bool Contains(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// A setting without a control for this kind, or whose control the template lacks, gets no field,
// so Show and Wanted pass it over without an error. The fields keep the address of each table row,
// so the table has to outlive this object.
SettingsBinding::SettingsBinding(ui::TemplateWindow& page, SetupKind kind,
                                 std::vector<int> keptOnClear, std::vector<int> shownElsewhere)
    : page_(page), kind_(kind), keptOnClear_(std::move(keptOnClear)) {
    for (const Setting& setting : Settings()) {
        const int id = kind == SetupKind::kTx ? setting.txControl : setting.rxControl;
        if (id == 0 || !setting.Has(kind)) {
            continue;
        }
        const auto& controls = page.Template().controls;
        const auto control =
            std::find_if(controls.begin(), controls.end(),
                         [id](const res::ControlTemplate& c) { return c.id == id; });
        if (control == controls.end()) {
            continue;
        }
        fields_.push_back({&setting, id, control->kind, !Contains(shownElsewhere, id)});
        switch (control->kind) {
            case res::ControlKind::Edit:
                if (setting.type == ValueType::kMac) {
                    page.BindEdit(id, [](QWidget* parent) { return new CHexEdit(parent); });
                }
                break;
            case res::ControlKind::CheckBox:
                // A click counts even when a second one puts the box back as it was: what matters
                // to Blank is that the operator touched it.
                page.OnClicked(id, [this, id] { clicked_[id] = true; });
                break;
            case res::ControlKind::DropDownList:
                // A drop-down without a value list gets no entry in combos_. The lookups in
                // ShowValue, Clear and ValueOf then find nothing, and the control adds no value to
                // an Update.
                if (setting.list != nullptr) {
                    combos_.emplace(id, ValueCombo(id, setting.list()));
                }
                break;
            default:
                break;
        }
    }
}

MacAddress SettingsBinding::MacFromText(const std::string& text) {
    // Each byte takes the two characters at 2 * i and 2 * i + 1, and a position past the end gives
    // 0. So "0A1" becomes 0A, 10 and four zero bytes. Separators are not skipped: each takes up a
    // digit's place. Characters after the twelfth are ignored.
    MacAddress mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        const auto digit = [&text](size_t at) {
            return at < text.size() ? HexDigitValue(static_cast<uint8_t>(text[at])) : 0;
        };
        mac[i] = static_cast<uint8_t>(digit(2 * i) * 16 + digit(2 * i + 1));
    }
    return mac;
}

void SettingsBinding::ResetLists(bool selectFirst) {
    for (auto& [id, combo] : combos_) {
        combo.Reset(page_, selectFirst);
    }
}

void SettingsBinding::Show(const SettingValues& values) {
    for (const Field& field : fields_) {
        if (!field.shown) {
            continue;
        }
        // A setting missing from `values` is still passed on, as no value, so that nothing of the
        // device shown before stays in its control.
        const auto it = values.find(field.setting->key);
        ShowValue(field, it != values.end() ? std::optional(it->second) : std::nullopt);
    }
}

void SettingsBinding::ShowValue(const Field& field, const std::optional<SettingValue>& value) {
    const Setting& setting = *field.setting;
    switch (field.kind) {
        case res::ControlKind::CheckBox: {
            const auto number = value ? IntegerOf(*value) : std::nullopt;
            page_.CheckItem(field.id, number && *number == BoxValue(setting, true));
            // Showing a value makes the box untouched again. Without this, a click made for the
            // previous device would count as input for this one.
            clicked_[field.id] = false;
            break;
        }
        case res::ControlKind::DropDownList:
            if (const auto combo = combos_.find(field.id); combo != combos_.end()) {
                combo->second.Show(page_, value ? IntegerOf(*value) : std::nullopt);
            }
            break;
        case res::ControlKind::IpAddress:
            if (const auto address = value ? Ipv4Of(*value) : std::nullopt) {
                page_.SetAddress(field.id, *address);
            } else {
                page_.ClearAddress(field.id);
            }
            break;
        case res::ControlKind::Edit:
            page_.SetItemTextUtf8(field.id, value ? FormatSettingValue(setting, *value) : "");
            break;
        case res::ControlKind::Static:
            page_.SetItemTextUtf8(field.id,
                                  value ? FormatSettingValue(setting, *value) : kNotReadText);
            break;
        default:
            break;
    }
}

// Works on fields another part of the page fills too, unlike Show; only the controls in
// keptOnClear_ are spared.
void SettingsBinding::Clear() {
    for (const Field& field : fields_) {
        if (Contains(keptOnClear_, field.id)) {
            continue;
        }
        switch (field.kind) {
            case res::ControlKind::Static:
                page_.SetItemTextUtf8(field.id, kNotReadText);
                break;
            case res::ControlKind::Edit:
                page_.SetItemText(field.id, QString());
                break;
            case res::ControlKind::IpAddress:
                page_.SetAddress(field.id, Ipv4{0, 0, 0, 0});
                break;
            case res::ControlKind::DropDownList:
                if (const auto combo = combos_.find(field.id); combo != combos_.end()) {
                    // With item 0 selected the list no longer counts as blank in Blank.
                    combo->second.Reset(page_, true);
                }
                break;
            case res::ControlKind::CheckBox:
                page_.CheckItem(field.id, false);
                clicked_[field.id] = false;
                break;
            default:
                break;
        }
    }
}

// Settings are matched by address, so the Update rows must point into the same table the
// constructor walked. A field filled elsewhere is reported as absent, which keeps it out of
// Wanted.
const SettingsBinding::Field* SettingsBinding::FieldOf(const Setting& setting) const {
    const auto it = std::find_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return f.setting == &setting; });
    return it != fields_.end() && it->shown ? &*it : nullptr;
}

// Tells whether the operator left a control empty. A check box has no empty state to look at, so
// its clicks decide. Kinds that take no input count as blank and so never make Wanted keep a row.
bool SettingsBinding::Blank(const Field& field) const {
    switch (field.kind) {
        case res::ControlKind::CheckBox: {
            const auto it = clicked_.find(field.id);
            return it == clicked_.end() || !it->second;
        }
        case res::ControlKind::DropDownList:
            return page_.ComboGetCurSel(field.id) < 0;
        case res::ControlKind::IpAddress:
            return page_.IsAddressBlank(field.id);
        case res::ControlKind::Edit:
            return page_.ItemTextUtf8(field.id).empty();
        default:
            return true;
    }
}

std::optional<SettingValue> SettingsBinding::ValueOf(
    const Field& field, const std::optional<SettingValue>& read) const {
    const Setting& setting = *field.setting;
    switch (field.kind) {
        case res::ControlKind::CheckBox: {
            // With list values 0 and 1 and a 5 read, the box shows unchecked. Left so, it gives
            // back 5, and Update sees no change; checked, it gives 1. With nothing read, the box's
            // own state decides.
            const bool checked = page_.IsItemChecked(field.id);
            const auto number = read ? IntegerOf(*read) : std::nullopt;
            // A box showing the value read unchanged keeps that value, whatever its number.
            if (number && checked == (*number == BoxValue(setting, true))) {
                return *number;
            }
            return BoxValue(setting, checked);
        }
        case res::ControlKind::DropDownList:
            // No selection gives no value, and Wanted then leaves the setting out instead of
            // writing a made-up number.
            if (const auto combo = combos_.find(field.id); combo != combos_.end()) {
                if (const auto value = combo->second.Value(page_)) {
                    return *value;
                }
            }
            return std::nullopt;
        case res::ControlKind::IpAddress:
            return page_.Address(field.id);
        case res::ControlKind::Edit: {
            std::string text = page_.ItemTextUtf8(field.id);
            switch (setting.type) {
                // The mask keeps the low 16 bits: "70000" gives 4464, "-1" gives 65535 and an
                // empty text gives 0.
                case ValueType::kInteger:
                    // The number edits hold 16-bit fields.
                    return static_cast<int64_t>(
                        static_cast<uint16_t>(DecimalPrefix(text) & 0xFFFF));
                case ValueType::kMac:
                    return MacFromText(text);
                case ValueType::kText:
                    return text;
                case ValueType::kIpv4:
                    return std::nullopt;
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Decides row by row, not setting by setting: one value read or one control filled in brings in
// every field of the row that yields a value.
SettingValues SettingsBinding::Wanted(const SettingValues& read) const {
    SettingValues wanted;
    for (const UpdateRow& row : UpdateRows(kind_)) {
        std::vector<const Field*> fields;
        bool anyRead = false;
        bool allBlank = true;
        for (const Setting* setting : row.settings) {
            if (const Field* field = FieldOf(*setting)) {
                fields.push_back(field);
                anyRead = anyRead || read.count(setting->key) != 0;
                allBlank = allBlank && Blank(*field);
            }
        }
        // A row with no field on this page also ends here, because both flags keep their starting
        // values.
        if (!anyRead && allBlank) {
            continue;
        }
        for (const Field* field : fields) {
            const auto it = read.find(field->setting->key);
            const auto value =
                ValueOf(*field, it != read.end() ? std::optional(it->second) : std::nullopt);
            if (value) {
                wanted[field->setting->key] = *value;
            }
        }
    }
    return wanted;
}

void SettingsBinding::ValueCombo::Reset(ui::TemplateWindow& page, bool selectFirst) {
    Fill(page, list_->Items());
    // The selection is set after Fill, which may empty the control, and also when Fill had nothing
    // to do, since the old selection is still there then.
    page.ComboSetCurSel(id_, selectFirst ? 0 : -1);
}

void SettingsBinding::ValueCombo::Show(ui::TemplateWindow& page, std::optional<int64_t> value) {
    const std::vector<ListItem> items = ItemsShowing(*list_, value);
    Fill(page, items);
    page.ComboSetCurSel(id_, SelectionFor(items, value).value_or(-1));
}

std::optional<int64_t> SettingsBinding::ValueCombo::Value(const ui::TemplateWindow& page) const {
    const int sel = page.ComboGetCurSel(id_);
    // The index goes into items_, not the setting's own list, because an extra item may be
    // showing. Before the first Fill items_ is empty, so any index gives no value.
    if (sel < 0 || sel >= static_cast<int>(items_.size())) {
        return std::nullopt;
    }
    return items_[static_cast<size_t>(sel)].value;
}

void SettingsBinding::ValueCombo::Fill(ui::TemplateWindow& page,
                                       const std::vector<ListItem>& items) {
    // An unchanged list is not rebuilt. The count is compared as well, because items_ only
    // remembers the last fill: a control that has since lost its items must be filled again.
    if (items == items_ && page.ComboCount(id_) == static_cast<int>(items.size())) {
        return;
    }
    page.ComboReset(id_);
    for (const ListItem& item : items) {
        page.ComboAddString(id_, QString::fromStdString(item.text));
    }
    items_ = items;
}

}  // namespace kora
