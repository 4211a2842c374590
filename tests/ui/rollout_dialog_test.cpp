// The Firmware Upgrade dialog's topology options against simulated devices on loopback, on a
// fast clock: their defaults from the selection, the waves shown before anything is sent, a
// rollout that keeps to one device of a group at a time, input that is refused, and one run
// of both kinds in the order chosen.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_wait.h"
#include "fleet/WholeFile.h"
#include "fleet/gui/RolloutDialog.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui/Prompts.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

class ScriptedPrompter : public ui::Prompter {
public:
    void ShowMessage(QWidget*, const QString&, const QString& text, ui::MessageIcon) override {
        messages.push_back(text);
    }
    QString OpenFile(QWidget*, const QString&) override { return {}; }
    bool Confirm(QWidget*, const QString&, const QString& text) override {
        questions.push_back(text);
        return answer;
    }

    std::vector<QString> messages;
    std::vector<QString> questions;
    bool answer = true;
};

constexpr uint16_t kRoomA = 10;
constexpr uint16_t kRoomB = 20;

// One transmitter and six receivers: the first three receivers in room A, the others in
// room B. A firmware file that names its version.
class RolloutDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoopbackOptions options;
        options.txCount = 1;
        options.rxCount = 6;
        bed = std::make_unique<LoopbackBed>(options);
        ASSERT_TRUE(bed->Ready()) << bed->Error();
        for (size_t i = 0; i < 6; ++i) {
            ASSERT_TRUE(bed->simulator().WithDevice(
                bed->Rx(i), [&](sim::DeviceState& d) { d.groupId = GroupOfRx(i); }));
        }
        ASSERT_TRUE(dir.isValid());
        path = WriteImage("rx.bin", "FW 4.1.0", 2 * 8192);
        ASSERT_FALSE(path.empty());
    }

    // A firmware file in the test's directory whose image names `version`; empty when it
    // could not be written.
    std::string WriteImage(const char* name, const std::string& version, size_t size) const {
        const std::string file = dir.filePath(QString::fromUtf8(name)).toStdString();
        std::vector<uint8_t> image(size);
        const std::string head = "KORA-VERSION=" + version + "\n";
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = i < head.size() ? static_cast<uint8_t>(head[i]) : static_cast<uint8_t>(i);
        }
        return fleet::WriteWholeFile(file, std::string(image.begin(), image.end()), nullptr)
                   ? file
                   : std::string();
    }

    // Picks a firmware type as the operator does.
    static void ChooseType(RolloutDialog& dialog, int index) {
        dialog.ComboSetCurSel(res::IDC_RO_TYPE, index);
        emit dialog.ItemAs<QComboBox>(res::IDC_RO_TYPE)->activated(index);
    }

    static uint16_t GroupOfRx(size_t i) { return i < 3 ? kRoomA : kRoomB; }

    static fleet::InventoryDevice Device(SetupKind kind, Ipv4 address,
                                         std::optional<uint16_t> group) {
        fleet::InventoryDevice device;
        device.kind = kind;
        device.address = address;
        if (group) {
            device.settings["groupId"] = int64_t{*group};
        }
        return device;
    }

    std::vector<fleet::InventoryDevice> Receivers() const {
        std::vector<fleet::InventoryDevice> devices;
        for (size_t i = 0; i < 6; ++i) {
            devices.push_back(Device(SetupKind::kRx, bed->Rx(i), GroupOfRx(i)));
        }
        return devices;
    }

    // The TCP requests the devices took.
    size_t TcpRequests() const {
        size_t count = 0;
        for (const auto& entry : bed->simulator().Log()) {
            count += entry.proto == "tcp" ? 1 : 0;
        }
        return count;
    }

    // Per device: its first piece to its last request, as positions in the log.
    struct Span {
        size_t first = 0;
        size_t last = 0;
        bool Overlaps(const Span& other) const { return first < other.last && other.first < last; }
    };
    std::vector<Span> UploadSpans(const std::vector<Ipv4>& devices) const {
        const auto log = bed->simulator().Log();
        std::vector<Span> spans(devices.size());
        for (size_t d = 0; d < devices.size(); ++d) {
            bool started = false;
            for (size_t i = 0; i < log.size(); ++i) {
                if (log[i].proto != "tcp" || log[i].device != devices[d]) {
                    continue;
                }
                if (!started && log[i].code == 37) {
                    started = true;
                    spans[d].first = i;
                }
                if (started) {
                    spans[d].last = i;
                }
            }
            EXPECT_TRUE(started) << FormatIpv4(devices[d]) << " got no piece";
        }
        return spans;
    }

    std::unique_ptr<LoopbackBed> bed;
    QTemporaryDir dir;
    std::string path;
    ScriptedPrompter prompter;
    ui::ScopedPrompter usePrompter{prompter};
};

// Several devices of one group default to one of a group at a time; the order is offered
// only when both kinds are selected.
TEST_F(RolloutDialogTest, DefaultsFollowTheSelection) {
    const Ipv4 tx = bed->Tx(0);
    const struct {
        const char* name;
        std::vector<fleet::InventoryDevice> selection;
        const char* maxPerGroup;
        bool orderEnabled;
    } cases[] = {
        {"two rooms and a transmitter",
         {Device(SetupKind::kRx, bed->Rx(0), kRoomA), Device(SetupKind::kRx, bed->Rx(1), kRoomA),
          Device(SetupKind::kTx, tx, kRoomB)},
         "1",
         true},
        {"one receiver per room",
         {Device(SetupKind::kRx, bed->Rx(0), kRoomA), Device(SetupKind::kRx, bed->Rx(3), kRoomB)},
         "",
         false},
        {"groups not read",
         {Device(SetupKind::kRx, bed->Rx(0), std::nullopt),
          Device(SetupKind::kRx, bed->Rx(1), std::nullopt)},
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RolloutDialog dialog(bed->link(), bed->clock(), c.selection, {});
        dialog.Create();
        EXPECT_EQ(dialog.ItemText(res::IDC_RO_MAX_PER_GROUP).toStdString(), c.maxPerGroup);
        EXPECT_EQ(dialog.ItemText(res::IDC_RO_CANARY_PER_GROUP).toStdString(), "0");
        EXPECT_TRUE(dialog.ItemText(res::IDC_RO_WINDOW).isEmpty());
        EXPECT_EQ(dialog.ItemAs<QWidget>(res::IDC_RO_ORDER)->isEnabled(), c.orderEnabled);
    }
}

// Two rooms of three receivers: the waves shown name the rooms, and the rollout never has two
// devices of one room upgrading at once while the rooms go side by side; every receiver ends
// on the new version.
TEST_F(RolloutDialogTest, TwoRoomsGoOneReceiverOfARoomAtATime) {
    RolloutDialog dialog(bed->link(), bed->clock(), Receivers(), {});
    dialog.Create();
    ASSERT_EQ(dialog.Rows().rowCount(), 6);
    EXPECT_EQ(dialog.ItemText(res::IDC_RO_MAX_PER_GROUP), QStringLiteral("1"));
    dialog.SetItemTextUtf8(res::IDC_RO_FILE, path);
    dialog.ItemAs<QAbstractButton>(res::IDC_RO_START)->click();
    ASSERT_EQ(prompter.questions.size(), 1u);
    ASSERT_TRUE(prompter.messages.empty()) << prompter.messages.front().toStdString();
    const QString waves = prompter.questions.front();
    SCOPED_TRACE(waves.toStdString());
    EXPECT_TRUE(waves.contains(QStringLiteral("at most 1 of a group at once")));
    // Three waves of one receiver of each room; the later ones wait for their room.
    for (const char* wave : {"Wave 1:", "Wave 2:", "Wave 3:"}) {
        EXPECT_TRUE(waves.contains(QString::fromUtf8(wave))) << wave;
    }
    EXPECT_FALSE(waves.contains(QStringLiteral("Wave 4:")));
    EXPECT_EQ(waves.count(QStringLiteral(", group 10")), 3);
    EXPECT_EQ(waves.count(QStringLiteral(", group 20")), 3);
    EXPECT_TRUE(waves.contains(QStringLiteral("waits for its group (group 10")));
    EXPECT_TRUE(waves.contains(QStringLiteral("waits for its group (group 20")));
    const QString wave1 = waves.section(QStringLiteral("Wave 2:"), 0, 0);
    EXPECT_TRUE(wave1.contains(QString::fromStdString(FormatIpv4(bed->Rx(0)))));
    EXPECT_TRUE(wave1.contains(QString::fromStdString(FormatIpv4(bed->Rx(3)))));
    EXPECT_FALSE(wave1.contains(QString::fromStdString(FormatIpv4(bed->Rx(1)))));

    EXPECT_TRUE(dialog.Running());
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Running(); }, std::chrono::seconds(120)));
    std::vector<Ipv4> devices;
    for (size_t i = 0; i < 6; ++i) {
        devices.push_back(bed->Rx(i));
        const auto& result = dialog.Rows().Result(i);
        ASSERT_TRUE(result.has_value()) << i;
        EXPECT_EQ(result->result, fleet::DeviceResult::kDone) << i << ": " << result->reason;
        EXPECT_EQ(bed->simulator().Device(bed->Rx(i))->firmwareVersion, "FW 4.1.0") << i;
    }
    const auto spans = UploadSpans(devices);
    bool roomsSideBySide = false;
    for (size_t a = 0; a < 6; ++a) {
        for (size_t b = a + 1; b < 6; ++b) {
            if (GroupOfRx(a) == GroupOfRx(b)) {
                EXPECT_FALSE(spans[a].Overlaps(spans[b])) << a << " and " << b;
            } else {
                roomsSideBySide |= spans[a].Overlaps(spans[b]);
            }
        }
    }
    EXPECT_TRUE(roomsSideBySide);
    EXPECT_EQ(dialog.Upgraded().size(), 6u);
}

// Input that is not an option is refused with a message before anything is sent, and so is a
// rollout whose waves the operator declines.
TEST_F(RolloutDialogTest, BadInputOrADeclinedPlanSendsNothing) {
    const struct {
        const char* name;
        int id;
        const char* text;
        bool answer;
        const char* refusal;  // a part of the message; null: none, the waves are asked about
    } cases[] = {
        {"hour past 23", res::IDC_RO_WINDOW, "25:00-03:00", true, "25:00-03:00"},
        {"empty window", res::IDC_RO_WINDOW, "10:00-10:00", true, "HH:MM-HH:MM"},
        {"not a window", res::IDC_RO_WINDOW, "evenings", true, "HH:MM-HH:MM"},
        {"max per group not a number", res::IDC_RO_MAX_PER_GROUP, "-1", true, "Max per group"},
        {"canary per group not a number", res::IDC_RO_CANARY_PER_GROUP, "two", true,
         "Canary per group"},
        {"the waves declined", res::IDC_RO_WINDOW, "22:00-02:00", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.messages.clear();
        prompter.questions.clear();
        prompter.answer = c.answer;
        RolloutDialog dialog(bed->link(), bed->clock(), Receivers(), {});
        dialog.Create();
        dialog.SetItemTextUtf8(res::IDC_RO_FILE, path);
        dialog.SetItemTextUtf8(c.id, c.text);
        dialog.ItemAs<QAbstractButton>(res::IDC_RO_START)->click();
        EXPECT_FALSE(dialog.Running());
        if (c.refusal != nullptr) {
            ASSERT_EQ(prompter.messages.size(), 1u);
            EXPECT_TRUE(prompter.messages.front().contains(QString::fromUtf8(c.refusal)))
                << prompter.messages.front().toStdString();
            EXPECT_TRUE(prompter.questions.empty());
        } else {
            EXPECT_TRUE(prompter.messages.empty());
            ASSERT_EQ(prompter.questions.size(), 1u);
            EXPECT_TRUE(prompter.questions.front().contains(QStringLiteral("22:00-02:00")));
        }
        Pump(std::chrono::milliseconds(100));
        EXPECT_EQ(TcpRequests(), 0u);
        for (size_t row = 0; row < 6; ++row) {
            EXPECT_FALSE(dialog.Rows().Result(row).has_value());
        }
    }
}

// Both kinds selected: the transmitter of room A and the room's receivers, in that order.
class RolloutBothKindsTest : public RolloutDialogTest {
protected:
    void SetUp() override {
        RolloutDialogTest::SetUp();
        ASSERT_TRUE(bed->simulator().WithDevice(bed->Tx(0),
                                                [](sim::DeviceState& d) { d.groupId = kRoomA; }));
        selection.push_back(Device(SetupKind::kTx, bed->Tx(0), kRoomA));
        for (size_t i = 0; i < 3; ++i) {
            selection.push_back(Device(SetupKind::kRx, bed->Rx(i), kRoomA));
        }
        txPath = WriteImage("tx.bin", "TX 5.0.0", 3 * 8192);
        ASSERT_FALSE(txPath.empty());
    }

    static constexpr int kTxType = 1;  // "Tx firmware"
    std::vector<fleet::InventoryDevice> selection;
    std::string txPath;
};

// The receivers' file is offered for a transmitter type only; given, the table lists every
// device selected, and the new row lies inside the dialog with its label's text whole.
TEST_F(RolloutBothKindsTest, ReceiversFileMakesOneRunOfBothKinds) {
    RolloutDialog dialog(bed->link(), bed->clock(), selection, {});
    dialog.Create();
    const struct {
        const char* name;
        int type;
        const char* rxFile;
        bool offered;
        int rows;
    } cases[] = {
        {"receiver type", 0, "", false, 3},
        {"receiver type, a receivers' file typed", 0, "rx.bin", false, 3},
        {"transmitter type, no receivers' file", kTxType, "", true, 1},
        {"transmitter type, blank receivers' file", kTxType, "  ", true, 1},
        {"transmitter type and a receivers' file", kTxType, "rx.bin", true, 4},
        {"encoder type and a receivers' file", 2, "rx.bin", true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChooseType(dialog, c.type);
        dialog.SetItemTextUtf8(res::IDC_RO_RX_FILE, c.rxFile);
        for (int id : {res::IDC_RO_RX_FILE_LABEL, res::IDC_RO_RX_FILE, res::IDC_RO_RX_BROWSE}) {
            EXPECT_EQ(dialog.IsItemEnabled(id), c.offered) << id;
        }
        EXPECT_EQ(dialog.Rows().rowCount(), c.rows);
    }

    const QRect inside = dialog.rect();
    for (int id : {res::IDC_RO_RX_FILE_LABEL, res::IDC_RO_RX_FILE, res::IDC_RO_RX_BROWSE,
                   res::IDC_RO_TABLE, res::IDC_RO_STATUS, res::IDOK}) {
        EXPECT_TRUE(inside.contains(dialog.Item(id)->geometry())) << id;
    }
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
            << label->text().toStdString();
    }

    // A selection of one kind has no receivers' file to give.
    RolloutDialog receivers(bed->link(), bed->clock(), Receivers(), {});
    receivers.Create();
    EXPECT_FALSE(receivers.IsItemEnabled(res::IDC_RO_RX_FILE));
}

// Receivers first: every device ends on its new firmware, and the transmitter's first piece
// comes after the last request to any receiver, as the waves shown said.
TEST_F(RolloutBothKindsTest, ReceiversFirstUpgradesTheRoomBeforeItsTransmitter) {
    RolloutDialog dialog(bed->link(), bed->clock(), selection, {});
    dialog.Create();
    ChooseType(dialog, kTxType);
    dialog.SetItemTextUtf8(res::IDC_RO_FILE, txPath);
    dialog.SetItemTextUtf8(res::IDC_RO_RX_FILE, path);
    ASSERT_TRUE(dialog.IsItemEnabled(res::IDC_RO_ORDER));
    dialog.ComboSetCurSel(res::IDC_RO_ORDER, 1);  // "Receivers first"
    dialog.ItemAs<QAbstractButton>(res::IDC_RO_START)->click();
    ASSERT_TRUE(prompter.messages.empty()) << prompter.messages.front().toStdString();
    ASSERT_EQ(prompter.questions.size(), 1u);
    const QString waves = prompter.questions.front();
    SCOPED_TRACE(waves.toStdString());
    EXPECT_TRUE(waves.contains(QStringLiteral("receivers first")));
    EXPECT_TRUE(waves.contains(QString::fromStdString(txPath)));
    EXPECT_TRUE(waves.contains(QString::fromStdString(path)));
    // One receiver of the room at a time, then the transmitter alone in the last wave.
    const QString last = waves.section(QStringLiteral("Wave 4:"), 1);
    EXPECT_FALSE(last.isEmpty());
    EXPECT_TRUE(last.contains(QString::fromStdString(FormatIpv4(bed->Tx(0))) +
                              QStringLiteral(", transmitter")));
    EXPECT_EQ(last.count(QStringLiteral(", receiver")), 0);

    ASSERT_TRUE(WaitUntil([&] { return !dialog.Running(); }, std::chrono::seconds(120)));
    ASSERT_EQ(dialog.Rows().rowCount(), 4);
    for (size_t row = 0; row < 4; ++row) {
        const auto& result = dialog.Rows().Result(row);
        ASSERT_TRUE(result.has_value()) << row;
        EXPECT_EQ(result->result, fleet::DeviceResult::kDone) << row << ": " << result->reason;
    }
    EXPECT_EQ(bed->simulator().Device(bed->Tx(0))->txFirmwareVersion, "TX 5.0.0");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bed->simulator().Device(bed->Rx(i))->firmwareVersion, "FW 4.1.0") << i;
    }
    EXPECT_EQ(dialog.Upgraded().size(), 4u);

    const auto log = bed->simulator().Log();
    size_t lastToReceivers = 0;
    std::optional<size_t> firstPieceToTx;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].device == bed->Tx(0)) {
            if (!firstPieceToTx && log[i].proto == "tcp" && log[i].code == 37) {
                firstPieceToTx = i;
            }
        } else {
            lastToReceivers = std::max(lastToReceivers, i);
        }
    }
    ASSERT_TRUE(firstPieceToTx.has_value());
    EXPECT_GT(*firstPieceToTx, lastToReceivers);
}

// A receivers' file that cannot be read is refused like the other, before anything is sent.
TEST_F(RolloutBothKindsTest, UnreadableReceiversFileSendsNothing) {
    RolloutDialog dialog(bed->link(), bed->clock(), selection, {});
    dialog.Create();
    ChooseType(dialog, kTxType);
    dialog.SetItemTextUtf8(res::IDC_RO_FILE, txPath);
    const std::string missing = dir.filePath(QStringLiteral("none.bin")).toStdString();
    dialog.SetItemTextUtf8(res::IDC_RO_RX_FILE, missing);
    dialog.ItemAs<QAbstractButton>(res::IDC_RO_START)->click();
    EXPECT_FALSE(dialog.Running());
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_TRUE(prompter.messages.front().contains(QStringLiteral("none.bin")))
        << prompter.messages.front().toStdString();
    EXPECT_TRUE(prompter.questions.empty());
    Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(TcpRequests(), 0u);
}

}  // namespace
}  // namespace kora::test
