// The Tx Upgrade dialog (131) and the Rx Upgrade dialog (134): one row per firmware kind
// (path, "..." picker, upgrade button), then the progress bar and the status line.

#include "resources/ResourceIds.h"
#include "resources/TemplateTables.h"

namespace kora::res {
namespace {

using K = ControlKind;

// Each row reads id, kind, text, style, x, y, width, height. The columns share edges: the edit
// ends at 7 + 236 = 243, the picker spans 247 to 265, and the button ends at 271 + 82 = 353, as
// does the progress bar (7 + 346). The second firmware row repeats the first 32 units lower.
// Upgrade buttons start disabled, so other code has to enable them.
constexpr ControlTemplate kTxUpgradeControls[] = {
    {IDC_STATIC, K::Static, "Tx Firmware:", kNone, 7, 10, 100, 9},
    {IDC_TXUP_TX_PATH, K::Edit, "", kAutoHScroll, 7, 21, 236, 13},
    {IDC_TXUP_BROWSE_TX, K::PushButton, "...", kNone, 247, 21, 18, 13},
    {IDC_TXUP_UPGRADE_TX, K::PushButton, "Upgrade Tx FW", kDisabled, 271, 21, 82, 13},
    {IDC_STATIC, K::Static, "Encoder Firmware:", kNone, 7, 42, 100, 9},
    {IDC_TXUP_ENCODER_PATH, K::Edit, "", kAutoHScroll, 7, 53, 236, 13},
    {IDC_TXUP_BROWSE_ENCODER, K::PushButton, "...", kNone, 247, 53, 18, 13},
    {IDC_TXUP_UPGRADE_ENCODER, K::PushButton, "Upgrade Encoder FW", kDisabled, 271, 53, 82, 13},
    {IDC_TXUP_PROGRESS, K::Progress, "", kNone, 7, 76, 346, 12},
    {IDC_TXUP_STATUS, K::Static, "", kNone, 7, 93, 346, 9},
};

// Same columns as the Tx table; with one firmware row the status line ends at 61 + 9 = 70, inside
// the height of 80.
constexpr ControlTemplate kRxUpgradeControls[] = {
    {IDC_STATIC, K::Static, "Rx Firmware:", kNone, 7, 8, 100, 9},
    {IDC_RXUP_PATH, K::Edit, "", kAutoHScroll, 7, 19, 236, 13},
    {IDC_RXUP_BROWSE, K::PushButton, "...", kNone, 247, 19, 18, 13},
    {IDC_RXUP_UPGRADE, K::PushButton, "Upgrade Rx FW", kDisabled, 271, 19, 82, 13},
    {IDC_RXUP_PROGRESS, K::Progress, "", kNone, 7, 42, 346, 12},
    {IDC_RXUP_STATUS, K::Static, "", kNone, 7, 61, 346, 9},
};

// Width 360 leaves a margin of 7 beyond the controls' right edge at 353, matching the left one.
constexpr DialogTemplate kTxUpgrade{IDD_TX_UPGRADE,    "Tx Upgrade", 360, 108, "MS Shell Dlg", 8,
                                    kTxUpgradeControls};
constexpr DialogTemplate kRxUpgrade{IDD_RX_UPGRADE,    "Rx Upgrade", 360, 80, "MS Shell Dlg", 8,
                                    kRxUpgradeControls};

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it.
const DialogTemplate& TxUpgradeTemplate() {
    return kTxUpgrade;
}
const DialogTemplate& RxUpgradeTemplate() {
    return kRxUpgrade;
}

}  // namespace kora::res
