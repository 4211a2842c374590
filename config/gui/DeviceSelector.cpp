/*
 * Keeps a page's combo box and its copy of a device list in step, so that a combo index is also an
 * index into the copy. Take replaces both and raises the generation; a generation and index kept
 * from earlier can then be tested with StillShown.
 */
#include "config/gui/DeviceSelector.h"

#include <utility>

#include "common/DeviceText.h"

namespace kora {
namespace {

QString DeviceText(const DeviceText32& text) {
    return QString::fromStdString(DecodeDeviceText(text.data(), text.size()));
}

}  // namespace

DeviceSelector::DeviceSelector(ui::TemplateWindow& page, int selectorId)
    : page_(page), id_(selectorId) {}

bool DeviceSelector::DeviceListChanged(const DeviceList& shown, const DeviceList& fresh) {
    if (shown.count() == 0 || shown.count() != fresh.count()) {
        return true;
    }
    for (int i = 0; i < shown.count(); ++i) {
        const DeviceInfo& a = shown.items[static_cast<size_t>(i)];
        const DeviceInfo& b = fresh.items[static_cast<size_t>(i)];
        if (a.deviceName != b.deviceName || a.deviceIp != b.deviceIp ||
            a.infoWord1 != b.infoWord1) {
            return true;
        }
    }
    return false;
}

void DeviceSelector::Take(DeviceList fresh) {
    page_.ComboReset(id_);
    devices_ = std::move(fresh);
    ++generation_;
    for (const DeviceInfo& entry : devices_.items) {
        page_.ComboAddString(id_, DeviceText(entry.deviceName));
    }
    page_.ComboSetCurSel(id_, -1);
}

int DeviceSelector::Chosen() const {
    return page_.ComboGetCurSel(id_);
}

const DeviceInfo* DeviceSelector::ChosenEntry() const {
    const int sel = Chosen();
    // After Forget the combo still has its items while the copy is empty, so a selected index can
    // lie past the end; the result is then null.
    if (sel < 0 || sel >= devices_.count()) {
        return nullptr;
    }
    return &devices_.items[static_cast<size_t>(sel)];
}

DeviceInfo* DeviceSelector::ChosenEntry() {
    return const_cast<DeviceInfo*>(std::as_const(*this).ChosenEntry());
}

bool DeviceSelector::StillShown(int generation, int index) const {
    return generation == generation_ && index == Chosen() && index == shownIndex_;
}

void DeviceSelector::Rename(int index, const DeviceText32& name) {
    // The index must be that of an existing entry, as Entry does not check it.
    Entry(index).deviceName = name;
    page_.ComboDeleteString(id_, index);
    page_.ComboInsertString(id_, index, DeviceText(name));
    page_.ComboSetCurSel(id_, index);
}

}  // namespace kora
