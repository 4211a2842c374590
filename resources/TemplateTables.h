/*
 * Declares the accessors through which the lookup reaches tables private to their source files; a
 * new dialog needs a declaration here and a case in FindDialogTemplate.
 */
#pragma once

#include "resources/DialogTemplate.h"

// The tables behind FindDialogTemplate, one function per dialog.

namespace kora::res {

const DialogTemplate& AboutBoxTemplate();
const DialogTemplate& DeviceScanTemplate();
const DialogTemplate& TxSetupTemplate();
const DialogTemplate& RxSetupTemplate();
const DialogTemplate& TxUpgradeTemplate();
const DialogTemplate& RxUpgradeTemplate();
const DialogTemplate& DevicesTemplate();
const DialogTemplate& RoutingTemplate();
const DialogTemplate& RolloutTemplate();
const DialogTemplate& SitePlanTemplate();

}  // namespace kora::res
