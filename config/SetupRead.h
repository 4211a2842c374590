#pragma once

#include <chrono>

#include "common/Clock.h"
#include "config/DeviceStatus.h"
#include "config/SettingsTable.h"
#include "link/Device.h"

namespace kora {

class StopSignal;

// A device that has just been told to reboot or reset is given this long (11 s: a countdown
// from 10 to 0, one a second) before anything is asked of it again.
inline constexpr int kRestartCountdownFrom = 10;
inline constexpr std::chrono::milliseconds kRestartGrace{(kRestartCountdownFrom + 1) * 1000};
// The wait for link 1 after a factory reset (or a reboot the caller waits for) gives up then.
inline constexpr std::chrono::milliseconds kLinkWaitBound{120000};

// The settings read of one kind: the commands of its read order (SettingsTable.h), one per
// group of settings that share a reply, in that order. `values` is emptied first; every read
// that succeeds adds its settings. A failed read does not end the sequence. `stop` is looked
// at before each command: once it has fired no further command goes out. Returns the number
// of reads that failed or were not sent (0: everything was read).
int ReadSetup(Device& device, SetupKind kind, SettingValues& values,
              const StopSignal* stop = nullptr);

// The settings read of the Tx Setup page (ReadSetup of kTx): commands 31, 21, 25, 19, 23, 265
// (classes 0, 1, 2), 267, 269, 27, 271, in this order, by the same rules.
int ReadTxSetup(Device& device, SettingValues& setup, const StopSignal* stop = nullptr);

// The settings read of the Rx Setup page: commands 21, 25, 19, 23, 261, 27, 31, 263, 267, 269,
// by the same rules.
int ReadRxSetup(Device& device, SettingValues& setup, const StopSignal* stop = nullptr);

// One status round: command 13, then 17 if that succeeded, then 15 if that succeeded (and,
// for a receiver, 263 if that succeeded). The first failure ends the round.
DeviceStatus ReadTxStatus(Device& device, const StopSignal* stop = nullptr);
DeviceStatus ReadRxStatus(Device& device, const StopSignal* stop = nullptr);

// Asks for the link state (command 13) once a second until the device reports 1 (true), or
// `bound` has passed on `clock`, or `stop` fired (false).
bool WaitForLinkUp(Device& device, const Clock& clock,
                   std::chrono::milliseconds bound = kLinkWaitBound,
                   const StopSignal* stop = nullptr);

}  // namespace kora
