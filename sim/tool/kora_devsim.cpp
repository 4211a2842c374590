// kora-devsim: simulated transmitters and receivers until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "sim/DevsimCommandLine.h"
#include "sim/Simulator.h"

int main(int argc, char** argv) {
    using kora::sim::CommandLineResult;
    kora::sim::DevsimCommandLine commandLine;
    std::string message;
    switch (kora::sim::ParseDevsimCommandLine(argc, argv, &commandLine, &message)) {
        case CommandLineResult::kHelp:
            std::fputs(message.c_str(), stdout);
            return 0;
        case CommandLineResult::kBad:
            std::fprintf(stderr, "kora-devsim: %s\n", message.c_str());
            return 2;
        case CommandLineResult::kRun:
            break;
    }

    // Block the stop signals before any thread starts, so only sigwait below takes them. A
    // shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
    // sigwait: take the default action back first.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const kora::Clock clock(commandLine.speedUp);
    commandLine.options.clock = &clock;
    kora::sim::Simulator simulator(commandLine.options);
    if (!simulator.Start(&message)) {
        std::fprintf(stderr, "kora-devsim: %s\n", message.c_str());
        return 1;
    }
    for (const kora::sim::DeviceState& device : simulator.Devices()) {
        std::printf("%s %s %s\n", device.NameText().c_str(),
                    kora::FormatIpv4(device.address()).c_str(), device.IsTx() ? "Tx" : "Rx");
    }
    std::printf("serving: TCP port %u, UDP port %u\n", simulator.TcpPort(), simulator.UdpPort());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    simulator.Stop();
    return 0;
}
