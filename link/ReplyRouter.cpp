#include "link/ReplyRouter.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>

#include "common/StopSignal.h"
#include "link/LinkIo.h"

namespace kora {

namespace {

using Clock = std::chrono::steady_clock;
// Streams kept for devices that no turn waits for, at most.
constexpr size_t kIdleStreamsKept = 256;
// Queued turns look at their stop signals this often.
constexpr auto kQueueCheck = std::chrono::milliseconds(20);
// A read connection that no further wait closes is closed by the acceptor after this long.
constexpr auto kSpentLinger = std::chrono::milliseconds(50);

uint32_t Key(const Ipv4& address) {
    return (uint32_t{address[0]} << 24) | (uint32_t{address[1]} << 16) |
           (uint32_t{address[2]} << 8) | address[3];
}

void Signal(int eventFd) {
    const uint64_t one = 1;
    if (eventFd >= 0) {
        (void)!::write(eventFd, &one, sizeof one);
    }
}

void Drain(int eventFd) {
    uint64_t count = 0;
    (void)!::read(eventFd, &count, sizeof count);
}

std::string ClosedUnreadLine(const Ipv4& from, const std::string& why) {
    char text[160];
    std::snprintf(text, sizeof text, "DataRead: closed a connection from %u.%u.%u.%u unread, %s\n",
                  from[0], from[1], from[2], from[3], why.c_str());
    return text;
}

}  // namespace

struct ReplyRouter::Stream {
    explicit Stream(const Ipv4& address) : device(address) { parser.Init(kDefaultStaleLimit); }
    ~Stream() {
        if (wake >= 0) {
            ::close(wake);
        }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Ipv4 device;
    std::list<const Turn*> queue;  // front: the turn held or about to be
    bool awaited = false;          // the front turn holds
    uint64_t generation = 0;       // counts the turns held; a reply belongs to one
    std::deque<std::vector<uint8_t>> chunks;
    int reading = 0;  // connections of this generation being read now
    FrameParser parser;
    // Readable when a chunk was queued or a read ended. Held only while turns are queued, so
    // the streams kept for idle devices hold no descriptor; guarded by the router's mutex.
    int wake = -1;
    bool wakeSignalled = false;  // since it was taken: it must be drained before reuse
};

struct ReplyRouter::Connection {
    linkio::UniqueFd fd;
    std::shared_ptr<Stream> stream;
    uint64_t generation = 0;
    Deadline deadline;
    std::vector<uint8_t> bytes;
};

ReplyRouter::ReplyRouter(Settings settings, const StopSignal& stopping,
                         std::function<void(const std::string&)> diagnostic)
    : settings_(settings),
      stopping_(stopping),
      diagnostic_(std::move(diagnostic)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      listenerWatch_(::epoll_create1(EPOLL_CLOEXEC)) {
    settings_.maxInFlight = std::max(settings_.maxInFlight, 1);
}

ReplyRouter::~ReplyRouter() {
    Stop();
    for (const int fd : {wake_, listenerWatch_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    for (const int fd : idleWakes_) {
        ::close(fd);
    }
}

int ReplyRouter::TakeWake() {
    if (!idleWakes_.empty()) {
        const int fd = idleWakes_.back();
        idleWakes_.pop_back();
        return fd;
    }
    // When none can be opened, Read() still ends at its deadline.
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void ReplyRouter::GiveWake(int fd, bool signalled) {
    // Kept for the next turn rather than closed and opened again: at most one for each
    // exchange the cap lets run at once.
    if (idleWakes_.size() >= static_cast<size_t>(settings_.maxInFlight)) {
        ::close(fd);
        return;
    }
    if (signalled) {
        Drain(fd);
    }
    idleWakes_.push_back(fd);
}

void ReplyRouter::Start(int listener) {
    std::lock_guard lock(mutex_);
    if (started_ || listener < 0) {
        return;
    }
    started_ = true;
    listener_ = listener;
    epoll_event armed{};
    armed.events = EPOLLIN;
    if (listenerWatch_ >= 0 && ::epoll_ctl(listenerWatch_, EPOLL_CTL_ADD, listener_, &armed) != 0) {
        ::close(listenerWatch_);
        listenerWatch_ = -1;  // the acceptor watches the listener itself, and nobody leads
    }
    acceptor_ = std::thread([this] { Run(); });
}

void ReplyRouter::Stop() {
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        // The listener is the caller's to close once this returns: a turn watching it gives
        // it back first. Its stream's descriptor wakes it.
        while (leader_ != nullptr) {
            Signal(leader_->wake);
            leader_->wakeSignalled = true;
            changed_.wait_for(lock, kQueueCheck);
        }
        quit_ = true;
    }
    Signal(wake_);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (listenerWatch_ >= 0 && listener_ >= 0) {
            (void)::epoll_ctl(listenerWatch_, EPOLL_CTL_DEL, listener_, nullptr);
        }
        listener_ = -1;  // the caller's from here on, and its number may be reused
    }
    // Handed over after the acceptor had ended (it ends on the link's stop by itself).
    std::vector<std::unique_ptr<Connection>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(handed_);
    }
    for (auto& c : left) {
        Finish(*c);
    }
    CloseSpent();
    changed_.notify_all();
}

bool ReplyRouter::MayLead() const {
    return started_ && !closing_ && !quit_ && listener_ >= 0 && listenerWatch_ >= 0 &&
           !stopping_.Stopped();
}

void ReplyRouter::ArmListener(bool armed) {
    // Changed without waking the acceptor: taken over, the listener no longer wakes it; given
    // back with a connection waiting, it does.
    epoll_event event{};
    event.events = armed ? uint32_t{EPOLLIN} : 0;
    (void)::epoll_ctl(listenerWatch_, EPOLL_CTL_MOD, listener_, &event);
}

void ReplyRouter::ReleaseLead(const Stream* reader) {
    if (leader_ == nullptr || leader_ != reader) {
        return;
    }
    leader_ = nullptr;
    ArmListener(true);
    if (closing_) {
        changed_.notify_all();
    }
}

int ReplyRouter::InFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

bool ReplyRouter::StopFired(const StopSignal* stop) const {
    return stopping_.Stopped() || (stop != nullptr && stop->Stopped());
}

std::shared_ptr<ReplyRouter::Stream> ReplyRouter::Awaiting(const Ipv4& from) const {
    if (const auto it = streams_.find(Key(from)); it != streams_.end() && it->second->awaited) {
        return it->second;
    }
    if (const auto any = streams_.find(0); any != streams_.end() && any->second->awaited) {
        return any->second;
    }
    return nullptr;
}

void ReplyRouter::Run() {
    std::vector<pollfd> fds;
    // Out of descriptors, a waiting connection keeps the listener readable: look at it again
    // a little later rather than at once, over and over.
    auto listenAgainAt = Deadline::min();
    // The listener through its watch: disarmed while a waiting turn has taken it over.
    const int listener = listenerWatch_ >= 0 ? listenerWatch_ : listener_;
    std::vector<linkio::UniqueFd> expired;
    for (;;) {
        auto spentUntil = Deadline::max();
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                break;
            }
            for (auto& c : handed_) {
                connections_.push_back(std::move(c));
            }
            handed_.clear();
            const auto now = Clock::now();
            for (auto it = spent_.begin(); it != spent_.end();) {
                if (it->second <= now) {
                    expired.push_back(std::move(it->first));
                    it = spent_.erase(it);
                } else {
                    spentUntil = std::min(spentUntil, it->second);
                    ++it;
                }
            }
            sweeping_ = !spent_.empty();
        }
        expired.clear();  // closed outside the lock
        const bool listening = Clock::now() >= listenAgainAt;
        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        fds.push_back({stopping_.Fd(), POLLIN, 0});
        fds.push_back({listening ? listener : -1, POLLIN, 0});
        auto next = std::min(listening ? Deadline::max() : listenAgainAt, spentUntil);
        for (const auto& c : connections_) {
            fds.push_back({c->fd.get(), POLLIN, 0});
            next = std::min(next, c->deadline);
        }
        int timeoutMs = -1;
        if (next != Deadline::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents != 0 || stopping_.Stopped()) {
            break;
        }
        if (fds[0].revents != 0) {
            Drain(wake_);  // Stop() or a hand-over
        }
        const auto now = Clock::now();
        // Connections first: the vector grows in Accept() and the poll entries follow its order.
        for (size_t i = connections_.size(); i-- > 0;) {
            Connection& c = *connections_[i];
            const bool ready = fds[3 + i].revents != 0;
            if ((ready && ReadSome(c)) || now >= c.deadline) {
                Finish(c);
                connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        bool led = false;
        if (fds[2].revents != 0) {
            std::lock_guard lock(mutex_);
            led = leader_ != nullptr;
        }
        if (fds[2].revents != 0 && !led && !Accept()) {
            listenAgainAt = Clock::now() + std::chrono::milliseconds(10);
        }
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& c : handed_) {
            connections_.push_back(std::move(c));
        }
        handed_.clear();
    }
    for (auto& c : connections_) {
        Finish(*c);
    }
    connections_.clear();
}

std::unique_ptr<ReplyRouter::Connection> ReplyRouter::Admit(linkio::UniqueFd fd, const Ipv4& from) {
    auto connection = std::make_unique<Connection>();
    std::string unread;
    {
        std::lock_guard lock(mutex_);
        connection->stream = Awaiting(from);
        if (connection->stream == nullptr) {
            int awaited = 0;
            Ipv4 only{};
            for (const auto& [key, stream] : streams_) {
                if (stream->awaited) {
                    ++awaited;
                    only = stream->device;
                }
            }
            char why[64];
            if (awaited == 1) {
                std::snprintf(why, sizeof why, "waiting for %u.%u.%u.%u", only[0], only[1], only[2],
                              only[3]);
            } else if (awaited == 0) {
                std::snprintf(why, sizeof why, "no exchange awaits it");
            } else {
                std::snprintf(why, sizeof why, "waiting for %d other devices", awaited);
            }
            unread = why;
        } else {
            connection->generation = connection->stream->generation;
            ++connection->stream->reading;
        }
    }
    if (connection->stream == nullptr) {
        diagnostic_(ClosedUnreadLine(from, unread));
        return nullptr;  // `fd` closes here, unread
    }
    connection->fd = std::move(fd);
    connection->deadline = Clock::now() + settings_.receiveWait;
    connection->bytes.reserve(static_cast<size_t>(settings_.bufferSize));
    return connection;
}

bool ReplyRouter::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        linkio::UniqueFd fd(::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;  // the peer gave up before we took it
            }
            // EAGAIN: the queue is empty; anything else: try again at the next wake.
            return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
        }
        auto connection = Admit(std::move(fd), ToIpv4(peer));
        if (connection == nullptr) {
            continue;
        }
        // The reply may already be there; read it now rather than after the next wait.
        if (ReadSome(*connection)) {
            Finish(*connection);
        } else {
            connections_.push_back(std::move(connection));
        }
    }
}

bool ReplyRouter::AcceptFor(const Stream* reader, bool& outOfDescriptors,
                            std::unique_ptr<Connection>& own) {
    outOfDescriptors = false;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        linkio::UniqueFd fd(::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            outOfDescriptors =
                errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            return false;
        }
        auto connection = Admit(std::move(fd), ToIpv4(peer));
        if (connection == nullptr) {
            return true;
        }
        // The reader's own is read in its wait, which looks at it at once: a device connects
        // before it writes, so a read here would often find nothing yet.
        if (connection->stream.get() == reader) {
            own = std::move(connection);
            return true;
        }
        // Another device's reply is mostly whole by now; the acceptor waits for the rest.
        if (ReadSome(*connection)) {
            Finish(*connection);
            return true;
        }
        {
            std::lock_guard lock(mutex_);
            handed_.push_back(std::move(connection));
        }
        Signal(wake_);
        return true;
    }
}

bool ReplyRouter::ReadSome(Connection& connection) {
    uint8_t chunk[1500];
    for (;;) {
        const size_t room = static_cast<size_t>(settings_.bufferSize) - connection.bytes.size();
        if (room == 0) {
            return true;
        }
        const ssize_t got =
            ::recv(connection.fd.get(), chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
        if (got > 0) {
            connection.bytes.insert(connection.bytes.end(), chunk, chunk + got);
            if (connection.bytes.size() >= static_cast<size_t>(settings_.bufferSize) ||
                Completes(connection)) {
                return true;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

bool ReplyRouter::Completes(const Connection& connection) const {
    std::lock_guard lock(mutex_);
    const Stream& stream = *connection.stream;
    // What the exchange's parser will hold when it comes to these bytes: its state now, fed
    // the chunks still queued, one parse each, and reset after a chunk that ends a frame (the
    // wait that takes such a chunk ends and resets the parser).
    FrameParser probe = stream.parser;
    CommandSet out;
    int used = 0;
    if (connection.generation == stream.generation) {
        for (const auto& chunk : stream.chunks) {
            if (probe.Parse(chunk.data(), static_cast<int>(chunk.size()), 0, out, used) == 1) {
                probe.Reset();
            }
        }
    } else {
        probe.Reset();
    }
    return probe.Parse(connection.bytes.data(), static_cast<int>(connection.bytes.size()), 0, out,
                       used) == 1;
}

linkio::UniqueFd ReplyRouter::Finish(Connection& connection, const Stream* reader) {
    linkio::UniqueFd fd = std::move(connection.fd);
    Stream& stream = *connection.stream;
    {
        std::lock_guard lock(mutex_);
        if (connection.generation != stream.generation) {
            return fd;  // its exchange is over: the reply came too late for anyone
        }
        --stream.reading;
        // An empty connection is queued too: the poll that takes it ends at once with 0.
        if (stream.awaited) {
            stream.chunks.push_back(std::move(connection.bytes));
        }
        // Under the lock: the descriptor goes when the stream's last turn goes.
        if (&stream != reader && stream.wake >= 0) {
            Signal(stream.wake);
            stream.wakeSignalled = true;
        }
    }
    return fd;
}

void ReplyRouter::KeepSpent(linkio::UniqueFd fd) {
    if (!fd.valid()) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Without an acceptor to bound its stay it is closed now, on return.
        if (!started_ || quit_) {
            return;
        }
        spent_.emplace_back(std::move(fd), Clock::now() + kSpentLinger);
        wake = !sweeping_;
        sweeping_ = true;
    }
    if (wake) {
        Signal(wake_);
    }
}

void ReplyRouter::CloseSpent() {
    std::vector<std::pair<linkio::UniqueFd, Deadline>> spent;
    {
        std::lock_guard lock(mutex_);
        spent.swap(spent_);
    }
}

// ---- turns

ReplyRouter::Turn::Turn(ReplyRouter& router, const Ipv4& device, const StopSignal* stop)
    : router_(router), stop_(stop) {
    std::unique_lock lock(router_.mutex_);
    auto& slot = router_.streams_[Key(device)];
    if (slot == nullptr) {
        slot = std::make_shared<Stream>(device);
    }
    stream_ = slot;
    if (stream_->wake < 0) {
        stream_->wake = router_.TakeWake();
        stream_->wakeSignalled = false;
    }
    stream_->queue.push_back(this);
    for (;;) {
        if (router_.StopFired(stop_)) {
            return;
        }
        if (stream_->queue.front() == this && router_.inFlight_ < router_.settings_.maxInFlight) {
            break;
        }
        router_.changed_.wait_for(lock, kQueueCheck);
    }
    ++router_.inFlight_;
    counted_ = true;
    held_ = true;
    ++stream_->generation;
    stream_->awaited = true;
    stream_->reading = 0;
    stream_->chunks.clear();
    stream_->parser.Reset();
}

ReplyRouter::Turn::~Turn() {
    {
        std::lock_guard lock(router_.mutex_);
        if (held_) {
            stream_->awaited = false;
            stream_->chunks.clear();
            stream_->parser.Reset();
            ++stream_->generation;  // connections still being read belong to nobody now
            stream_->reading = 0;
        }
        if (counted_) {
            --router_.inFlight_;
        }
        stream_->queue.remove(this);
        if (stream_->queue.empty() && stream_->wake >= 0) {
            router_.GiveWake(stream_->wake, stream_->wakeSignalled);
            stream_->wake = -1;
        }
        // Streams of recently asked devices are kept, so a poll cycle over them does not make
        // and drop one per exchange.
        if (stream_->queue.empty() && router_.streams_.size() > kIdleStreamsKept) {
            const auto it = router_.streams_.find(Key(stream_->device));
            if (it != router_.streams_.end() && it->second == stream_) {
                router_.streams_.erase(it);
            }
        }
    }
    router_.changed_.notify_all();
}

void ReplyRouter::HandOver(std::vector<std::unique_ptr<Connection>>& connections) {
    if (connections.empty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections) {
            handed_.push_back(std::move(c));
        }
    }
    connections.clear();
    Signal(wake_);
}

int ReplyRouter::Turn::Read(uint8_t* buffer, int size, bool& timedOut) {
    timedOut = false;
    if (!held_ || buffer == nullptr || size <= 0) {
        return 0;
    }
    const auto deadline = Clock::now() + router_.settings_.receiveWait;
    // A connection that came in time still gets its own receive wait to deliver.
    const auto lastChance = deadline + router_.settings_.receiveWait;
    Stream* self = stream_.get();
    // On every way out the listener goes back to the acceptor, and so do this device's
    // connections that are still being read (within their own bounds).
    struct GiveBack {
        ReplyRouter& router;
        const Stream* self;
        bool led = false;
        std::vector<std::unique_ptr<Connection>> own;
        ~GiveBack() {
            if (led) {
                std::lock_guard lock(router.mutex_);
                router.ReleaseLead(self);
            }
            router.HandOver(own);
        }
    } giveBack{router_, self, false, {}};
    auto& own = giveBack.own;
    // The previous exchange's connections: this wait began after its request went out.
    router_.CloseSpent();
    std::vector<pollfd> fds;
    bool mayLead = true;
    for (;;) {
        int wake = -1;
        bool leading = false;
        {
            std::lock_guard lock(router_.mutex_);
            // Opened by a later turn of this device when this one's could not be.
            wake = stream_->wake;
            if (!stream_->chunks.empty()) {
                auto& chunk = stream_->chunks.front();
                if (chunk.empty()) {
                    stream_->chunks.pop_front();
                    return 0;
                }
                const int n = std::min(size, static_cast<int>(chunk.size()));
                std::copy_n(chunk.begin(), n, buffer);
                if (n == static_cast<int>(chunk.size())) {
                    stream_->chunks.pop_front();
                } else {
                    chunk.erase(chunk.begin(), chunk.begin() + n);
                }
                return n;
            }
            const auto now = Clock::now();
            if (now >= lastChance || (now >= deadline && stream_->reading == 0)) {
                timedOut = true;
                return 0;
            }
            // Without a descriptor of its own nothing could wake this wait when it has to
            // give the listener back.
            if (!mayLead || wake < 0 || !router_.MayLead()) {
                router_.ReleaseLead(self);
            } else if (router_.leader_ == nullptr) {
                router_.leader_ = self;
                router_.ArmListener(false);
                giveBack.led = true;
            }
            leading = router_.leader_ == self;
        }
        auto until = Clock::now() < deadline ? deadline : lastChance;
        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        fds.push_back({leading ? router_.listener_ : -1, POLLIN, 0});
        for (const auto& c : own) {
            fds.push_back({c->fd.get(), POLLIN, 0});
            until = std::min(until, c->deadline);
        }
        const auto result = linkio::WaitForAny(fds, until, stop_, &router_.stopping_);
        if (result == linkio::WaitResult::Stopped) {
            return 0;
        }
        if (result == linkio::WaitResult::Failed) {
            timedOut = true;
            return 0;
        }
        // Drained before the next look at the queue: a chunk queued after that look signals
        // again.
        if (fds[0].revents != 0) {
            Drain(wake);
        }
        // Own connections first: the poll entries follow the vector's order.
        const auto now = Clock::now();
        for (size_t i = own.size(); i-- > 0;) {
            Connection& c = *own[i];
            if ((fds[2 + i].revents != 0 && router_.ReadSome(c)) || now >= c.deadline) {
                router_.KeepSpent(router_.Finish(c, self));
                own.erase(own.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[1].revents != 0) {
            bool outOfDescriptors = false;
            std::unique_ptr<Connection> mine;
            // Out of descriptors the acceptor backs off; a wait here would spin.
            if (!router_.AcceptFor(self, outOfDescriptors, mine) && outOfDescriptors) {
                mayLead = false;
            }
            if (mine != nullptr) {
                own.push_back(std::move(mine));
            }
        }
    }
}

int ReplyRouter::Turn::Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out,
                             int& used) {
    std::lock_guard lock(router_.mutex_);
    return stream_->parser.Parse(bytes, n, idleTime, out, used);
}

void ReplyRouter::Turn::ResetParser() {
    std::lock_guard lock(router_.mutex_);
    stream_->parser.Reset();
}

}  // namespace kora
