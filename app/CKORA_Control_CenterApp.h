#pragma once

#include <functional>
#include <memory>

#include "common/Clock.h"
#include "discovery/DeviceRegistry.h"
#include "link/Link.h"

namespace kora {

class CMyPropertySheet;

// The program's start-up and shutdown: builds the pages and the main window, starts the
// link, runs the main window modally and, once it is closed, stops and joins every worker
// before the link is closed.
class CKORA_Control_CenterApp {
public:
    // The program's own link (production ports) and registry.
    CKORA_Control_CenterApp();
    // A given link (not started yet), registry and clock (tests).
    CKORA_Control_CenterApp(Link& link, DeviceInfoDb& db, const Clock& clock);
    ~CKORA_Control_CenterApp();
    CKORA_Control_CenterApp(const CKORA_Control_CenterApp&) = delete;
    CKORA_Control_CenterApp& operator=(const CKORA_Control_CenterApp&) = delete;

    // Runs the program; returns false (do not go on) once the main window has closed.
    bool InitInstance();

    // The main window's modal result: 2 when closed, 1 for OK; 0 before the run ended.
    int ModalResult() const { return modalResult_; }
    // Called once the main window's modal run has started (tests drive the window here).
    std::function<void(CMyPropertySheet& sheet)> onRunning;

    Link& link() { return link_; }
    DeviceInfoDb& db() { return db_; }

private:
    std::unique_ptr<Link> ownLink_;
    std::unique_ptr<DeviceInfoDb> ownDb_;
    Link& link_;
    DeviceInfoDb& db_;
    const Clock& clock_;
    int modalResult_ = 0;
};

}  // namespace kora
