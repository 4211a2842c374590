// The link's life: start-up of its sockets, SystemIp, DataIo, shutdown and diagnostics.
// Moving bytes (DataWrite, DataRead) lives in LinkTransfer.cpp.
#include "link/Link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "link/LinkIo.h"

namespace kora {

namespace {

DiagnosticSink FileSink(std::FILE* file) {
    return [file](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
    };
}

// The host name's address; 0.0.0.0 at once when `stopping` fires meanwhile.
Ipv4 HostNameAddressUnless(const StopSignal& stopping) {
    if (stopping.Stopped()) {
        return {};
    }
    // A resolver that does not answer holds getaddrinfo for seconds and nothing interrupts
    // it, so the lookup runs on a thread of its own that the link stops waiting for. Left
    // behind, it only writes to the state it shares.
    struct Lookup {
        std::mutex mutex;
        Ipv4 address{};
        StopSignal done;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup] {
        const Ipv4 address = linkio::HostNameAddress();
        std::lock_guard lock(lookup->mutex);
        lookup->address = address;
        lookup->done.Stop();
    }).detach();
    pollfd fds[2] = {{lookup->done.Fd(), POLLIN, 0}, {stopping.Fd(), POLLIN, 0}};
    while (!lookup->done.Stopped() && !stopping.Stopped()) {
        (void)::poll(fds, 2, -1);
    }
    std::lock_guard lock(lookup->mutex);
    return lookup->address;
}

}  // namespace

DiagnosticSink StdoutSink() {
    return FileSink(stdout);
}
DiagnosticSink StderrSink() {
    return FileSink(stderr);
}
DiagnosticSink NullSink() {
    return [](const std::string&) {};
}

Link::Link(LinkEndpoints endpoints, DiagnosticSink sink, const Clock& clock)
    : endpoints_(std::move(endpoints)), sink_(std::move(sink)), clock_(clock) {
    if (!sink_) {
        sink_ = NullSink();
    }
    ReplyRouter::Settings settings;
    settings.receiveWait = clock_.ToReal(endpoints_.receiveWait);
    settings.maxInFlight = endpoints_.maxExchangesInFlight;
    settings.bufferSize = kReceiveBufferSize;
    router_ = std::make_unique<ReplyRouter>(settings, stopping_,
                                            [this](const std::string& text) { Diagnostic(text); });
}

Link::~Link() {
    NetworkClose();
}

void Link::NetworkInit() {
    {
        std::lock_guard state(stateMutex_);
        if (initialised_ || closed_) {
            return;
        }
        initialised_ = true;
    }
    // There is no socket library to start on this platform; the texts stay as operators
    // and their scripts know them.
    Diagnostic("\nInitialising Winsock...");
    Diagnostic("Initialised.\n");
    const Ipv4 systemIp = endpoints_.fixedSystemIp ? *endpoints_.fixedSystemIp : LookUpSystemIp();
    const int tcp = OpenTcpListener();
    const int udp = OpenUdpSocket();
    {
        std::lock_guard state(stateMutex_);
        systemIp_ = systemIp;
        if (closed_) {  // closed while we were opening: do not leak the sockets
            for (int socket : {tcp, udp}) {
                if (socket >= 0) {
                    ::close(socket);
                }
            }
            tcpPort_ = 0;
            udpPort_ = 0;
        } else {
            tcpListenSocket_ = tcp;
            udpSocket_ = udp;
            router_->Start(tcp);
        }
    }
    Diagnostic("DataIoMutex Init is Done\n");
}

void Link::NetworkClose() {
    stopping_.Stop();
    router_->Stop();  // the listener is the acceptor's until it has ended
    std::lock_guard io(dataIo_);
    std::unique_lock state(stateMutex_);
    closed_ = true;
    // Every DataRead wakes on Stopping(), so this wait is short.
    usersGone_.wait(state, [this] { return users_ == 0; });
    for (int* socket : {&tcpListenSocket_, &udpSocket_}) {
        if (*socket >= 0) {
            ::close(*socket);
            *socket = -1;
        }
    }
    tcpPort_ = 0;
    udpPort_ = 0;
}

void Link::GetSystemIp(Ipv4& out) {
    std::lock_guard io(dataIo_);
    std::lock_guard state(stateMutex_);
    out = systemIp_;
}

void Link::LockDataIo() {
    dataIo_.lock();
}

void Link::UnlockDataIo() {
    dataIo_.unlock();
}

std::vector<std::string> Link::StartupProblems() const {
    std::lock_guard state(stateMutex_);
    return startupProblems_;
}

void Link::Diagnostic(const std::string& text) {
    std::lock_guard lock(sinkMutex_);
    sink_(text);
}

void Link::DiagnosticF(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (needed >= 0 && static_cast<size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<size_t>(needed));
    } else if (needed >= 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(again);
    Diagnostic(text);
}

void Link::RecordProblem(const char* protocol, uint16_t port, int error) {
    std::string sentence = std::string(protocol) + " port " + std::to_string(port) +
                           " could not be opened: " + linkio::ErrorText(error);
    std::lock_guard state(stateMutex_);
    startupProblems_.push_back(std::move(sentence));
}

Ipv4 Link::LookUpSystemIp() const {
    // Stock Debian maps the host name to 127.0.x.1; an interface address is then the one
    // devices can reach.
    const Ipv4 fromName = HostNameAddressUnless(stopping_);
    if (fromName != Ipv4{}) {
        return fromName;
    }
    return linkio::FirstInterfaceAddress();
}

int Link::OpenTcpListener() {
    const uint16_t port = endpoints_.hostTcpPort;
    linkio::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        const int error = errno;
        DiagnosticF("Could not create socket : %d", error);
        RecordProblem("TCP", port, error);
    } else {
        const int on = 1;
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = ToSockaddr(endpoints_.bindAddress, port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            DiagnosticF("TCP Socket Bind failed with error code : %d", error);
            RecordProblem("TCP", port, error);
            fd.Reset();  // listening unbound would take a random port
        }
    }
    Diagnostic("TCP Socket Bind done\n");
    if (fd.valid() && ::listen(fd.get(), kListenBacklog) != 0) {
        const int error = errno;
        DiagnosticF("TCP listen failed with error code : %d\n", error);
        RecordProblem("TCP", port, error);
        fd.Reset();
    }
    sockaddr_in bound{};
    if (fd.valid() && linkio::LocalAddress(fd.get(), bound)) {
        tcpPort_ = ntohs(bound.sin_port);
    }
    Diagnostic("Waiting for TCP incoming connections...\n");
    return fd.Release();
}

int Link::OpenUdpSocket() {
    const uint16_t port = endpoints_.hostUdpPort;
    linkio::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        const int error = errno;
        DiagnosticF("Could not create socket : %d", error);
        RecordProblem("UDP", port, error);
    } else {
        // FORCE passes the system limit but needs CAP_NET_ADMIN; plain SO_RCVBUF is capped.
        const int wanted = kUdpReceiveBuffer;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        }
        int granted = 0;
        socklen_t length = sizeof granted;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0) {
            DiagnosticF("UDP receive buffer: %d bytes\n", granted);
        }
        const sockaddr_in address = ToSockaddr(endpoints_.bindAddress, port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            DiagnosticF("UDP Socket Bind failed with error code : %d", error);
            RecordProblem("UDP", port, error);
            fd.Reset();
        }
    }
    sockaddr_in bound{};
    if (fd.valid() && linkio::LocalAddress(fd.get(), bound)) {
        udpPort_ = ntohs(bound.sin_port);
    }
    Diagnostic("UDP Socket Bind done\n");
    Diagnostic("Waiting for UDP incoming connections...\n");
    return fd.Release();
}

bool Link::BeginUse(int tcpSide, int& fd) {
    std::lock_guard state(stateMutex_);
    if (closed_) {
        return false;
    }
    ++users_;
    fd = tcpSide ? tcpListenSocket_ : udpSocket_;
    return true;
}

void Link::EndUse() {
    {
        std::lock_guard state(stateMutex_);
        --users_;
    }
    usersGone_.notify_all();
}

Link::SendState Link::TakeSendState(int tcpSide) const {
    std::lock_guard state(stateMutex_);
    SendState out;
    out.closed = closed_;
    out.systemIp = systemIp_;
    // When the port could not be bound, the configured one is still where replies belong.
    const uint16_t bound = tcpSide ? tcpPort_.load() : udpPort_.load();
    const uint16_t configured = tcpSide ? endpoints_.hostTcpPort : endpoints_.hostUdpPort;
    out.replyPort = bound != 0 ? bound : configured;
    return out;
}

Link::Deadline Link::DeadlineAfter(std::chrono::milliseconds wait) const {
    return std::chrono::steady_clock::now() + clock_.ToReal(wait);
}

}  // namespace kora
