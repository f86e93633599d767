#include "ViewModelFlowModel.h"

namespace kelpa {

ViewModelFlowModel::ViewModelFlowModel(std::unique_ptr<InstallerViewModel> viewModel, QObject* parent)
    : InstallFlowModel(parent), m_viewModel(std::move(viewModel)) {
    connect(m_viewModel.get(), &InstallerViewModel::stateChanged, this, &InstallFlowModel::stateChanged);
    connect(m_viewModel.get(), &InstallerViewModel::showReinstallPromptChanged, this,
            &InstallFlowModel::showReinstallPromptChanged);
}

ViewModelFlowModel::~ViewModelFlowModel() = default;

}  // namespace kelpa
