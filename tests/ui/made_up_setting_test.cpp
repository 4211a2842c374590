// A setting is its row of the settings table and its control in its page's template: a row
// made up here, added to a copy of the table, is read, shown on a page, written by Update,
// printed by info and list --json, shown as a column of the Devices page, list --csv and the
// page's export, saved in a site file and planned, by the code that does so for every setting.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTemporaryDir>
#include <QWidget>

#include <sstream>
#include <string>
#include <vector>

#include "cli/Fields.h"
#include "config/SettingsTable.h"
#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "config/gui/SettingsBinding.h"
#include "fleet/DeviceJson.h"
#include "fleet/DeviceRow.h"
#include "fleet/SiteFile.h"
#include "fleet/SitePlan.h"
#include "fleet/WholeFile.h"
#include "fleet/gui/DevicesPage.h"
#include "link/FrameCodec.h"
#include "link/Link.h"
#include "resources/DialogTemplate.h"
#include "resources/ResourceIds.h"
#include "tests/unit/setup_fake_device.h"
#include "ui/Prompts.h"
#include "ui/TemplateWindow.h"
#include "ui_test_main.h"

namespace kora {
namespace {

// The made-up setting: a front-panel LED level of transmitters, 0 to 9, read by command 301
// (status byte, then the level) and written by command 303 (the level).
constexpr const char* kKey = "ledLevel";
constexpr int kReadCode = 301;
constexpr int kWriteCode = 303;
constexpr int kControl = 4001;

int ReadLed(Device& device, uint8_t selector, ReadParts& parts) {
    const uint8_t payload[] = {selector};
    CommandSet reply;
    if (device.Exchange(kReadCode, payload, reply) != 0 || reply.payload.size() < 2) {
        return -1;
    }
    parts[0] = int64_t{reply.payload[1]};
    return 0;
}

int WriteLed(Device& device, const SettingValues& wanted) {
    const auto it = wanted.find(kKey);
    const uint8_t payload[] = {static_cast<uint8_t>(IntegerOf(it->second).value_or(0))};
    CommandSet reply;
    return device.Exchange(kWriteCode, payload, reply);
}

Setting LedRow() {
    return {.key = kKey,
            .type = ValueType::kInteger,
            .read = {kReadCode, 0, ReadLed, 0},
            .write = {kWriteCode, kKey, WriteLed, "LED level"},
            .high = 9,
            .accepts = "a number from 0 to 9",
            .txControl = kControl,
            .listing = {100},
            .column = {100, "LED level"},
            .dissectorField = "kora.ledLevel",
            .tx = true};
}

// The program's table with the row added, read last and written last on transmitters.
SettingsTable WithLed() {
    std::vector<Setting> rows = StandardSettings().settings();
    rows.push_back(LedRow());
    SettingsTable::Orders tx = StandardSettings().orders(SetupKind::kTx);
    tx.read.emplace_back(kKey);
    tx.update.emplace_back(kKey);
    return SettingsTable(rows, tx, StandardSettings().orders(SetupKind::kRx));
}

// The scripted transmitter of the setup tests, which also knows the LED's two commands.
class LedChannel : public ExchangeChannel {
public:
    int level = 4;
    std::vector<int> writes;  // the levels command 303 carried

    bool Send(std::span<const uint8_t> frame) override {
        FrameParser parser;
        parser.Init(kDefaultStaleLimit);
        CommandSet request;
        int used = 0;
        if (parser.Parse(frame.data(), static_cast<int>(frame.size()), 0, request, used) != 1 ||
            (request.code != kReadCode && request.code != kWriteCode)) {
            return standard.Send(frame);
        }
        CommandSet reply;
        reply.code = request.code + 1;
        reply.payload = {0};
        if (request.code == kReadCode) {
            reply.payload.push_back(static_cast<uint8_t>(level));
        } else if (!request.payload.empty()) {
            level = request.payload[0];
            writes.push_back(level);
        }
        replies_.Push(reply);
        return true;
    }

    int Poll(std::span<uint8_t> buffer) override {
        return replies_.Empty() ? standard.Poll(buffer) : replies_.Poll(buffer);
    }

    testing::FakeDeviceChannel standard{SetupKind::kTx};

private:
    testing::ReplyQueue replies_;
};

// A page of one control, the made-up setting's.
const res::ControlTemplate kControls[] = {
    {kControl, res::ControlKind::Edit, "", res::kNumber, 10, 10, 40, 12},
};
const res::DialogTemplate kTemplate = {9001, "LED", 120, 40, "MS Shell Dlg", 8, kControls};

class LedPage : public QWidget, public ui::TemplateWindow {
public:
    LedPage() : ui::TemplateWindow(this, kTemplate, RealClock()) {}
};

class MadeUpSetting : public ::testing::Test {
protected:
    const SettingsTable table = WithLed();
    ScopedSettingsTable use{table};
    LedChannel channel;
    Device device{channel, RealClock(), Ipv4{10, 0, 0, 5}, SetupKind::kTx};
};

TEST_F(MadeUpSetting, IsReadShownAndWrittenByUpdate) {
    SettingValues read;
    ASSERT_EQ(ReadTxSetup(device, read), 0);
    EXPECT_EQ(read.at(kKey), SettingValue(int64_t{4}));
    EXPECT_EQ(read.size(), 17u);  // the transmitter's own settings are read as before

    LedPage page;
    SettingsBinding binding(page, SetupKind::kTx, {}, {});
    page.CreateControls();
    binding.Show(read);
    EXPECT_EQ(page.ItemTextUtf8(kControl), "4");

    page.SetItemTextUtf8(kControl, "7");
    const SettingValues wanted = binding.Wanted(read);
    EXPECT_EQ(wanted, (SettingValues{{kKey, int64_t{7}}}));
    const UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, wanted);
    const int row = static_cast<int>(UpdateRows(SetupKind::kTx).size());
    EXPECT_EQ(outcome.writtenRows, std::vector<int>{row});
    EXPECT_STREQ(UpdateRowName(SetupKind::kTx, row), kKey);
    EXPECT_EQ(channel.writes, std::vector<int>{7});
    EXPECT_FALSE(channel.standard.calls.empty());
    for (const std::string& call : channel.standard.calls) {
        EXPECT_EQ(call.find('='), std::string::npos) << call;  // no other setting written
    }
}

TEST_F(MadeUpSetting, IsPrintedByInfoAndList) {
    SettingValues read;
    ASSERT_EQ(ReadTxSetup(device, read), 0);
    const std::vector<ctl::Field> fields = ctl::SettingFields(SetupKind::kTx, read);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.back().key, kKey);
    EXPECT_EQ(fields.back().value, 4);
    EXPECT_EQ(ctl::FieldsObject(fields)[kKey], 4);
    const std::string table = ctl::FieldTable(fields);
    const size_t line = table.find("\nledLevel ");
    ASSERT_NE(line, std::string::npos) << table;
    EXPECT_EQ(table.substr(table.find_first_not_of(' ', line + 9)), "4\n") << table;

    fleet::InventoryDevice found;
    found.kind = SetupKind::kTx;
    found.address = Ipv4{10, 0, 0, 5};
    found.settings = read;
    const auto listed = fleet::DeviceRowJson(found, {found});
    ASSERT_TRUE(listed.contains(kKey));
    EXPECT_EQ(listed[kKey], 4);
    // Listed after the settings listed before it, before the status.
    const std::string text = listed.dump();
    EXPECT_LT(text.find("\"encoderFirmwareVersion\""), text.find("\"ledLevel\""));
    EXPECT_LT(text.find("\"ledLevel\""), text.find("\"lanStatus\""));
}

// The fields of each CSV line; the texts here need no quoting.
std::vector<std::vector<std::string>> CsvFields(const std::string& csv) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.back(), '\r');
        line.pop_back();
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == ',') {
                fields.emplace_back();
            } else {
                fields.back().push_back(c);
            }
        }
        lines.push_back(fields);
    }
    return lines;
}

// The CSV's header and the made-up setting's cell of its one device.
void ExpectLedColumn(const std::string& csv) {
    const auto lines = CsvFields(csv);
    ASSERT_EQ(lines.size(), 2u) << csv;
    EXPECT_EQ(lines[0],
              (std::vector<std::string>{"Kind", "Name", "Address", "MAC", "DHCP", "Group ID",
                                        "Firmware", "LED level", "Follows", "Link", "Video lock",
                                        "HDCP", "Last seen", "Problem"}));
    ASSERT_EQ(lines[1].size(), lines[0].size()) << csv;
    EXPECT_EQ(lines[1][7], "4") << csv;
    EXPECT_EQ(lines[1][2], "10.0.0.5") << csv;  // the columns after it keep their cells
    EXPECT_EQ(lines[1][12], "offline since -") << csv;
}

class SavePath : public ui::Prompter {
public:
    void ShowMessage(QWidget*, const QString&, const QString& text, ui::MessageIcon) override {
        ADD_FAILURE() << text.toStdString();
    }
    QString OpenFile(QWidget*, const QString&) override { return {}; }
    QString SaveFile(QWidget*, const QString&) override { return path; }
    QString path;
};

TEST_F(MadeUpSetting, IsAColumnOfTheDevicesPageListCsvAndTheExport) {
    fleet::InventoryDevice found;
    found.kind = SetupKind::kTx;
    found.address = Ipv4{10, 0, 0, 5};
    ASSERT_EQ(ReadTxSetup(device, found.settings), 0);

    // list --csv
    ExpectLedColumn(fleet::DevicesCsv({&found}, {found}));

    // The page's table and its export.
    Link link(LinkEndpoints{}, NullSink());
    DevicesPage page(link, RealClock());
    page.CreateControls();
    page.OnInitDialog();
    page.Model().Reset({found});
    const int column = static_cast<int>(fleet::DeviceColumn(kKey));
    ASSERT_EQ(column, 7);
    EXPECT_EQ(page.Model().columnCount(), 13);
    EXPECT_EQ(page.Model().headerData(column, Qt::Horizontal).toString(), "LED level");
    EXPECT_EQ(page.Model().index(0, column).data().toString(), "4");
    EXPECT_EQ(page.Model().index(0, column + 1).data().toString(), "");  // Follows

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SavePath prompter;
    ui::ScopedPrompter usePrompter{prompter};
    prompter.path = dir.filePath(QStringLiteral("devices.csv"));
    auto* exportButton = page.ItemAs<QAbstractButton>(res::IDC_DEV_EXPORT);
    ASSERT_NE(exportButton, nullptr);
    exportButton->click();
    std::string text;
    ASSERT_TRUE(fleet::ReadWholeFile(prompter.path.toStdString(), text, nullptr));
    ExpectLedColumn(text);
}

TEST_F(MadeUpSetting, IsSavedInASiteFileAndPlanned) {
    SettingValues read;
    ASSERT_EQ(ReadTxSetup(device, read), 0);
    fleet::InventoryDevice found;
    found.kind = SetupKind::kTx;
    found.address = Ipv4{10, 0, 0, 5};
    found.settings = read;

    const auto entry = fleet::SiteDeviceOf(found);
    ASSERT_TRUE(entry.has_value());
    fleet::SiteFile site;
    site.saved = "2027-01-03T18:00:00Z";
    site.devices.push_back(*entry);
    const std::string text = fleet::SiteFileText(site);
    EXPECT_NE(text.find("\"ledLevel\": 4"), std::string::npos) << text;

    std::string error;
    auto parsed = fleet::ParseSiteFile(text, &error);
    ASSERT_TRUE(parsed.has_value()) << error;
    ASSERT_EQ(parsed->devices.size(), 1u);
    EXPECT_EQ(parsed->devices[0].settings.at(kKey), SettingValue(int64_t{4}));
    // A value outside the row's range is refused like any other setting's.
    std::string tooHigh = text;
    tooHigh.replace(tooHigh.find("\"ledLevel\": 4"), 13, "\"ledLevel\": 12");
    EXPECT_FALSE(fleet::ParseSiteFile(tooHigh, &error).has_value());

    parsed->devices[0].settings[kKey] = int64_t{7};
    const fleet::SitePlan plan = fleet::MakePlan(*parsed, {found}, fleet::Selection{});
    ASSERT_EQ(plan.devices.size(), 1u);
    ASSERT_EQ(plan.devices[0].changes.size(), 1u);
    const fleet::SettingChange& change = plan.devices[0].changes[0];
    EXPECT_STREQ(change.setting->key, kKey);
    EXPECT_EQ(change.device, std::optional<SettingValue>(int64_t{4}));
    EXPECT_EQ(change.file, SettingValue(int64_t{7}));
    EXPECT_FALSE(plan.devices[0].ChangesNetwork());
}

}  // namespace
}  // namespace kora
