#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/CommandSet.h"
#include "link/FrameCodec.h"
#include "link/LinkIo.h"

namespace kora {

class StopSignal;

// Replies to exchanges, per device. Every reply connection is read until its bytes hold a whole
// frame (judged with the awaited device's parser state, so a connection that continues a frame
// is read to that frame's end), the peer closes, 1500 bytes have come or a receive wait has
// passed, and its bytes are queued on the reply stream of the device it came from. A connection
// from an address that no exchange awaits is closed unread. Exchanges to one device take turns
// in the order they asked; exchanges to different devices run at once, at most `maxInFlight` of
// them.
//
// The acceptor thread watches the TCP listener, except while an exchange waits in Read() and
// has taken the listener over: that exchange then accepts itself, so the reply it waits for
// costs one wake-up, not two. It reads its device's connections itself and passes any other
// on; what it is still reading when its wait ends goes to the acceptor, as does the listener.
// What it has read is closed by the next wait, after the next request went out.
class ReplyRouter {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    struct Settings {
        std::chrono::nanoseconds receiveWait{std::chrono::seconds(1)};  // real time
        int maxInFlight = 64;
        int bufferSize = 1500;  // what one connection may deliver at most
    };

    // `stopping` ends every wait (the link's signal); `diagnostic` takes the closed-unread line.
    ReplyRouter(Settings settings, const StopSignal& stopping,
                std::function<void(const std::string&)> diagnostic);
    ~ReplyRouter();
    ReplyRouter(const ReplyRouter&) = delete;
    ReplyRouter& operator=(const ReplyRouter&) = delete;

    // Starts the acceptor on `listener` (a listening, non-blocking socket the caller keeps
    // open until Stop() returned). Only the first call does anything.
    void Start(int listener);
    // Ends the acceptor and closes the connections it was reading. Idempotent.
    void Stop();

    struct Stream;

    // A turn to exchange with one device: queued behind earlier turns for that device and,
    // once first, behind the cap on exchanges in flight. While held, the device's replies are
    // awaited: its connections are read and queued here. `device` 0.0.0.0 awaits any address
    // that nobody else awaits. The constructor waits until the turn is held or a stop fires.
    class Turn {
    public:
        Turn(ReplyRouter& router, const Ipv4& device, const StopSignal* stop);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        bool Held() const { return held_; }
        // One poll: waits up to the receive wait for bytes of one reply connection (longer
        // only while a connection that came in time is still being read). Returns the bytes
        // placed, 0 on time-out or stop (`timedOut` tells which).
        int Read(uint8_t* buffer, int size, bool& timedOut);
        // The device's own parser.
        int Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out, int& used);
        void ResetParser();

    private:
        ReplyRouter& router_;
        const StopSignal* stop_;
        std::shared_ptr<Stream> stream_;
        bool held_ = false;
        bool counted_ = false;  // holds one of the in-flight places
    };

    // Exchanges holding a turn now (for tests and NetworkClose).
    int InFlight() const;

private:
    struct Connection;

    void Run();
    // False when the process is out of descriptors: the connection waits in the queue.
    bool Accept();
    // Takes one connection off the listener for `reader` (the turn leading it) and reads what
    // it holds. One of `reader`'s own left unfinished goes to `own`, any other to the
    // acceptor. False when nothing could be taken (none waiting, or out of descriptors).
    bool AcceptFor(const Stream* reader, bool& outOfDescriptors, std::unique_ptr<Connection>& own);
    // Gives connections still being read to the acceptor.
    void HandOver(std::vector<std::unique_ptr<Connection>>& connections);
    // `fd` as a connection of the stream that awaits `from`; null after writing the
    // closed-unread line (`fd` is closed then).
    std::unique_ptr<Connection> Admit(linkio::UniqueFd fd, const Ipv4& from);
    // The rest take mutex_ from their caller. Whether a waiting turn may take the listener
    // over; giving it back to the acceptor when `reader` holds it; arming the acceptor's watch.
    bool MayLead() const;
    void ReleaseLead(const Stream* reader);
    void ArmListener(bool armed);
    // A wake descriptor for a stream whose turns begin, and back when they are over.
    int TakeWake();
    void GiveWake(int fd, bool signalled);
    // Reads what is there; true when the connection is done.
    bool ReadSome(Connection& connection);
    // Queues the bytes on the connection's stream and wakes its reader, unless that reader is
    // `reader` itself (it looks at the queue next). Hands back the connection's descriptor, so
    // it is closed after the wake-up: on loopback a close runs the peer's side of it too.
    linkio::UniqueFd Finish(Connection& connection, const Stream* reader = nullptr);
    // A connection that a waiting turn has read: closed by the next wait of any turn (which
    // begins after its request went out) or by the acceptor once kept for a while, so that
    // closing it is not between a reply and the next request.
    void KeepSpent(linkio::UniqueFd fd);
    void CloseSpent();
    bool Completes(const Connection& connection) const;
    std::shared_ptr<Stream> Awaiting(const Ipv4& from) const;  // caller holds mutex_
    bool StopFired(const StopSignal* stop) const;

    Settings settings_;
    const StopSignal& stopping_;
    std::function<void(const std::string&)> diagnostic_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, std::shared_ptr<Stream>> streams_;
    int inFlight_ = 0;
    int listener_ = -1;
    int wake_ = -1;  // eventfd that wakes the acceptor: Stop(), connections handed over
    bool started_ = false;
    bool closing_ = false;      // Stop() began: nobody takes the listener over
    bool quit_ = false;         // the acceptor ends at its next wake
    Stream* leader_ = nullptr;  // whose reading turn watches the listener, if any
    int listenerWatch_ = -1;    // epoll set holding the listener alone: what the acceptor polls
    std::vector<std::unique_ptr<Connection>> handed_;  // accepted by a leader, for the acceptor
    std::vector<int> idleWakes_;  // drained wake descriptors of streams without turns
    // Read connections not closed yet, with when the acceptor closes them; `sweeping_`: the
    // acceptor knows of them and wakes for them.
    std::vector<std::pair<linkio::UniqueFd, Deadline>> spent_;
    bool sweeping_ = false;
    std::thread acceptor_;
    std::vector<std::unique_ptr<Connection>> connections_;  // the acceptor's own
};

}  // namespace kora
