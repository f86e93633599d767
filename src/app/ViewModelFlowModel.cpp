#include "ViewModelFlowModel.h"

#include "StallProbe.h"

namespace kelpa {

ViewModelFlowModel::ViewModelFlowModel(std::unique_ptr<InstallerViewModel> viewModel, QObject* parent)
    : InstallFlowModel(parent), m_viewModel(std::move(viewModel)) {
    connect(m_viewModel.get(), &InstallerViewModel::stateChanged, this, &InstallFlowModel::stateChanged);
    // A build with the stall probe counts main-thread delays per state; empty otherwise.
    connect(m_viewModel.get(), &InstallerViewModel::stateChanged, this,
            [](const InstallState& state) { stallprobe::enterPhase(state.kind()); });
    connect(m_viewModel.get(), &InstallerViewModel::showReinstallPromptChanged, this,
            &InstallFlowModel::showReinstallPromptChanged);
}

ViewModelFlowModel::~ViewModelFlowModel() = default;

}  // namespace kelpa
