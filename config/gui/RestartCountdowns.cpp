/*
 * Runs reboots and factory resets, each on a worker of its own with a countdown shown on its
 * button. Start adds a record and launches Run, which sends the command, then posts texts and
 * finally the end back to the page. Those posted calls find their record by id, so they do nothing
 * once it is gone. Several countdowns can run at once, and the buttons show the ones that belong
 * to the selected entry. A factory reset also waits for the link and reads the settings again
 * before it ends.
 */
#include "config/gui/RestartCountdowns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "config/SetupRead.h"
#include "config/gui/SetupWorker.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

// Eleven steps of this length, for 10 down to 0, make up the 11 seconds of kRestartGrace.
constexpr auto kCountdownStep = 1000ms;

// The buttons' own texts, shown while no countdown of theirs runs.
const char* ButtonText(bool factoryReset) {
    return factoryReset ? "Factory Reset" : "Reboot";
}

// The longest text, "Factory Reset(10)", takes 17 characters and a terminator, well within the
// buffer.
std::string CountdownText(bool factoryReset, int n) {
    char text[32];
    std::snprintf(text, sizeof text, factoryReset ? "Factory Reset(%d)" : "Reboot(%d)", n);
    return text;
}

}  // namespace

RestartCountdowns::RestartCountdowns(ui::TemplateWindow& page, const DeviceSelector& selector,
                                     Link& link, uint8_t kind, const Ids& ids, ReadSetup read,
                                     OnEnded onEnded)
    : page_(page),
      selector_(selector),
      link_(link),
      kind_(kind),
      ids_(ids),
      read_(std::move(read)),
      onEnded_(std::move(onEnded)) {}

void RestartCountdowns::Start(bool factoryReset) {
    const DeviceInfo* entry = selector_.ChosenEntry();
    if (entry == nullptr) {
        return;
    }
    Countdown countdown;
    countdown.id = ++nextId_;
    countdown.factoryReset = factoryReset;
    // The index means something only within this copy of the list, so the generation is kept with
    // it.
    countdown.generation = selector_.Generation();
    countdown.index = selector_.Chosen();
    countdown.text = ButtonText(factoryReset);
    // Shared with the job: the worker sets it, and End reads it when the record is removed.
    countdown.commandDone = std::make_shared<std::atomic<bool>>(false);
    countdowns_.push_back(countdown);
    DisableFor(factoryReset);

    Job job;
    // The address is copied into the job, so the worker does not depend on the list entry, which a
    // later Take replaces.
    job.ip = entry->deviceIp;
    job.token = countdown.token;
    job.poster = page_.poster();
    job.id = countdown.id;
    job.factoryReset = factoryReset;
    job.commandDone = countdown.commandDone;
    page_.Workers().Start([this, job](const ui::WorkerContext& context) { Run(context, job); });
}

void RestartCountdowns::StopAll() {
    for (Countdown& c : countdowns_) {
        c.token.Stop();
    }
}

void RestartCountdowns::DisableFor(bool factoryReset) {
    // A factory reset blocks all four buttons. A reboot blocks only Update and Reboot unless the
    // page's ids ask for more.
    const bool all = factoryReset || ids_.rebootDisablesAll;
    for (int id : {ids_.update, ids_.reboot, ids_.upgrade, ids_.factoryReset}) {
        if (all || id == ids_.update || id == ids_.reboot) {
            page_.EnableItem(id, false);
        }
    }
}

// A countdown started for item 2 of generation 3 does not match item 2 of generation 4, which may
// be another device. It runs on, but the buttons no longer show it.
const RestartCountdowns::Countdown* RestartCountdowns::Selected(bool factoryReset) const {
    const int sel = selector_.Chosen();
    if (sel < 0) {
        return nullptr;
    }
    for (const Countdown& c : countdowns_) {
        if (c.factoryReset == factoryReset && c.generation == selector_.Generation() &&
            c.index == sel) {
            return &c;
        }
    }
    return nullptr;
}

// This sets texts and disables buttons but enables none, so buttons that should be usable again
// must be enabled elsewhere.
void RestartCountdowns::ShowButtons() {
    for (bool factoryReset : {false, true}) {
        const Countdown* running = Selected(factoryReset);
        page_.SetItemTextUtf8(factoryReset ? ids_.factoryReset : ids_.reboot,
                              running != nullptr ? running->text : ButtonText(factoryReset));
        if (running != nullptr) {
            DisableFor(factoryReset);
        }
    }
}

void RestartCountdowns::ShowText(int id, const std::string& text) {
    const auto it = std::find_if(countdowns_.begin(), countdowns_.end(),
                                 [id](const Countdown& c) { return c.id == id; });
    if (it == countdowns_.end()) {
        return;
    }
    // The text is stored even when another entry is selected, so ShowButtons can show the current
    // number when the user comes back to this one.
    it->text = text;
    if (Selected(it->factoryReset) == &*it) {
        page_.SetItemTextUtf8(it->factoryReset ? ids_.factoryReset : ids_.reboot, text);
    }
}

void RestartCountdowns::End(int id, const std::function<void()>& showReread) {
    const auto it = std::find_if(countdowns_.begin(), countdowns_.end(),
                                 [id](const Countdown& c) { return c.id == id; });
    if (it == countdowns_.end()) {
        return;
    }
    // Copied out before the erase, which invalidates `it`. The record is gone before the callback
    // runs, so a ShowButtons called from there no longer finds this countdown.
    const Ended ended{it->factoryReset, it->generation, it->index, it->commandDone->load()};
    countdowns_.erase(it);
    onEnded_(ended, showReread);
}

void RestartCountdowns::Run(const ui::WorkerContext& context, const Job& job) {
    // The worker can be ended by its countdown's token, by the worker context or by the link. The
    // handle gets the combined signal too, since it otherwise keeps asking a silent device.
    SetupWorkerStop stop{job.token, context.stop, link_.Stopping()};
    // A worker keeps asking: a restarting or unplugged device comes back.
    DeviceHandle worker(link_, job.ip, SetupKindOf(kind_), stop.any,
                        DeviceHandle::Silence::kKeepAsking);
    const ui::Poster& poster = job.poster;
    const int id = job.id;

    const int result =
        job.factoryReset ? worker.commands().FactoryReset() : worker.commands().Reboot();
    if (stop.Stopped()) {
        return;  // the window is going
    }
    // Set when the command has returned, whatever its result: it means finished, not succeeded. A
    // failed command is only logged, and the countdown runs all the same.
    job.commandDone->store(true);
    if (result != 0) {
        link_.Diagnostic(job.factoryReset ? "factory reset is failed\n" : "reboot is failed\n");
    }
    // Each number is followed by a sleep, 0 included, so the next step comes a full second after
    // "(0)" appears.
    for (int n = kRestartCountdownFrom; n >= 0; --n) {
        poster.Post(job.token,
                    [this, id, text = CountdownText(job.factoryReset, n)] { ShowText(id, text); });
        if (!stop.Sleep(context.clock, kCountdownStep)) {
            return;
        }
    }
    if (!job.factoryReset) {
        // A reboot ends here with no closure, as nothing was read again.
        poster.Post(job.token, [this, id] { End(id, nullptr); });
        return;
    }
    // The number is dropped while the link wait goes on, but the record stays, so the buttons are
    // still held for this entry.
    poster.Post(job.token, [this, id] { ShowText(id, "Factory Reset"); });
    // The wait for link 1 is bounded; after it the device is read and shown all the same.
    WaitForLinkUp(worker.commands(), context.clock, kLinkWaitBound, &stop.any);
    if (stop.Stopped()) {
        return;
    }
    // Read into a record of its own: the page shows it only if this device is still shown.
    std::function<void()> show = read_(worker.commands(), &stop.any);
    if (stop.Stopped()) {
        return;
    }
    // The closure with the values read is handed over through End, so it reaches onEnded_ together
    // with the generation and index it belongs to.
    poster.Post(job.token, [this, id, show] { End(id, show); });
}

}  // namespace kora
