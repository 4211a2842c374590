/*
 * Builds scan replies byte by byte and plays the device side of a scan over one UDP socket. A
 * background thread waits for envelopes, stores each one, takes the reply address from its header
 * and sends back what the responder returns. The test thread sets the responder and the flood and
 * reads the recorded envelopes through the same mutex that the background thread uses.
 */
#include "tests/support/scan_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kora::test {

namespace {

// Adds the bytes of the half-open range [from, to) modulo 256, so FF + 03 gives 02.
uint8_t Sum(const Bytes& bytes, size_t from, size_t to) {
    uint8_t sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

// Eight leading bytes, four of reply address and two of reply port; Run reads the last two at
// offsets 8 and 12.
constexpr size_t kEnvelopeHeader = 14;

}  // namespace

Bytes Frame(int code, const Bytes& data) {
    // The length field counts the payload checksum too. Code 255 with data 01 02 has length 3 and
    // becomes 74 00 FF 00 03 02 01 02 03.
    const size_t length = data.size() + 1;
    Bytes frame{0x74, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    // The header checksum covers code and length but not the leading 0x74.
    frame.push_back(Sum(frame, 1, 5));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(Sum(data, 0, data.size()));
    return frame;
}

Bytes ScanReplyData(const ScanRecord& record) {
    Bytes data(44, 0);
    // strncpy cuts the name at 32 bytes and fills a shorter one with zeros. A name of exactly 32
    // bytes has no terminator in the record.
    std::strncpy(reinterpret_cast<char*>(data.data()), record.name, 32);
    std::copy(record.ip.begin(), record.ip.end(), data.begin() + 32);
    // Both words go out high byte first, so 0x1234 is stored as 12 34.
    data[36] = static_cast<uint8_t>(record.word1 >> 8);
    data[37] = static_cast<uint8_t>(record.word1);
    data[38] = static_cast<uint8_t>(record.word2 >> 8);
    data[39] = static_cast<uint8_t>(record.word2);
    data[40] = record.kind;
    std::copy(record.tail.begin(), record.tail.end(), data.begin() + 41);
    return data;
}

Bytes ScanReplyFrame(const ScanRecord& record) {
    return Frame(255, ScanReplyData(record));
}

ScanPeer::ScanPeer() {
    socket_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = ToSockaddr({127, 0, 0, 1}, 0);
    socklen_t size = sizeof address;
    if (!socket_.valid() ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("scan peer: cannot bind a loopback UDP socket");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the socket is bound and the port is known. If the constructor
    // throws above, there is no thread to join.
    thread_ = std::thread([this] { Run(); });
}

ScanPeer::~ScanPeer() {
    // Run also polls the stop descriptor, so this wakes it even from a wait without timeout.
    // Joining first would block for good.
    stop_.Stop();
    thread_.join();
}

void ScanPeer::SetResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScanPeer::Flood(Bytes datagram, std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    flood_ = std::move(datagram);
    floodInterval_ = interval;
}

int ScanPeer::QueryCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(envelopes_.size());
}

std::vector<Bytes> ScanPeer::Envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

bool ScanPeer::WaitForQueries(int count, std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    // The count is checked before the time, so envelopes that are already there satisfy even a
    // zero bound.
    while (QueryCount() < count) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ScanPeer::Send(const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    {
        // Takes the mutex itself and is not re-entrant, so Run calls Send only after releasing its
        // own lock. Address and port are stored in network order and need no conversion.
        std::lock_guard lock(mutex_);
        to.sin_addr.s_addr = replyIp_;
        to.sin_port = replyPort_;
    }
    ::sendto(socket_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
}

void ScanPeer::Run() {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    while (!stop_.Stopped()) {
        // Without a flood, poll waits until a datagram or the stop signal arrives.
        int timeout = -1;
        Bytes flood;
        {
            std::lock_guard lock(mutex_);
            if (haveReplyAddress_ && !flood_.empty()) {
                flood = flood_;
                timeout = static_cast<int>(floodInterval_.count());
            }
        }
        if (!flood.empty()) {
            Send(flood);
        }
        // A timeout, an error and a wake-up by the stop signal alone all lead back to the loop
        // condition, which ends the thread once stopped.
        if (::poll(fds, 2, timeout) <= 0 || !(fds[0].revents & POLLIN)) {
            continue;
        }
        Bytes envelope(9000);
        const ssize_t got = ::recv(socket_.get(), envelope.data(), envelope.size(), 0);
        // The signed comparison also catches the -1 of a failed recv. Datagrams shorter than the
        // header are neither recorded nor answered.
        if (got < static_cast<ssize_t>(kEnvelopeHeader)) {
            continue;
        }
        envelope.resize(static_cast<size_t>(got));
        Responder responder;
        int index = 0;
        {
            std::lock_guard lock(mutex_);
            // The index is taken before the envelope is added, so the first query is number 0.
            index = static_cast<int>(envelopes_.size());
            envelopes_.push_back(envelope);
            std::memcpy(&replyIp_, envelope.data() + 8, 4);
            std::memcpy(&replyPort_, envelope.data() + 12, 2);
            haveReplyAddress_ = true;
            // The responder is copied and then called without the lock, so it may use the peer's
            // own locking methods without a deadlock.
            responder = responder_;
        }
        if (responder) {
            for (const Bytes& datagram : responder(index)) {
                Send(datagram);
            }
        }
    }
}

}  // namespace kora::test
