#pragma once

#include "discovery/DeviceRegistry.h"
#include "link/DeviceCommands.h"
#include "ui/TemplateWindow.h"

namespace kora {

// A setup page's device selector and the copy of one registry list it shows, one item per
// entry in index order. Each copy taken is a new generation, so work started for an entry of
// an older copy can tell that its entry is gone. The entry whose settings the page shows
// (`Shown`) may differ from the item selected while a read is under way.
class DeviceSelector {
public:
    DeviceSelector(ui::TemplateWindow& page, int selectorId);

    // True when the page's copy and a fresh copy differ in count or, entry by entry, in
    // deviceName, deviceIp or infoWord1; an empty copy always counts as changed.
    static bool DeviceListChanged(const DeviceList& shown, const DeviceList& fresh);
    bool Differs(const DeviceList& fresh) const { return DeviceListChanged(devices_, fresh); }

    // `fresh` in place of the copy: the selector emptied and filled with its names, nothing
    // selected.
    void Take(DeviceList fresh);
    // An empty copy (the selector's items stay until the next Take).
    void Forget() { devices_ = DeviceList{}; }

    bool Empty() const { return devices_.count() == 0; }
    const DeviceList& Devices() const { return devices_; }
    int Generation() const { return generation_; }

    // The item selected (-1 for none) and its entry (null for none).
    int Chosen() const;
    const DeviceInfo* ChosenEntry() const;
    DeviceInfo* ChosenEntry();
    DeviceInfo& Entry(int index) { return devices_.items[static_cast<size_t>(index)]; }

    // The entry whose settings the page shows; -1 for none.
    int Shown() const { return shownIndex_; }
    void SetShown(int index) { shownIndex_ = index; }
    // Whether entry `index` of copy `generation` is both selected and shown.
    bool StillShown(int generation, int index) const;

    // Entry `index` takes `name`; its item is replaced and selected.
    void Rename(int index, const DeviceText32& name);

private:
    ui::TemplateWindow& page_;
    const int id_;
    DeviceList devices_;
    int generation_ = 0;
    int shownIndex_ = -1;
};

}  // namespace kora
