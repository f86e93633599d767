#pragma once

#include "app/InstallFlowModel.h"

#include <QCoroFuture>
#include <QPromise>

#include <memory>

namespace kelpa::test {

// A flow the test drives by hand: publish() assigns and announces a state at once, the way the view
// model does; start() and downloadAndInstall() only count their calls; close() counts and, while
// holdClose is set, waits until finishClose().
class FakeFlowModel final : public InstallFlowModel {
public:
    InstallState state() const override { return m_state; }
    bool showReinstallPrompt() const override { return m_showReinstallPrompt; }
    void setShowReinstallPrompt(bool show) override {
        m_showReinstallPrompt = show;
        Q_EMIT showReinstallPromptChanged(show);
    }
    QCoro::Task<> start() override {
        ++starts;
        co_return;
    }
    QCoro::Task<> downloadAndInstall() override {
        ++reinstalls;
        co_return;
    }

    QCoro::Task<> close() override {
        ++closes;
        if (!holdClose) co_return;
        const auto gate = m_closeGate = std::make_shared<QPromise<void>>();
        gate->start();
        co_await gate->future();
    }
    void finishClose() {
        if (m_closeGate) m_closeGate->finish();
    }

    void publish(InstallState state) {
        m_state = std::move(state);
        Q_EMIT stateChanged(m_state);
    }

    int starts = 0;
    int reinstalls = 0;
    int closes = 0;
    bool holdClose = false;

private:
    std::shared_ptr<QPromise<void>> m_closeGate;
    InstallState m_state = InstallState::idle();
    bool m_showReinstallPrompt = false;
};

}  // namespace kelpa::test
