#pragma once

#include "AppDelegate.h"
#include "ApplicationQuitter.h"
#include "Composition.h"
#include "platform/TerminationRequests.h"

#include <QFuture>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace kelpa {

class ViewController;

// What the main interface definition is on macOS: the delegate, the one window and its content
// controller, created in that order and launched. Main thread, with a QApplication.
class InstallerApplication {
public:
    struct Parts {
        ServiceFactories services;
        // The running program's bundle folder: text tables and the icon come from its resources.
        QString bundlePath;
        // Removes leftovers of earlier runs; empty for the real clean-up.
        std::function<void()> cleanUp;
        // Ends the event loop once the flow is closed; empty for QCoreApplication::quit().
        std::function<void()> endLoop;
    };

    explicit InstallerApplication(Parts parts);
    ~InstallerApplication();

    // Loads the texts, builds the window with its controller (which composes the object graph),
    // loads the view, lets the delegate finish launching (clean-up, then the window's shape) and
    // shows the window. The flow starts once the event loop runs. From then on the window's close,
    // the keyboard's quit, an alert's button and SIGTERM or SIGINT all end the application through
    // the quitter.
    void launch();

    // Shows the window in front of the others and gives it the focus, as a later installer of the same
    // user asks before it ends.
    void bringWindowForward();

    // The program's exit status for how the flow stands now (FailureClass.h); read once the loop
    // has ended.
    int exitStatus() const;

    QWidget* window() const { return m_window.get(); }
    ViewController* viewController() const { return m_viewController; }
    AppDelegate& delegate() { return m_delegate; }
    ApplicationQuitter& quitter() { return m_quitter; }

private:
    Parts m_parts;
    AppDelegate m_delegate;
    ApplicationQuitter m_quitter;
    QFuture<QImage> m_icon;  // the bundle's icon, read on the pool from construction on
    std::unique_ptr<TerminationRequests> m_terminationRequests;
    std::unique_ptr<QWidget> m_window;
    ViewController* m_viewController = nullptr;  // owned by the window
};

}  // namespace kelpa
