// kelpa-installer: hands over to the application and exits with status 0 when it ends.
#include "app/InstallerApplication.h"
#include "app/RealServices.h"
#include "app/StallProbe.h"
#include "platform/MainBundle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QThreadPool>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The system's fonts are read on the pool while the window and the object graph are built, so
    // the first text laid out finds them ready.
    QThreadPool::globalInstance()->start([] { (void)QFontDatabase::families(); });
    kelpa::stallprobe::start();  // empty unless built with KELPA_STALL_PROBE
    kelpa::InstallerApplication installer({kelpa::realServiceFactories(), kelpa::mainBundlePath(), {}});
    installer.launch();
    QApplication::exec();
    return 0;
}
