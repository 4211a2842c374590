// A scan query broadcast out of one interface, inside a network namespace this test makes:
// one veth interface with an address and no default route. Skips when namespaces are not
// available to this user.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/Link.h"
#include "link/LinkIo.h"

namespace kora {
namespace {

// Forks a child that moves into a network namespace of its own, builds a veth pair there and sends
// one broadcast query through a Link, while the parent only waits and turns the exit code into a
// test result. Each check in the child ends it with its own code: 0 passes, 77 skips, and 2 to 8
// tell which check failed. The device socket is bound before the link is made, because the port
// the kernel gives it goes into the link's endpoints.
constexpr int kSkip = 77;
constexpr Ipv4 kInterfaceIp{10, 9, 0, 1};
// Code 0x00FE with one data byte. The length 2 counts that byte and its checksum, and the header
// sum 0xFE + 0x02 = 0x100 keeps only its low byte, 0x00.
const uint8_t kQuery[] = {0x74, 0x00, 0xFE, 0x00, 0x02, 0x00, 0x02, 0x02};

// The flush pushes the text to the kernel here, so a refused write shows in the result just as a
// failed open does.
bool WriteFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// Enters a user and network namespace of its own (root may skip the user namespace).
bool EnterNamespace() {
    // Both ids are read before unshare: inside a new user namespace without a mapping they would
    // read as the overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        // The order is fixed: an unprivileged process may write gid_map only after setgroups is
        // denied. Each map line gives id 0 inside to the caller's own id outside, for a range of
        // one.
        return WriteFile("/proc/self/setgroups", "deny") &&
               WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
               WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return uid == 0 && ::unshare(CLONE_NEWNET) == 0;
}

[[noreturn]] void Fail(int code, const char* what) {
    std::fprintf(stderr, "broadcast check failed: %s\n", what);
    // _exit does not flush stdio, so the message is flushed by hand.
    std::fflush(stderr);
    ::_exit(code);
}

// Runs in a forked child; the exit code tells the parent what happened.
[[noreturn]] void RunInNamespace() {
    if (!EnterNamespace() ||
        std::system("ip link add kv0 type veth peer name kv1 >/dev/null 2>&1 && "
                    "ip link set lo up && ip link set kv0 up && ip link set kv1 up && "
                    "ip addr add 10.9.0.1/24 brd + dev kv0") != 0) {
        ::_exit(kSkip);
    }
    const auto interfaces = Link::BroadcastInterfaces();
    // lo and kv1 are up as well, but lo is loopback and kv1 gets no IPv4 address, so neither may
    // be listed. Index 0 is no valid interface index.
    if (interfaces.size() != 1 || interfaces[0].name != "kv0" ||
        interfaces[0].address != kInterfaceIp || interfaces[0].index == 0) {
        Fail(2, "BroadcastInterfaces() should list kv0 alone");
    }
    // A device listening on any address, told where each datagram was addressed.
    linkio::UniqueFd device(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(device.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    const sockaddr_in any = ToSockaddr({0, 0, 0, 0}, 0);
    sockaddr_in bound{};
    if (::bind(device.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        !linkio::LocalAddress(device.get(), bound)) {
        Fail(3, "device socket");
    }
    LinkEndpoints endpoints;
    endpoints.hostTcpPort = 0;
    endpoints.hostUdpPort = 0;
    endpoints.deviceUdpPort = ntohs(bound.sin_port);
    Link link(endpoints, NullSink());
    link.NetworkInit();

    link.DataWriteBroadcast(interfaces[0], kQuery, sizeof kQuery);

    // A lost datagram ends in code 4 after 5 s, well inside the parent's 30 s limit.
    linkio::SetTimeout(device.get(), SO_RCVTIMEO, std::chrono::seconds(5));
    uint8_t bytes[64] = {};
    sockaddr_in from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec part{bytes, sizeof bytes};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(device.get(), &message, 0);
    // 8 marker bytes, 4 address bytes, 2 port bytes and the 8-byte query make 22. The 64-byte
    // buffer leaves room for a longer datagram to show as a wrong size.
    if (got != 22) {
        Fail(4, "the device did not receive one 22-byte envelope");
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    in_pktinfo info{};
    if (header == nullptr || header->cmsg_type != IP_PKTINFO) {
        Fail(5, "no packet information");
    }
    std::memcpy(&info, CMSG_DATA(header), sizeof info);
    if (info.ipi_addr.s_addr != INADDR_BROADCAST) {
        Fail(6, "not sent to 255.255.255.255");
    }
    if (ToIpv4(from) != kInterfaceIp) {
        Fail(7, "not sent from the interface address");
    }
    const uint16_t port = link.UdpPort();
    std::vector<uint8_t> expected{'K', 'O', 'R', 'A', '_', 'C', 'M', 'D'};
    expected.insert(expected.end(), kInterfaceIp.begin(), kInterfaceIp.end());
    expected.push_back(static_cast<uint8_t>(port >> 8));
    expected.push_back(static_cast<uint8_t>(port));
    expected.insert(expected.end(), std::begin(kQuery), std::end(kQuery));
    if (std::vector<uint8_t>(bytes, bytes + got) != expected) {
        Fail(8, "the envelope should name the interface address and the link's UDP port");
    }
    ::_exit(0);
}

TEST(LinkBroadcastTest, QueryLeavesTheInterfaceWithoutADefaultRoute) {
    // The namespace change stays in the child. The fork also leaves it with a single thread, which
    // unshare requires for a new user namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RunInNamespace();
    }
    int status = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // WNOHANG returns 0 while the child still runs, so the loop can keep its own deadline. After a
    // kill the second waitpid reaps the child.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > bound) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the namespace check hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) {
        GTEST_SKIP() << "no network namespace available to this user";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
}  // namespace kora
