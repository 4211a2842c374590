#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/StopSignal.h"
#include "config/gui/DeviceSelector.h"
#include "link/Device.h"
#include "link/Link.h"
#include "ui/Posting.h"
#include "ui/TemplateWindow.h"
#include "ui/WorkerGroup.h"

namespace kora {

// The reboot and factory-reset countdowns of a setup page: the command, then "Reboot(10)" ...
// "Reboot(0)" (or "Factory Reset(n)") on the button, one a second; after a reset, the wait for
// link 1 and a re-read of the device.
//
// A countdown runs to its end once its command went out, whether the page is left or another
// device is chosen meanwhile: the device reboots or resets all the same, and what follows
// belongs to that device. Only closing the window stops it (StopAll). Its button shows it, and
// the buttons it takes away stay disabled, while its entry is the one selected.
class RestartCountdowns {
public:
    struct Ids {
        int update;
        int reboot;
        int upgrade;
        int factoryReset;
        // A reboot disables all four buttons, or only Update and Reboot.
        bool rebootDisablesAll;
    };
    // How one ended: for which entry of which copy, and whether its command had its answer.
    struct Ended {
        bool factoryReset = false;
        int generation = 0;
        int index = -1;
        bool commandDone = false;
    };
    // Reads the settings of a device (worker thread) and returns what shows them (UI thread).
    using ReadSetup = std::function<std::function<void()>(Device&, const StopSignal*)>;
    // Runs on the UI thread as one ends; `showReread` is set after a reset's re-read.
    using OnEnded = std::function<void(const Ended&, const std::function<void()>& showReread)>;

    RestartCountdowns(ui::TemplateWindow& page, const DeviceSelector& selector, Link& link,
                      uint8_t kind, const Ids& ids, ReadSetup read, OnEnded onEnded);

    // A countdown for the entry selected (none without one).
    void Start(bool factoryReset);
    // The Reboot and Factory Reset buttons as the selected entry's countdowns have them.
    void ShowButtons();
    // Whether a countdown runs for the entry selected.
    bool HoldSelected() const { return Selected(false) != nullptr || Selected(true) != nullptr; }
    // Stops every countdown without waiting; for the window going only.
    void StopAll();

private:
    struct Countdown {
        int id = 0;
        StopSignal token;
        bool factoryReset = false;
        int generation = 0;  // the entry it works for: its index in that copy
        int index = -1;
        std::string text;  // what its button shows while its entry is selected
        // Set once the command has had its answer (or its failure).
        std::shared_ptr<std::atomic<bool>> commandDone;
    };
    struct Job {
        Ipv4 ip{};  // the worker's own copy of its device's address
        StopSignal token;
        ui::Poster poster;
        int id = 0;
        bool factoryReset = false;
        std::shared_ptr<std::atomic<bool>> commandDone;
    };

    void Run(const ui::WorkerContext& context, const Job& job);
    void ShowText(int id, const std::string& text);
    void End(int id, const std::function<void()>& showReread);
    void DisableFor(bool factoryReset);
    const Countdown* Selected(bool factoryReset) const;

    ui::TemplateWindow& page_;
    const DeviceSelector& selector_;
    Link& link_;
    const uint8_t kind_;
    const Ids ids_;
    const ReadSetup read_;
    const OnEnded onEnded_;
    std::vector<Countdown> countdowns_;
    int nextId_ = 0;
};

}  // namespace kora
