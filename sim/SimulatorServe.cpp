/*
 * Serves the simulated devices' end of the wire in loops that run until `stop` is raised. The TCP
 * and UDP loops gather envelopes, look up the device by the address they came to and settle the
 * answer while holding `mutex`, where device state is read and changed. Replies to commands, and
 * scan replies that a fault shapes, become ReplyJobs queued by due time under `queueMutex`;
 * ReplyLoop takes them when due and Execute sends them. Plain scan replies skip the queue.
 * `inProgress` ties the two ends together: it rises when a command is accepted, and Execute
 * reports through ReplyWritten when that reply is done with.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "sim/SimulatorImpl.h"

namespace kora::sim {

using internal::Fd;
using internal::PendingConnection;
using internal::ReplyJob;
using SteadyClock = std::chrono::steady_clock;

namespace {

// I/O bounds are real time, so a fast clock never cuts a slow peer short.
constexpr auto kIoBound = std::chrono::seconds(2);
// A reply's connection waits as a blocking connect would through the SYNs that the kernel
// sends again after 1, 3 and 7 s, so one or two lost on the way do not lose the reply;
// still short of the host's wait for it.
constexpr auto kReplyConnectBound = std::chrono::seconds(8);
// Counts from the accept and is not extended by later bytes, so a peer that trickles its request
// still runs out of time.
constexpr auto kRequestReadBound = std::chrono::seconds(5);
constexpr size_t kMaxPendingConnections = 256;
constexpr int kDatagramsPerWake = 64;

}  // namespace

// TCP: one listener on the wildcard address; a connection's local address names the device.
void Simulator::Impl::TcpLoop() {
    // Local to this thread, so no lock guards it.
    std::vector<PendingConnection> pending;
    std::vector<pollfd> fds;
    while (!stop.Stopped()) {
        // Slot 0 is the stop signal, slot 1 the listener, and slot 2 + i belongs to pending[i];
        // the code after the poll relies on this order.
        fds.assign({{stop.Fd(), POLLIN, 0}, {tcp.get(), POLLIN, 0}});
        auto timeout = std::chrono::milliseconds(1000);
        const auto now = SteadyClock::now();
        for (const PendingConnection& p : pending) {
            fds.push_back({p.fd.get(), POLLIN, 0});
            // The cast cuts off fractions, so a millisecond is added first: with 0.4 ms left the
            // poll waits 1 ms, not 0, and does not spin until the deadline.
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            p.deadline - now + std::chrono::milliseconds(1)));
        }
        // A deadline already passed gives a negative time, which poll would take as "wait
        // forever"; it is raised to 0.
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, timeout.count())));
        if (stop.Stopped()) {
            return;
        }
        if (ready < 0) {
            continue;
        }
        const auto after = SteadyClock::now();
        // Backwards, because erasing entry i shifts only the entries after it, which are done by
        // then; fds[2 + i] goes on matching pending[i]. New connections are accepted after this
        // loop, as they have no slot in this round's fds.
        for (size_t i = pending.size(); i-- > 0;) {
            const bool done = fds[2 + i].revents != 0 && ReadPending(pending[i]);
            // At the deadline a connection is finished with whatever it has brought, so a request
            // cut short is still logged as bad input.
            if (done || after >= pending[i].deadline) {
                FinishPending(pending[i]);
                pending.erase(pending.begin() + static_cast<long>(i));
            }
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        // Takes all that are waiting and ends at the first accept that fails, so the listener must
        // be non-blocking.
        for (;;) {
            Fd connection(::accept4(tcp.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!connection.valid()) {
                break;
            }
            // Beyond the cap a connection is accepted all the same and then dropped; left in the
            // backlog, it would keep the listener readable and the poll from waiting.
            if (pending.size() < kMaxPendingConnections) {
                pending.push_back({std::move(connection), {}, after + kRequestReadBound});
            }
        }
    }
}

// Reads what is there; true when no more is to come: a whole envelope, bytes that cannot
// become one, the peer's close or an error.
bool Simulator::Impl::ReadPending(PendingConnection& pending) {
    uint8_t buffer[internal::kMaxEnvelope];
    // Stays above 0: a connection that reaches kMaxEnvelope is reported as done below and removed
    // by TcpLoop. With no room, recv would return 0 and look like the peer's close.
    const size_t room = internal::kMaxEnvelope - pending.bytes.size();
    const ssize_t n = ::recv(pending.fd.get(), buffer, room, 0);
    if (n < 0) {
        return errno != EAGAIN && errno != EINTR;
    }
    if (n == 0) {
        return true;
    }
    pending.bytes.insert(pending.bytes.end(), buffer, buffer + n);
    // A request with a one-byte payload takes 14 + 6 + 1 + 1 = 22 bytes: at 10 bytes the total is
    // still 0, at 20 it is known but not reached, and at 22 the read is done.
    const long total = internal::ExpectedEnvelopeSize(pending.bytes.data(), pending.bytes.size());
    return total < 0 || (total > 0 && pending.bytes.size() >= static_cast<size_t>(total)) ||
           pending.bytes.size() >= internal::kMaxEnvelope;
}

// Hands what a connection brought to its device; one that brought nothing carried no request.
void Simulator::Impl::FinishPending(const PendingConnection& pending) {
    // If the local address cannot be had, the bytes are dropped without a log entry, since no
    // device can be named for them.
    Ipv4 local{};
    if (!pending.bytes.empty() && internal::LocalAddress(pending.fd.get(), &local)) {
        HandleTcpRequest(local, pending.bytes);
    }
}

// Parses first, then settles log entry, state change and reply in one hold of `mutex`, so two
// requests to a device cannot interleave. The reply is queued after the lock is released.
void Simulator::Impl::HandleTcpRequest(const Ipv4& local, const std::vector<uint8_t>& bytes) {
    internal::BadInput why{};
    const auto request = internal::ParseEnvelope(bytes.data(), bytes.size(), &why);
    if (!request) {
        RecordBadInput(local, "tcp", bytes, why);
        return;
    }
    ReplyJob job;
    internal::ReplyPlan plan;
    {
        std::lock_guard lock(mutex);
        DeviceState* device = Find(local);
        const Clock::Millis now = clock->Now();
        if (device == nullptr) {
            Record(local, "tcp", *request, now, kIgnoredNoSuchDevice);
            return;
        }
        // Position in `devices`, from the pointer's distance to the first element: &devices[2]
        // gives 2. The job carries it beyond the lock in place of a pointer.
        const size_t index = static_cast<size_t>(device - devices.data());
        // Read before this request is counted, so a request never overlaps itself.
        const bool overlap = inProgress[index] > 0;
        if (now < device->downUntil) {
            Record(local, "tcp", *request, now, kIgnoredDeviceDown, overlap);
            return;
        }
        Record(local, "tcp", *request, now, {}, overlap);
        internal::CommandReply reply;
        if (const auto it = device->replyOverrides.find(request->code);
            it != device->replyOverrides.end()) {
            // The override replaces the command: HandleCommand does not run, so no state changes
            // and no reboot follows. The mask keeps the code in 16 bits: 19 is answered as 20, and
            // 0xFFFF as 0.
            reply = {(request->code + 1) & 0xFFFF, it->second, internal::AfterReply::kNothing};
        } else {
            reply = internal::HandleCommand(*device, request->code, request->payload, Context(now));
        }
        // Plan and source address are settled before the reboot or reset below, so the reply
        // reflects the device as the request found it.
        plan = internal::PlanReply(reply.code, reply.payload, request->code, device->faults, false);
        // Braces evaluate from left to right, so ReplySource reads the plan before its sends are
        // moved out. Only `silent` and `delay` are used from the plan after this.
        job = {false, ReplySource(index, plan), request->host, request->port,
               std::move(plan.sends)};
        job.tracked = !plan.silent;
        job.device = index;
        // Raised before the job is queued, so a fast worker cannot report the reply written before
        // it was counted. A silent plan queues no job, and nothing would take its count back.
        inProgress[index] += plan.silent ? 0 : 1;
        if (reply.after == internal::AfterReply::kReboot) {
            internal::Reboot(*device, now, options.rebootDowntime);
            Reindex();
        } else if (reply.after == internal::AfterReply::kFactoryReset) {
            internal::FactoryReset(*device, now, options.factoryResetDowntime, options.txCount,
                                   options.firstNumber);
        }
    }
    if (!plan.silent) {
        Enqueue(plan.delay, std::move(job));
    }
}

// UDP: scan queries. A query sent to a device's own address reaches that device; any other
// destination (a broadcast, the simulator's bind address) reaches every device.
void Simulator::Impl::UdpLoop() {
    while (!stop.Stopped()) {
        pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {udp.get(), POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || stop.Stopped()) {
            continue;
        }
        internal::Received datagram;
        // The limit is tested before the receive, so the 65th datagram stays in the socket for the
        // next wake instead of being read and lost. Going back to the poll lets a stop through
        // under a steady stream.
        for (int i = 0; i < kDatagramsPerWake && internal::ReceiveDatagram(udp.get(), &datagram);
             ++i) {
            HandleDatagram(datagram);
        }
    }
}

// Answers are collected under `mutex` and sent after it is released, since a send may take up to
// kIoBound and would hold up the TCP side.
void Simulator::Impl::HandleDatagram(const internal::Received& datagram) {
    internal::BadInput why{};
    const auto request =
        internal::ParseEnvelope(datagram.bytes.data(), datagram.bytes.size(), &why);
    if (!request) {
        RecordBadInput(datagram.destination, "udp", datagram.bytes, why);
        return;
    }
    if (request->code != internal::kScanQueryCode) {
        Record(datagram.destination, "udp", *request, clock->Now(), kIgnoredNotAScanQuery);
        return;
    }
    std::vector<internal::Datagram> immediate;
    std::vector<std::pair<internal::ReplyPlan, ReplyJob>> shaped;
    {
        std::lock_guard lock(mutex);
        const Clock::Millis now = clock->Now();
        // The devices asked are the half-open range [first, last): a query to the device at index
        // 2 gives [2, 3), a broadcast all of them.
        size_t first = 0;
        size_t last = devices.size();
        if (DeviceState* only = Find(datagram.destination)) {
            first = static_cast<size_t>(only - devices.data());
            last = first + 1;
        } else if (!options.strayQueriesReachAll) {
            Record(datagram.destination, "udp", *request, now, kIgnoredNoSuchDevice);
            return;
        }
        // One datagram makes one log entry however many devices it reaches; it counts as ignored
        // only when none of them is up.
        const bool anyUp = std::any_of(devices.begin() + static_cast<long>(first),
                                       devices.begin() + static_cast<long>(last),
                                       [&](const DeviceState& d) { return now >= d.downUntil; });
        Record(datagram.destination, "udp", *request, now, anyUp ? "" : kIgnoredDeviceDown);
        for (size_t i = first; i < last; ++i) {
            DeviceState& device = devices[i];
            if (now < device.downUntil) {
                continue;
            }
            // Spent only by a device that is up, and before asking whether the query is meant for
            // it: with a value of 3, three queries are lost and the fourth is considered.
            if (Fault* drop = device.FindFault(FaultKind::kDropQueries);
                drop != nullptr && drop->value > 0) {
                --drop->value;
                continue;
            }
            if (!internal::AnswersQuery(device, request->payload)) {
                continue;
            }
            const auto it = device.replyOverrides.find(internal::kScanQueryCode);
            const std::vector<uint8_t> payload =
                it != device.replyOverrides.end() ? it->second : internal::ScanRecord(device);
            internal::ReplyPlan plan =
                internal::PlanReply(internal::kScanQueryCode + 1, payload, internal::kScanQueryCode,
                                    device.faults, true);
            if (plan.silent) {
                continue;
            }
            if (plan.Plain()) {
                immediate.push_back({device.address(), request->host, request->port,
                                     std::move(plan.sends.front().bytes)});
                continue;
            }
            // `inProgress` is not raised here, so scan queries never make a command look
            // overlapped.
            ReplyJob job{true, ReplySource(i, plan), request->host, request->port,
                         std::move(plan.sends)};
            shaped.emplace_back(std::move(plan), std::move(job));
        }
    }
    internal::SendDatagrams(udp.get(), immediate, kIoBound, stop.Fd());
    for (auto& [plan, job] : shaped) {
        Enqueue(plan.delay, std::move(job));
    }
}

// The delay is in the simulator's clock and is turned into real time here, because workers wait on
// the steady clock: at tenfold speed, 3000 ms fall due after 300 ms.
void Simulator::Impl::Enqueue(Clock::Millis delay, ReplyJob job) {
    const auto due = SteadyClock::now() + clock->ToReal(delay);
    {
        std::lock_guard lock(queueMutex);
        queue.emplace(due, std::move(job));
    }
    queueChanged.notify_one();
}

void Simulator::Impl::ReplyLoop() {
    for (;;) {
        ReplyJob job;
        {
            std::unique_lock lock(queueMutex);
            // Every wake starts over from the stop check, which covers spurious wakes and a newly
            // queued job that is due sooner. Jobs still queued at a stop are not sent.
            for (;;) {
                if (stop.Stopped()) {
                    return;
                }
                if (queue.empty()) {
                    // Has no time limit: whoever raises `stop` must also notify `queueChanged`, or
                    // an idle worker sleeps on.
                    queueChanged.wait(lock);
                } else if (queue.begin()->first > SteadyClock::now()) {
                    // A copy: another worker may take (and free) that job while this one waits.
                    const auto due = queue.begin()->first;
                    queueChanged.wait_until(lock, due);
                } else {
                    job = std::move(queue.begin()->second);
                    queue.erase(queue.begin());
                    break;
                }
            }
        }
        // Runs without the queue lock, so a slow peer holds up this worker and not the others.
        Execute(job);
    }
}

// Sends the transmissions in order, over TCP on one connection until one asks for a new one. A
// stopped pause, a failed connect or a failed write gives up the rest of the reply.
void Simulator::Impl::Execute(const ReplyJob& job) {
    // The request is done with once the reply's last write begins: a host that has the whole
    // reply may send its next request at once, and must not find this one still in progress.
    // A reply that cannot go out ends it too.
    struct Written {
        Impl* impl;
        const ReplyJob* job;
        void Now() {
            if (job != nullptr) {
                impl->ReplyWritten(*job);
                job = nullptr;
            }
        }
        // Covers the early returns, and UDP jobs, which never reach the call in the loop. Clearing
        // `job` makes the report happen once.
        ~Written() { Now(); }
    } written{this, &job};
    Fd connection;
    for (const internal::Transmission& send : job.sends) {
        if (send.pauseBefore.count() > 0 && !clock->SleepFor(send.pauseBefore, &stop)) {
            return;
        }
        if (job.udp) {
            internal::SendDatagrams(udp.get(),
                                    {{job.source, job.destination, job.port, send.bytes}}, kIoBound,
                                    stop.Fd());
            continue;
        }
        if (send.newConnection || !connection.valid()) {
            // Closes the old connection before the next connect, which may take seconds, so the
            // host sees the first part end before the second begins.
            connection.Reset();
            connection = internal::ConnectFrom(job.source, job.destination, job.port,
                                               kReplyConnectBound, stop.Fd());
        }
        // After the connect and before the write: the request still counts as in progress while
        // the connection is being made.
        if (&send == &job.sends.back()) {
            written.Now();
        }
        if (!connection.valid() ||
            !internal::WriteAll(connection.get(), send.bytes, kIoBound, stop.Fd())) {
            return;
        }
    }
}

}  // namespace kora::sim
