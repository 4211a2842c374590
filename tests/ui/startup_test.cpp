// Start-up and shutdown of the program with a link on loopback ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QTest>
#include <QTimer>

#include <chrono>

#include "app/CKORA_Control_CenterApp.h"
#include "app/CMyPropertySheet.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "resources/ResourceIds.h"
#include "ui/Prompts.h"
#include "ui_test_main.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A UDP socket bound on 127.0.0.1 to a port the kernel picks; nobody reads it.
class UdpPortHolder {
public:
    // Binding to port 0 lets the kernel choose, and getsockname then tells which port it was. If
    // any of the three calls fails, port_ stays 0, so 0 means that no port is held.
    UdpPortHolder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    // The port stays taken for the lifetime of the object, and is released here if a socket was
    // opened.
    ~UdpPortHolder() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct Message {
    QString caption;
    QString text;
    ui::MessageIcon icon;
    // Stored as a value when the message comes, because the owner's visibility can change before
    // the test looks.
    bool ownerVisible;
};

class RecordingPrompter : public ui::Prompter {
public:
    // Records the message and returns at once, where a real box would wait for an operator. A null
    // owner counts as not visible.
    void ShowMessage(QWidget* owner, const QString& caption, const QString& text,
                     ui::MessageIcon icon) override {
        messages.push_back({caption, text, icon, owner != nullptr && owner->isVisible()});
    }
    QString OpenFile(QWidget*, const QString&) override { return {}; }
    std::vector<Message> messages;
};

class StartupTest : public ::testing::Test {
protected:
    // Loopback ports the kernel picks; scan queries go to a socket nobody answers from.
    LinkEndpoints Endpoints() const {
        // Host ports of 0 let the kernel choose free ones, so runs do not collide. The fixed
        // system address makes the title the same on every machine.
        LinkEndpoints e;
        e.hostTcpPort = 0;
        e.hostUdpPort = 0;
        e.bindAddress = {127, 0, 0, 1};
        e.fixedSystemIp = Ipv4{10, 0, 0, 7};
        e.scanDestination = Ipv4{127, 0, 0, 1};
        e.deviceUdpPort = silentDevice.port();
        e.deviceTcpPort = silentDevice.port();
        return e;
    }

    // Declaration order matters: usePrompter refers to prompter and is destroyed before it. The
    // silent device keeps its port reserved while Endpoints() hands the number out.
    UdpPortHolder silentDevice;
    RecordingPrompter prompter;
    ui::ScopedPrompter usePrompter{prompter};
    DeviceInfoDb db;
};

// Closing the window counts as Cancel and takes the link down. The TCP port is read inside
// onRunning because it is 0 again once InitInstance has returned.
TEST_F(StartupTest, TitleShowsTheSystemIpAndClosingShutsTheLinkDown) {
    const Clock clock(20.0);
    Link link(Endpoints(), NullSink(), clock);
    CKORA_Control_CenterApp app(link, db, clock);
    QString title;
    uint16_t tcpPortWhileOpen = 0;
    int pages = 0;
    app.onRunning = [&](CMyPropertySheet& sheet) {
        title = sheet.windowTitle();
        tcpPortWhileOpen = link.TcpPort();
        pages = sheet.GetPageCount();
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(title, QStringLiteral("ORVI NX51E-NX51D Control Center - System IP(10.0.0.7)"));
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(app.ModalResult(), res::IDCANCEL);
    EXPECT_NE(tcpPortWhileOpen, 0);
    EXPECT_EQ(link.TcpPort(), 0);  // NetworkClose ran
    EXPECT_TRUE(link.Stopping().Stopped());
    EXPECT_TRUE(prompter.messages.empty());
}

// The counterpart to closing: accept() ends the run with IDOK, and the TCP port is still open
// afterwards.
TEST_F(StartupTest, OkEndsTheProgramWithoutClosingTheLink) {
    const Clock clock(20.0);
    Link link(Endpoints(), NullSink(), clock);
    CKORA_Control_CenterApp app(link, db, clock);
    app.onRunning = [](CMyPropertySheet& sheet) { sheet.accept(); };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ModalResult(), res::IDOK);
    EXPECT_NE(link.TcpPort(), 0);
}

TEST_F(StartupTest, APortInUseIsReportedAndTheWindowStillOpens) {
    const UdpPortHolder taken;
    // A port of 0 would ask the kernel for a free one, so there would be no clash to report.
    ASSERT_NE(taken.port(), 0);
    LinkEndpoints endpoints = Endpoints();
    // The link binds to the same loopback address as `taken`, which keeps the port for the whole
    // test, so its UDP bind has to fail.
    endpoints.hostUdpPort = taken.port();
    const Clock clock(20.0);
    Link link(endpoints, NullSink(), clock);
    CKORA_Control_CenterApp app(link, db, clock);
    bool opened = false;
    size_t messagesBeforeRunning = 0;
    app.onRunning = [&](CMyPropertySheet& sheet) {
        opened = sheet.isVisible();
        // Compared with the count after the run: one message before onRunning and still one at the
        // end, so the failure is reported once and during start-up.
        messagesBeforeRunning = prompter.messages.size();
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(opened);
    // Fatal because front() on an empty vector is undefined.
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(messagesBeforeRunning, 1u);
    const Message& m = prompter.messages.front();
    EXPECT_EQ(m.caption, QStringLiteral("KORA Control Center"));
    EXPECT_EQ(m.icon, ui::MessageIcon::Warning);
    // The message must come after the window is on screen, so that it has a visible owner.
    EXPECT_TRUE(m.ownerVisible);
    EXPECT_TRUE(m.text.contains(QStringLiteral("UDP port %1").arg(taken.port())))
        << m.text.toStdString();
}

TEST_F(StartupTest, ClosingDuringAScanEndsTheProgramWithinTwoSeconds) {
    // The real clock: the scan would take over half an hour.
    Link link(Endpoints(), NullSink(), RealClock());
    CKORA_Control_CenterApp app(link, db, RealClock());
    SteadyClock::time_point closedAt{};
    bool scanning = false;
    app.onRunning = [&](CMyPropertySheet& sheet) {
        auto* scan = dynamic_cast<CKORA_Control_CenterDlg*>(sheet.GetPage(0));
        ASSERT_NE(scan, nullptr);
        scan->SetItemText(res::IDC_EDIT_SCAN_TIME, QStringLiteral("1000"));
        QTest::mouseClick(scan->ItemAs<QAbstractButton>(res::IDC_BUTTON_START_SCAN),
                          Qt::LeftButton);
        // onRunning returns straight away and the modal loop starts the timer's callback 300 ms
        // later. By then the scan must be under way, with the button disabled and two workers
        // running.
        QTimer::singleShot(300, &sheet, [&, scan] {
            scanning =
                !scan->IsItemEnabled(res::IDC_BUTTON_START_SCAN) && scan->Workers().Running() == 2;
            closedAt = SteadyClock::now();
            sheet.close();
        });
    };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(scanning);
    // The span ends after InitInstance has returned, so stopping the scan workers is part of the
    // two seconds.
    EXPECT_LT(SteadyClock::now() - closedAt, 2s);
    EXPECT_EQ(app.ModalResult(), res::IDCANCEL);
}

}  // namespace
}  // namespace kora
