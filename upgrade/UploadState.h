#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kora {

// Codes of `uploadState`, shared by the Tx and Rx upgrades. The upload procedure sets 0, 2
// (when told not to wait), 238 and 239 itself; every other value is the device's own, from a
// reply 38 status byte or a reply 40 state, stored untranslated. A code outside this list is
// possible and must be kept as it is.
struct UploadState {
    static constexpr int32_t Uploading = 0;
    static constexpr int32_t Upgrading = 1;
    static constexpr int32_t UpgradeSuccess = 2;
    static constexpr int32_t UpgradeFailed = 3;
    static constexpr int32_t UploadFailed = 238;
    static constexpr int32_t NoResponse = 239;
    static constexpr int32_t InvalidFirmwareType = 240;
    static constexpr int32_t InvalidFirmwareSize = 241;
    static constexpr int32_t WrongUploadPosition = 242;
    static constexpr int32_t InvalidWriteSize = 243;
    static constexpr int32_t MemoryAllocationFailed = 255;
};

// The result message of an end state and its icon (information for success, error else).
struct UploadStateMessage {
    std::string_view text;
    bool isError = true;
};

// True for the codes that end the progress display with a message: 2, 3, 238 to 243, 255.
bool IsUploadEndState(int32_t code);

// The message of an end state; nullopt for 0, 1 and every code outside the table.
std::optional<UploadStateMessage> UploadStateMessageFor(int32_t code);

// Status texts of the running states: "Uploading - (%d Byte)" with the piece offset, and
// "Upgrading" followed by `dots` full stops.
std::string UploadingText(int32_t uploadPosition);
std::string UpgradingText(int dots);

// The dot count of the next "Upgrading" tick: one more, back to 0 after `maxDots` (Tx 9,
// Rx 17), so the text cycles through 0 .. maxDots dots.
int NextUpgradingDots(int dots, int maxDots);
inline constexpr int kTxUpgradingMaxDots = 9;
inline constexpr int kRxUpgradingMaxDots = 17;

// The pair an upload procedure writes as it goes and a display reads from another thread.
// `acceptedBytes` counts the image bytes the device has accepted, so a cancelled upload can
// say where it stopped.
struct UploadProgress {
    std::atomic<int32_t> uploadPosition{0};
    std::atomic<int32_t> uploadState{UploadState::Uploading};
    std::atomic<int32_t> acceptedBytes{0};

    // Back to "Uploading at offset 0", before an upload starts and its display is shown.
    void Reset() {
        uploadPosition.store(0);
        uploadState.store(UploadState::Uploading);
        acceptedBytes.store(0);
    }
};

}  // namespace kora
