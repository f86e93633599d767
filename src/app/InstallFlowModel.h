#pragma once

#include "flow/InstallState.h"

#include <QCoroTask>
#include <QObject>

namespace kelpa {

// What the main view sees of the install flow: the observable state and reinstall flag, the two
// ways to run it and the way to end it. The application's implementation forwards to InstallerViewModel; tests drive
// the view with a fake. Main thread only.
class InstallFlowModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~InstallFlowModel() override = default;

    virtual InstallState state() const = 0;
    virtual bool showReinstallPrompt() const = 0;
    virtual void setShowReinstallPrompt(bool show) = 0;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> downloadAndInstall() = 0;
    // Ends the flow for quitting and returns once its work no longer uses its files.
    virtual QCoro::Task<> close() = 0;

Q_SIGNALS:
    // Every assignment, repeats included.
    void stateChanged(const kelpa::InstallState& state);
    void showReinstallPromptChanged(bool show);
};

}  // namespace kelpa
