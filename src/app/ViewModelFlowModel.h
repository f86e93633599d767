/*
 * Forwards each call of the flow interface to one owned view model, whose state and
 * reinstall-prompt signals the constructor connects to this object's own.
 */
#pragma once

#include "InstallFlowModel.h"

#include "flow/InstallerViewModel.h"

#include <memory>

namespace kelpa {

// The install flow as the main view sees it, backed by the view model it owns.
class ViewModelFlowModel final : public InstallFlowModel {
    Q_OBJECT
public:
    // The view model must not be null: its signals are connected at once.
    explicit ViewModelFlowModel(std::unique_ptr<InstallerViewModel> viewModel, QObject* parent = nullptr);
    ~ViewModelFlowModel() override;

    InstallState state() const override { return m_viewModel->state(); }
    bool showReinstallPrompt() const override { return m_viewModel->showReinstallPrompt(); }
    void setShowReinstallPrompt(bool show) override { m_viewModel->setShowReinstallPrompt(show); }
    QCoro::Task<> start() override { return m_viewModel->start(); }
    QCoro::Task<> downloadAndInstall() override { return m_viewModel->downloadAndInstall(); }
    QCoro::Task<> close() override { return m_viewModel->close(); }

    // The reference is valid only while this object lives.
    InstallerViewModel& viewModel() const { return *m_viewModel; }

private:
    // Never replaced after construction, the only place where its signals are connected.
    std::unique_ptr<InstallerViewModel> m_viewModel;
};

}  // namespace kelpa
