#include "ApplicationQuitter.h"

#include "support/Detached.h"

#include <QApplication>
#include <QWidget>

namespace kelpa {
namespace {

QCoro::Task<> closeThenEnd(QPointer<InstallFlowModel> flow, std::function<void()> endLoop) {
    if (flow) co_await flow->close();
    endLoop();
}

}  // namespace

ApplicationQuitter::ApplicationQuitter(std::function<void()> endLoop, QObject* parent)
    : QObject(parent), m_endLoop(std::move(endLoop)) {
    if (!m_endLoop) m_endLoop = [] { QCoreApplication::quit(); };
}

void ApplicationQuitter::requestQuit() {
    if (m_quitting) return;
    m_quitting = true;
    // Gone for the user at once; alerts included, so nothing on screen asks anything any more.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) window->hide();
    startDetached(closeThenEnd(m_flow, m_endLoop));
}

}  // namespace kelpa
