#pragma once

// What the Tx and Rx Upgrade dialog tests share: a prompter that picks files and records the
// result boxes, a dialog that records its progress ticks and answers the close question as
// told, firmware files on disk, and simulated devices on loopback with a fast clock.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProgressBar>
#include <QTemporaryDir>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "event_wait.h"
#include "sim/Simulator.h"
#include "tests/support/loopback_bed.h"
#include "ui/Prompts.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kora::test {

struct ShownMessage {
    QString caption;
    QString text;
    ui::MessageIcon icon = ui::MessageIcon::None;
    bool owned = false;
    int barPosition = -1;  // the progress bar while the box was open
};

// Picks the files it is given (an empty text is a cancel) and records every box.
class FakePrompter : public ui::Prompter {
public:
    void ShowMessage(QWidget* owner, const QString& caption, const QString& text,
                     ui::MessageIcon icon) override {
        messages.push_back({caption, text, icon, owner != nullptr, barProbe ? barProbe() : -1});
    }
    // With `holdBoxes` a box stays open until the test runs its entry of `openBoxes`.
    void OpenMessage(const QString& caption, const QString& text, ui::MessageIcon icon,
                     QWidget* over, std::function<void()> closed) override {
        if (!holdBoxes) {
            ui::Prompter::OpenMessage(caption, text, icon, over, std::move(closed));
            return;
        }
        ShowMessage(nullptr, caption, text, icon);
        openBoxes.push_back(std::move(closed));
    }
    QString OpenFile(QWidget* owner, const QString& filter) override {
        filters.push_back(filter);
        pickerOwned = pickerOwned || owner != nullptr;
        if (picks.empty()) {
            return {};
        }
        QString next = picks.front();
        picks.pop_front();
        return next;
    }

    std::deque<QString> picks;
    std::vector<QString> filters;
    bool pickerOwned = false;
    std::vector<ShownMessage> messages;
    std::function<int()> barProbe;
    bool holdBoxes = false;
    std::vector<std::function<void()>> openBoxes;
};

// One progress tick as it reached the UI thread.
struct Tick {
    int position = 0;
    std::optional<QString> status;
};

// The dialog under test, recording its ticks and every value its bar took, and answering
// the close question with the next of `answers` (no when they run out).
template <class D>
class Recorded : public D {
public:
    Recorded(Link& link, const Clock& clock, int progressId) : D(link, clock) {
        this->Create();
        auto* bar = this->template ItemAs<QProgressBar>(progressId);
        EXPECT_NE(bar, nullptr);
        if (bar != nullptr) {
            QObject::connect(bar, &QProgressBar::valueChanged,
                             [this](int value) { barValues.push_back(value); });
        }
    }
    ~Recorded() override { this->ShutdownUpgrade(); }

    std::vector<Tick> ticks;
    std::vector<int> barValues;
    std::deque<bool> answers;
    int asked = 0;

protected:
    bool ConfirmCancel() override {
        ++asked;
        if (answers.empty()) {
            return false;
        }
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    void ShowProgress(int position, const QString* status) override {
        ticks.push_back({position, status ? std::optional<QString>(*status) : std::nullopt});
        D::ShowProgress(position, status);
    }
};

// Firmware files in a folder of their own.
class FirmwareFiles {
public:
    // A file of `size` bytes of a pattern; its path.
    QString Write(const QString& name, int size) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(Image(size).data()), size);
        return path;
    }
    QString Path(const QString& name) const { return dir_.filePath(name); }

    static std::vector<uint8_t> Image(int size) {
        std::vector<uint8_t> image(static_cast<size_t>(size));
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
        }
        return image;
    }

private:
    QTemporaryDir dir_;
};

// Simulated devices on loopback, 20 times faster than real time: a 500 ms tick takes 25 ms
// and a reply has 450 ms of real time to come before its exchange fails.
inline LoopbackOptions UpgradeBedOptions(Clock::Millis upgradingTime = Clock::Millis(2000)) {
    LoopbackOptions options;
    options.txCount = 1;
    options.rxCount = 1;
    options.sim.upgradingTime = upgradingTime;
    return options;
}

// Command codes the device received over TCP.
inline std::vector<int> TcpCodes(sim::Simulator& simulator, const Ipv4& device) {
    std::vector<int> codes;
    for (const sim::LogEntry& e : simulator.Log()) {
        if (e.proto == "tcp" && e.device == device) {
            codes.push_back(e.code);
        }
    }
    return codes;
}

inline int Count(const std::vector<int>& codes, int code) {
    int n = 0;
    for (int c : codes) {
        n += c == code ? 1 : 0;
    }
    return n;
}

// The number of dots after "Upgrading"; -1 for any other text.
inline int UpgradingDots(const QString& text) {
    if (!text.startsWith(QStringLiteral("Upgrading"))) {
        return -1;
    }
    const QString dots = text.mid(9);
    return dots == QString(dots.size(), QLatin1Char('.')) ? static_cast<int>(dots.size()) : -1;
}

}  // namespace kora::test
