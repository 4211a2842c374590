#pragma once

// What the setup pages hand their workers, and what a page keeps of a running countdown.
// Internal to config/gui.

#include <atomic>
#include <memory>
#include <string>

#include "config/gui/SetupPageBase.h"
#include "ui/Posting.h"

namespace kora {

struct SetupPageBase::WorkerJob {
    Ipv4 ip{};  // the worker's own copy of its device's address
    StopSignal token;
    ui::Poster poster;
    int countdownId = 0;
    bool factoryReset = false;
    // Set once the reboot or reset command has had its answer (or its failure).
    std::shared_ptr<std::atomic<bool>> commandDone;
};

struct SetupPageBase::Countdown {
    int id = 0;
    StopSignal token;
    bool factoryReset = false;
    // The entry it works for: its index in the list of this generation.
    int generation = 0;
    int index = -1;
    // What its button shows while its device is the one chosen.
    std::string text;
    std::shared_ptr<std::atomic<bool>> commandDone;
};

}  // namespace kora
