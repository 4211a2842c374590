#include "upgrade/gui/UpgradeDialogBase.h"

#include <QFile>
#include <QMessageBox>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/StopSignal.h"
#include "link/Link.h"
#include "ui/LocalLoop.h"
#include "ui/Prompts.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {

namespace {

using namespace std::chrono_literals;

constexpr Clock::Millis kProgressTick{500};
// How long stopped workers may take to end before the close says so.
constexpr auto kWorkerEndBound = std::chrono::seconds(2);
const char* const kResultCaption = "Upgrade Result";

QString ResultCaption() {
    return QString::fromLatin1(kResultCaption);
}

// What the operator is told when the upload ended without a state that has a message.
QString EndedWithoutMessage(int32_t state) {
    if (state == UploadState::Uploading || state == UploadState::Upgrading) {
        return QStringLiteral("The upgrade ended without a result (state %1).").arg(state);
    }
    return QStringLiteral("The upgrade ended with code %1, which has no message of its own.")
        .arg(state);
}

}  // namespace

// One upgrade as both of its workers see it.
struct UpgradeDialogBase::Job {
    Upload upload;
    std::string path;  // in the file system's encoding
    Ipv4 targetIp{};
    ui::Poster poster;
    std::atomic<int> workers{1};  // the upgrade worker, later the progress worker too
    std::atomic<bool> uploadEnded{false};
    std::atomic<int> uploadResult{0};
    StopSignal resultConfirmed;  // the result box was closed
};

UpgradeDialogBase::UpgradeDialogBase(int templateId, Link& link, int progressId, int statusId,
                                     int maxDots, const Clock& clock, QWidget* parent)
    : ui::Dialog(templateId, clock, parent),
      link_(link),
      progressId_(progressId),
      statusId_(statusId),
      maxDots_(maxDots) {}

UpgradeDialogBase::~UpgradeDialogBase() {
    ShutdownUpgrade();
}

void UpgradeDialogBase::ShutdownUpgrade() {
    Workers().Stop();
    Workers().Join();
    Workers().Join();  // a progress worker the upgrade worker started meanwhile
    Shutdown();
}

bool UpgradeDialogBase::UploadRunning() const {
    return running_ && job_ != nullptr && !job_->uploadEnded.load();
}

void UpgradeDialogBase::AddUpgradeButton(int id, const QString& path) {
    upgradeButtons_.emplace_back(id, &path);
}

void UpgradeDialogBase::PickFirmware(const QString& filter, int pathEdit, int upgradeButton,
                                     QString& path) {
    const QString chosen = ui::Prompts().OpenFile(nullptr, filter);
    if (chosen.isEmpty()) {
        return;  // cancelled: nothing changes
    }
    path = chosen;
    if (!running_) {
        EnableItem(upgradeButton, true);
    }
    SetItemText(pathEdit, path);
}

void UpgradeDialogBase::StartUpgrade(const QString& path, Upload upload) {
    if (running_) {
        return;  // two uploads would share the progress pair and interleave their pieces
    }
    running_ = true;
    EnableUpgradeButtons(false);
    auto job = std::make_shared<Job>();
    job->upload = std::move(upload);
    job->path = QFile::encodeName(path).toStdString();
    job->targetIp = targetIp;
    job->poster = poster();
    job_ = job;
    Workers().Start([this, job](const ui::WorkerContext& c) { UpgradeThread(c, job); });
}

bool UpgradeDialogBase::ConfirmCancel() {
    QMessageBox box(QMessageBox::Warning, Caption(),
                    QStringLiteral("A firmware upgrade is running. Stop it and close?\n\n"
                                   "The device is not told to abandon the upload; a new "
                                   "upgrade starts again from the beginning."),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void UpgradeDialogBase::ShowProgress(int position, const QString* status) {
    SetProgressPos(progressId_, position);
    if (status != nullptr) {
        SetItemText(statusId_, *status);
    }
}

void UpgradeDialogBase::RequestClose(int result) {
    if (closing_) {
        return;  // this close is already under way
    }
    if (running_) {
        // A result box can be on show while the upload still runs (a device reporting an end
        // state it keeps polling past): only a returned upload has nothing left to stop.
        if (UploadRunning() && !ConfirmCancel()) {
            return;
        }
        StopAndWaitForWorkers();
        running_ = false;
    }
    EndDialog(result);
}

void UpgradeDialogBase::StopAndWaitForWorkers() {
    Workers().Stop();
    if (Workers().Running() > 0) {
        closing_ = true;
        const auto start = std::chrono::steady_clock::now();
        // Every wait of the workers watches the stop signal, so they end within moments; the
        // window paints meanwhile and takes no input but a close request.
        ui::RunSequence([this](const StopSignal&) {
            Workers().Join();
            Workers().Join();
        });
        if (std::chrono::steady_clock::now() - start > kWorkerEndBound) {
            link_.Diagnostic("the upgrade workers took longer than 2 s to end\n");
        }
        closing_ = false;
    }
    Workers().StopAndJoin();
}

void UpgradeDialogBase::EnableUpgradeButtons(bool enable) {
    for (const auto& [id, path] : upgradeButtons_) {
        EnableItem(id, enable && !path->isEmpty());
    }
}

void UpgradeDialogBase::UpgradeEnded() {
    running_ = false;
    EnableUpgradeButtons(true);
}

void UpgradeDialogBase::FinishWorker(const ui::WorkerContext& context, Job& job) {
    if (job.workers.fetch_sub(1) == 1) {
        job.poster.Post(context.stop, [this] { UpgradeEnded(); });
    }
}

// TxUpgradeThread / RxUpgradeThread: reads the file, starts the display, runs the upload.
void UpgradeDialogBase::UpgradeThread(const ui::WorkerContext& context,
                                      const std::shared_ptr<Job>& job) {
    std::vector<uint8_t> image;
    std::string problem;
    if (!ReadFirmwareFile(job->path, image, problem)) {
        // Nothing is sent; the box is the only trace of the attempt.
        job->poster.Post(context.stop, [this, text = QString::fromStdString(problem)] {
            ui::Prompts().OpenMessage(ResultCaption(), text, ui::MessageIcon::Error, this, [] {});
        });
        job->uploadEnded.store(true);  // none was started
        FinishWorker(context, *job);
        return;
    }
    const auto size = static_cast<int32_t>(image.size());  // below 2 GiB
    firmwareSize_.store(size);
    // The display must never see the values of an earlier upgrade.
    progress_.Reset();
    if (!context.Stopped()) {
        job->workers.fetch_add(1);
        auto display = [this, job](const ui::WorkerContext& c) { UpgradeProgressThread(c, job); };
        Workers().Start(std::move(display));
        job->uploadResult.store(
            job->upload(link_, job->targetIp, image.data(), size, progress_, &context.stop));
    }
    job->uploadEnded.store(true);
    FinishWorker(context, *job);
}

// TxUpgradeProgressThread / RxUpgradeProgressThread.
void UpgradeDialogBase::UpgradeProgressThread(const ui::WorkerContext& context,
                                              const std::shared_ptr<Job>& job) {
    // Posted with the workers' stop signal: once the dialog is closing nothing of this
    // upgrade shows any more, not even a result box already on its way.
    const auto post = [&context, &job](std::function<void()> fn) {
        job->poster.Post(context.stop, std::move(fn));
    };
    // Qt draws a busy bar for an empty range; a 0-byte image shows an empty bar instead.
    const int high = std::max(firmwareSize_.load(), 1);
    post([this, high] { SetProgressRange(progressId_, 0, high); });
    int dots = 0;
    for (;;) {
        // The end flag first: once it is seen, the state read after it is the final one.
        const bool ended = job->uploadEnded.load();
        const int32_t position = progress_.uploadPosition.load();
        const int32_t state = progress_.uploadState.load();
        QString message;
        ui::MessageIcon icon = ui::MessageIcon::Error;
        if (const auto end = UploadStateMessageFor(state)) {
            message = QString::fromUtf8(end->text.data(), qsizetype(end->text.size()));
            icon = end->isError ? ui::MessageIcon::Error : ui::MessageIcon::Information;
        } else if (ended) {
            if (job->uploadResult.load() == kUploadCancelled) {
                break;  // the link is closing: nobody is left to tell
            }
            message = EndedWithoutMessage(state);
        }
        if (!message.isEmpty()) {
            post([this, job, position, message, icon] {
                SetProgressPos(progressId_, position);
                // The dialog stays usable while the box is open.
                ui::Prompts().OpenMessage(ResultCaption(), message, icon, this, [this, job] {
                    SetProgressPos(progressId_, 0);
                    job->resultConfirmed.Stop();
                });
            });
            // The box holds this worker until the operator confirms it.
            while (!job->resultConfirmed.WaitFor(20ms) && !context.Stopped()) {
            }
            break;
        }
        std::optional<QString> status;
        if (state == UploadState::Uploading) {
            status = QString::fromStdString(UploadingText(position));
        } else if (state == UploadState::Upgrading) {
            status = QString::fromStdString(UpgradingText(dots));
            dots = NextUpgradingDots(dots, maxDots_);
        }
        post([this, position, status] { ShowProgress(position, status ? &*status : nullptr); });
        if (!context.Sleep(kProgressTick)) {
            break;  // the dialog is closing
        }
    }
    post([this] { SetItemText(statusId_, QString()); });
    FinishWorker(context, *job);
}

}  // namespace kora
