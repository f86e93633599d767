// kelpa-installer: hands over to the application and exits with a status that says how the
// installation ended (FailureClass.h; README lists them).
#include "app/InstallerApplication.h"
#include "app/LaunchCleanUp.h"
#include "app/RealServices.h"
#include "app/StallProbe.h"
#include "app/ViewController.h"
#include "platform/FontConfiguration.h"
#include "platform/InstanceLock.h"
#include "platform/MainBundle.h"
#include "platform/SystemLog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QThreadPool>

int main(int argc, char** argv) {
    kelpa::useSystemLog();
    // One installer per user. A later one asks the running one to come forward and ends at once,
    // before it shows, sends or removes anything.
    const QString lockFolder = kelpa::instanceLockFolder();
    auto lock = kelpa::InstanceLock::acquire(lockFolder);
    if (!lock.ok() && kelpa::InstanceLock::isHeldElsewhere(lock.error())) {
        (void)kelpa::requestActivation(lockFolder);
        return 0;
    }
    // Holding the lock, no other installer of this user runs, so every leftover of an earlier run
    // goes at once; when the lock could not be taken at all, that cannot be told.
    const bool alone = lock.ok();

    // The system's font configuration is read on the pool while the application object is made;
    // the font database finds it there.
    QThreadPool::globalInstance()->start(&kelpa::loadSystemFontConfiguration);

    QApplication application(argc, argv);
    // The system's fonts, and those the status line falls back on, are looked up on the pool while
    // the window and the object graph are built, so the first text laid out finds them ready.
    QThreadPool::globalInstance()->start([labelFont = QApplication::font("QLabel")] {
        (void)QFontMetrics(kelpa::ViewController::statusFont(labelFont)).height();
    });
    kelpa::stallprobe::start();  // empty unless built with KELPA_STALL_PROBE
    kelpa::InstallerApplication installer({kelpa::realServiceFactories(),
                                           kelpa::mainBundlePath(),
                                           [alone] { kelpa::cleanUpLeftoversOfEarlierRuns(alone); },
                                           {}});
    installer.launch();
    if (alone) (void)(*lock)->listenForActivation([&installer] { installer.bringWindowForward(); });
    QApplication::exec();
    if (alone) (*lock)->stopListening();  // before the application object goes; the lock stays to the end
    return installer.exitStatus();
}
