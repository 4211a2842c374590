/*
 * Keeps the setup pages' choices as data and translates between a list index and a device value.
 * For a value that was read, ItemsShowing makes the items and SelectionFor then searches that same
 * vector, since an extra item exists there and not in the ValueList. Each list is built on the
 * first call of its function and shared by reference afterwards.
 */
#include "config/SetupMappings.h"

namespace kora {

// Index and value can differ: in ScreenModeList the value 0 gives index 1. With duplicate values
// the first item wins.
std::optional<int> ValueList::IndexFor(int64_t value) const {
    for (int i = 0; i < Count(); ++i) {
        if (items_[i].value == value) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<int64_t> ValueList::ValueAt(int index) const {
    // Negative indexes are refused as well, so a "no selection" of -1 gives nullopt.
    if (index < 0 || index >= Count()) {
        return std::nullopt;
    }
    return items_[index].value;
}

std::vector<ListItem> ItemsShowing(const ValueList& list, std::optional<int64_t> value) {
    // A copy, so the extra item does not end up in the shared list.
    std::vector<ListItem> items = list.Items();
    // A baud rate of 14400 becomes a ninth item "14400" at index 8; an unread value adds nothing.
    if (value && !list.Holds(*value)) {
        items.push_back({std::to_string(*value), *value});
    }
    return items;
}

std::optional<int> SelectionFor(const std::vector<ListItem>& items, std::optional<int64_t> value) {
    if (!value) {
        return std::nullopt;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].value == *value) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

const ValueList& DhcpList() {
    static const ValueList list({{"Off", 0}, {"On", 1}});
    return list;
}

const ValueList& BaudRateList() {
    static const ValueList list({{"115200", 115200},
                                 {"57600", 57600},
                                 {"38400", 38400},
                                 {"28800", 28800},
                                 {"19200", 19200},
                                 {"9600", 9600},
                                 {"4800", 4800},
                                 {"2400", 2400}});
    return list;
}

const ValueList& OutputPathList() {
    static const ValueList list({{"Loopthrough and Network Output", 0},
                                 {"Disable Network Output", 1},
                                 {"Disable Loopthrough Output", 2},
                                 {"Disable All Video Output", 3}});
    return list;
}

const ValueList& FullHdDownscaleList() {
    static const ValueList list({{"Full HD", 0}, {"Full HD -> HD", 1}, {"Full HD -> SD", 2}});
    return list;
}

const ValueList& HdDownscaleList() {
    // There is no item for 0, so ItemsShowing adds an item "0" when a device reports it.
    static const ValueList list({{"HD", 1}, {"HD -> SD", 2}});
    return list;
}

const ValueList& ScreenModeList() {
    static const ValueList list({{"Screen On", 1}, {"Screen Off", 0}});
    return list;
}

const ValueList& OsdModeList() {
    static const ValueList list({
        {"Info Display Auto Mode", 0},
        {"Info Display On Mode", 1},
        {"Info Display Off Mode", 2},
    });
    return list;
}

const char* LanStatusText(int lanStatus) {
    return lanStatus != 0 ? "Link Up" : "Link Down";
}
const char* VideoLockText(int videoLockMode) {
    return videoLockMode != 0 ? "Lock" : "Unlock";
}
const char* HdcpText(int videoHdcpMode) {
    return videoHdcpMode != 0 ? "On" : "Off";
}

}  // namespace kora
