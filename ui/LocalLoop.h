#pragma once

#include <functional>

#include "common/StopSignal.h"

namespace kora::ui {

// A top-level window that wants to hear of a close request at once, before a running
// sequence has wound down (the main window wakes the link's waits with it).
class CloseRequestListener {
public:
    virtual void OnCloseRequested() = 0;

protected:
    ~CloseRequestListener() = default;
};

enum class SequenceEnd { Completed, CloseRequested };

// Runs a device sequence that belongs to the UI thread (a settings read, an Update) on a
// worker thread while the UI thread waits in a local event loop: windows paint, the cursor
// shows busy, posted closures are delivered, and every input is refused except a close
// request. A close request fires the sequence's stop signal (the sequence stops between two
// exchanges, or sooner where it passes the signal on) and, once the sequence has returned,
// closes the window that was asked to close. Returns when the sequence has returned.
SequenceEnd RunSequence(const std::function<void(const StopSignal&)>& sequence);

}  // namespace kora::ui
