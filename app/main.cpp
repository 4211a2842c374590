// kora-control-center: finds and configures KORA video-over-IP transmitters and receivers.

#include <QApplication>

#include "app/CKORA_Control_CenterApp.h"
#include "common/OpenFileLimit.h"
#include "resources/ResourceIds.h"
#include "ui/Resources.h"

int main(int argc, char** argv) {
    kora::RaiseOpenFileLimit();
    QApplication application(argc, argv);
    // Set before InitInstance, since the window state is stored under this name.
    QApplication::setApplicationName(QStringLiteral("KORA_Control_Center"));
    QApplication::setWindowIcon(kora::ui::LoadIconResource(kora::res::IDI_KORA));
    kora::CKORA_Control_CenterApp theApp;
    // Blocks until the main window has closed, so no exec() follows; the exit code is 0 whatever
    // the modal result.
    theApp.InitInstance();
    return 0;
}
