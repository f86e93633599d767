#pragma once

#include "InstallFlowModel.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace kelpa {

// The one way the application ends before the flow is done, whatever asks for it (the window's
// close, the keyboard, an alert's button, a termination signal): for the user it is immediate, as
// every window goes at once; then, off-screen, the flow is closed (a running copy finishes or leaves
// the old installation, a download is paused for a later run, no prompt appears and nothing is
// launched, the archive is deleted), and only then the event loop ends. Main thread.
class ApplicationQuitter final : public QObject {
    Q_OBJECT
public:
    // endLoop ends the event loop; the default is QCoreApplication::quit().
    explicit ApplicationQuitter(std::function<void()> endLoop = {}, QObject* parent = nullptr);

    // The flow to close first; none: the loop ends at once.
    void setFlow(InstallFlowModel* flow) { m_flow = flow; }
    // Hides every window and starts the ending; later requests change nothing.
    void requestQuit();
    bool isQuitting() const { return m_quitting; }

private:
    std::function<void()> m_endLoop;
    QPointer<InstallFlowModel> m_flow;
    bool m_quitting = false;
};

}  // namespace kelpa
