#pragma once

#include <QWidget>

#include <functional>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/gui/RolloutTableModel.h"
#include "link/Link.h"
#include "ui/Dialog.h"

class QTableView;

namespace kora {

// Firmware Upgrade of the Devices page's selection (dialog 142): a file, its type (which
// decides the devices it goes to: receivers, or transmitters for their own or their
// encoder's firmware), uploads at once, a canary group, and the site's topology: at most so
// many of a group at once, a canary per group, which kind first, and a daily window. When
// the selection holds both kinds, a receivers' file given with a transmitter type makes one
// run of both, in the order chosen. Start shows the waves as the rollout plans them and
// sends nothing unless the operator confirms them. The rollout runs on workers; each row
// shows its device's progress, then its result and reason. Cancel starts no further device
// and ends the running ones between exchanges; so does closing the dialog.
class RolloutDialog : public ui::Dialog {
public:
    using EventSink = std::function<void(const fleet::Event& event)>;

    RolloutDialog(Link& link, const Clock& clock, std::vector<fleet::InventoryDevice> selected,
                  EventSink events, QWidget* parent = nullptr);
    ~RolloutDialog() override;

    void OnBnClickedBrowse();
    void OnBnClickedBrowseRx();
    void OnBnClickedStart();
    void OnBnClickedCancel();

    bool Running() const { return running_; }
    RolloutTableModel& Rows() { return rows_; }
    QTableView* Table() const;
    // The devices whose upgrade is done, for the page to read them again.
    std::vector<Ipv4> Upgraded() const;

protected:
    bool OnInitDialog() override;

private:
    // The table lists the selected devices the chosen firmware type is for: all of them when
    // the run covers both kinds.
    void ShowDevicesOfType();
    // A transmitter type with the receivers' file given: one run for both kinds.
    bool CoversBothKinds() const;
    // The receivers' file is offered for a transmitter type when both kinds are selected.
    void EnableRxFile();
    void SetRunning(bool running);

    Link& link_;
    EventSink events_;
    std::vector<fleet::InventoryDevice> selected_;
    RolloutTableModel rows_;
    StopSignal cancel_;
    bool running_ = false;
    bool bothKinds_ = false;  // the selection holds receivers and transmitters
};

}  // namespace kora
