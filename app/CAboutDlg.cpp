/*
 * Ties the About box to its dialog resource and the real clock.
 */
#include "app/CAboutDlg.h"

#include "resources/ResourceIds.h"

namespace kora {

CAboutDlg::CAboutDlg(QWidget* parent) : ui::Dialog(res::IDD_ABOUTBOX, RealClock(), parent) {}

}  // namespace kora
