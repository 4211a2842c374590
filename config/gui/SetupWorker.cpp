/*
 * Builds a worker's device commands and ties them to its stop signals.
 */
#include "config/gui/SetupWorker.h"

namespace kora {

SetupWorkerDevice::SetupWorkerDevice(Link& link, const Ipv4& ip, uint8_t kind,
                                     SetupWorkerStop& stop)
    : commands(link, &stop.own), device(commands, ip, kind) {
    device.SetResultHook([&stop](int) {
        if (stop.Stopped()) {
            // A stopped group or link fires the worker's own token, the only one the commands were
            // given.
            stop.own.Stop();
        }
    });
}

}  // namespace kora
