#pragma once

#include <cstdint>
#include <span>

// Dialog templates as data: every control's identifier, kind, text, style and rectangle in
// dialog units. The window layer (ui/) builds windows from them.

namespace kora::res {

enum class ControlKind {
    GroupBox,
    Static,      // a text label
    Edit,        // single line unless kMultiLine
    PushButton,  // kDefault makes it the default button
    CheckBox,
    DropDownList,  // the template height is the height of the open list
    IpAddress,
    Progress,
    Bitmap,  // a picture showing the bitmap resource named by `resource`
    Icon,    // a picture showing the icon resource named by `resource`
    Table,   // a table view; its page gives it a model
};

// Style bits of a control.
enum ControlStyle : uint32_t {
    kNone = 0,
    kDisabled = 1u << 0,
    kNumber = 1u << 1,  // digits only
    kMultiLine = 1u << 2,
    kAutoHScroll = 1u << 3,
    kAutoVScroll = 1u << 4,
    kWantReturn = 1u << 5,
    kNoHideSel = 1u << 6,
    kCenter = 1u << 7,
    kRight = 1u << 8,
    kDefault = 1u << 9,
    kReadOnly = 1u << 10,
};

struct ControlTemplate {
    int id;  // IDC_STATIC for controls nobody addresses
    ControlKind kind;
    const char* text;  // UTF-8; empty for none
    uint32_t style;
    int x, y, cx, cy;  // dialog units
    int resource = 0;  // bitmap or icon resource of a picture
};

struct DialogTemplate {
    int id;
    const char* caption;
    int cx, cy;  // dialog units
    const char* fontFace;
    int fontPoints;
    std::span<const ControlTemplate> controls;
};

// The template of dialog `id`, or null when there is none.
const DialogTemplate* FindDialogTemplate(int id);

// The text of string resource `id` (empty when there is none).
const char* LoadStringResource(int id);

}  // namespace kora::res
