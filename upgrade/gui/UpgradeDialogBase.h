#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "ui/Dialog.h"
#include "upgrade/UploadState.h"

namespace kora {

class Link;
class StopSignal;

// What the Tx and Rx Upgrade dialogs share: the firmware pickers, the upgrade worker that
// reads the file whole and runs the upload, the progress worker that shows its course every
// 500 ms and its result in an "Upgrade Result" message box, and the guard that keeps one
// upgrade at a time and holds the dialog open until its workers have ended.
//
// Threads: the handlers run on the UI thread; the workers touch no control and post what
// they show. `uploadPosition` / `uploadState` live in Progress(), written by the upload and
// read by the progress worker.
class UpgradeDialogBase : public ui::Dialog {
public:
    ~UpgradeDialogBase() override;

    // The device's address, first octet first; the opener sets it before the modal run.
    Ipv4 targetIp{};
    void SetTargetIp(const Ipv4& ip) { targetIp = ip; }
    const Ipv4& TargetIp() const { return targetIp; }

    // Esc, the close box and a button with id 1 or 2 end the dialog through these. While the
    // upload runs the operator is asked first, also when a result box is on show; a yes
    // cancels the upload between two exchanges and waits for both workers, in a local event
    // loop, before the dialog ends.
    void accept() override { RequestClose(1); }
    void reject() override { RequestClose(2); }

    // For tests and the window: the state the workers work on.
    const UploadProgress& Progress() const { return progress_; }
    int32_t FirmwareSize() const { return firmwareSize_.load(); }
    // True from an upgrade click until both of its workers have ended (UI thread).
    bool UpgradeRunning() const { return running_; }
    // True from an upgrade click until its upload procedure has returned (UI thread); the
    // result box may still be on show after it.
    bool UploadRunning() const;

protected:
    // The upload of one device kind, with the wait flag set: the image, its size, the
    // progress pair and the cancel signal. Returns the upload procedure's result.
    using Upload =
        std::function<int(Link& link, const Ipv4& targetIp, const uint8_t* image, int32_t size,
                          UploadProgress& progress, const StopSignal* cancel)>;

    // `maxDots`: the "Upgrading" dots cycle through 0 .. maxDots.
    UpgradeDialogBase(int templateId, Link& link, int progressId, int statusId, int maxDots,
                      const Clock& clock, QWidget* parent);

    // An upgrade button, enabled while no upgrade runs and `path` (a member of the derived
    // class) is not empty. Call in the constructor.
    void AddUpgradeButton(int id, const QString& path);
    // Runs the file-open prompt with `filter`; on a pick stores the path in `path`, enables
    // `upgradeButton` (unless an upgrade runs) and shows the path in `pathEdit`.
    void PickFirmware(const QString& filter, int pathEdit, int upgradeButton, QString& path);
    // Disables the upgrade buttons and starts the upgrade worker for the file at `path`.
    // Ignored while an upgrade runs.
    void StartUpgrade(const QString& path, Upload upload);

    // Stops and joins both workers and drops what they posted; derived destructors call it
    // first, since the closures read the derived class's paths. The dialog is closed by then,
    // so this joins them plainly.
    void ShutdownUpgrade();

    // Asks whether a running upgrade is to be cancelled so the dialog can close.
    virtual bool ConfirmCancel();
    // Where one progress tick lands on the UI thread: the bar's position, and the status
    // text when the state has one (null keeps the text shown).
    virtual void ShowProgress(int position, const QString* status);

private:
    struct Job;

    void RequestClose(int result);
    // Stops the workers and waits for both while the window paints: the upgrade worker may
    // start the progress worker while the first join waits for it, so a second join collects
    // that one.
    void StopAndWaitForWorkers();
    void EnableUpgradeButtons(bool enable);
    void UpgradeEnded();

    void UpgradeThread(const ui::WorkerContext& context, const std::shared_ptr<Job>& job);
    void UpgradeProgressThread(const ui::WorkerContext& context, const std::shared_ptr<Job>& job);
    void FinishWorker(const ui::WorkerContext& context, Job& job);

    Link& link_;
    const int progressId_;
    const int statusId_;
    const int maxDots_;
    std::vector<std::pair<int, const QString*>> upgradeButtons_;
    bool running_ = false;      // UI thread
    bool closing_ = false;      // UI thread: a close waits for the workers
    std::shared_ptr<Job> job_;  // UI thread: the last upgrade started

    // Written by the upgrade worker before it starts the progress worker.
    std::atomic<int32_t> firmwareSize_{0};
    UploadProgress progress_;
};

}  // namespace kora
