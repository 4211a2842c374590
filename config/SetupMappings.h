#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kora {

// One item of a drop-down list of a setup page: its text and the device value it stands for.
struct ListItem {
    std::string text;
    int64_t value = 0;

    bool operator==(const ListItem&) const = default;
};

// A drop-down list of a setup page as data: item texts in index order, each with its device
// value.
class ValueList {
public:
    explicit ValueList(std::vector<ListItem> items) : items_(std::move(items)) {}

    const std::vector<ListItem>& Items() const { return items_; }
    int Count() const { return static_cast<int>(items_.size()); }
    // The item that stands for `value`; nullopt for a value outside the list.
    std::optional<int> IndexFor(int64_t value) const;
    // The device value of item `index`; nullopt when there is no such item.
    std::optional<int64_t> ValueAt(int index) const;
    bool Holds(int64_t value) const { return IndexFor(value).has_value(); }

private:
    std::vector<ListItem> items_;
};

// The items a page shows for a device value that was read: the list's own items, plus one
// extra item (its text the value in decimal) when the value is outside the list. Picking the
// extra item gives the same value back, so Update leaves that setting alone.
std::vector<ListItem> ItemsShowing(const ValueList& list, std::optional<int64_t> value);
// The index in `items` to select for `value`; nullopt (no selection) when it was not read.
std::optional<int> SelectionFor(const std::vector<ListItem>& items, std::optional<int64_t> value);

// The lists of both setup pages.
const ValueList& DhcpList();             // the DHCP check box: "Off" = 0, "On" = 1
const ValueList& BaudRateList();         // "115200" ... "2400", both kinds
const ValueList& OutputPathList();       // Tx stream output path, value = index
const ValueList& FullHdDownscaleList();  // Tx Full HD input, value = index (0, 1, 2)
const ValueList& HdDownscaleList();      // Tx HD input, value = index + 1 (1, 2)
const ValueList& ScreenModeList();       // Rx: "Screen On" = 1, "Screen Off" = 0
const ValueList& OsdModeList();          // Rx on-screen information, value = index

// The DHCP check box "On": checked exactly when the device value is 1.
inline bool DhcpChecked(int dhcpMode) {
    return dhcpMode == 1;
}
inline int DhcpValue(bool checked) {
    return checked ? 1 : 0;
}

// Status texts as the pages show them.
const char* LanStatusText(int lanStatus);      // "Link Up" (nonzero) / "Link Down"
const char* VideoLockText(int videoLockMode);  // "Lock" / "Unlock"
const char* HdcpText(int videoHdcpMode);       // "On" / "Off"

// The text of a value that has not been read.
inline constexpr const char* kNotReadText = "-----";

}  // namespace kora
