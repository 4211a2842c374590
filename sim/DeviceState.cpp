/*
 * Builds a device's starting state and gives access to its name and faults. FactoryDevice derives
 * name, addresses, group and MAC from the kind, number and address, so equal arguments give an
 * equal device.
 */
#include "sim/DeviceState.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kora::sim {

std::string DeviceState::NameText() const {
    // A name that fills all 32 bytes has no zero; the search then stops at the array's end.
    const auto end = std::find(name.begin(), name.end(), uint8_t{0});
    return std::string(name.begin(), end);
}

void DeviceState::SetName(const std::string& text) {
    name.fill(0);
    std::copy_n(text.begin(), std::min(text.size(), name.size()), name.begin());
}

const Fault* DeviceState::FindFault(FaultKind faultKind) const {
    for (const Fault& fault : faults) {
        if (fault.kind == faultKind) {
            return &fault;
        }
    }
    return nullptr;
}

Fault* DeviceState::FindFault(FaultKind faultKind) {
    // std::as_const selects the const overload; without it this function would call itself
    // forever.
    return const_cast<Fault*>(std::as_const(*this).FindFault(faultKind));
}

DeviceState FactoryDevice(DeviceKind kind, int number, const Ipv4& address, int txCount,
                          int firstNumber) {
    DeviceState device;
    device.kind = kind;
    device.number = number;
    const bool tx = kind == DeviceKind::kTx;

    char name[kTextField + 1];
    // Three digits is a minimum: number 7 gives "007", number 1000 keeps all four.
    std::snprintf(name, sizeof name, "KORA-%s-%03d", tx ? "TX" : "RX", number);
    device.SetName(name);

    device.running.address = address;
    device.running.netmask = {255, 255, 255, 0};
    // Keeps the gateway from being the device itself: host 1 gets 254, any other host gets 1.
    const uint8_t gatewayHost = address[3] == 1 ? 254 : 1;
    device.running.gateway = {address[0], address[1], address[2], gatewayHost};
    device.configured = device.running;

    // A receiver follows a transmitter: the group IDs pair them up round the transmitters.
    const int group = tx || txCount <= 0 ? number : firstNumber + (number - firstNumber) % txCount;
    // With two transmitters numbered from 1, receiver 3 gets 1 + 2 % 2 = group 1 and receiver 4
    // gets group 2. With no transmitters a receiver uses its own number, which avoids a modulo by
    // zero.
    device.groupId = static_cast<uint16_t>(group);
    // Locally administered, "KO", then T or R and the number.
    device.mac = {0x02,
                  0x4B,
                  0x4F,
                  static_cast<uint8_t>(tx ? 'T' : 'R'),
                  static_cast<uint8_t>(number >> 8),
                  static_cast<uint8_t>(number)};
    device.hdcp = tx && number % 2 == 0 ? 1 : 0;
    if (tx) {
        device.txFirmwareVersion = "TX-FW 2.4.1 (2024-05-14)";
        device.encoderFirmwareVersion = "ENC-FW 1.9.3";
    } else {
        device.firmwareVersion = "RX-FW 2.4.1 (2024-05-14)";
    }
    return device;
}

}  // namespace kora::sim
