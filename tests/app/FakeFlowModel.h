#pragma once

#include "app/InstallFlowModel.h"

namespace kelpa::test {

// A flow the test drives by hand: publish() assigns and announces a state at once, the way the view
// model does; start() and downloadAndInstall() only count their calls.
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

    void publish(InstallState state) {
        m_state = std::move(state);
        Q_EMIT stateChanged(m_state);
    }

    int starts = 0;
    int reinstalls = 0;

private:
    InstallState m_state = InstallState::idle();
    bool m_showReinstallPrompt = false;
};

}  // namespace kelpa::test
