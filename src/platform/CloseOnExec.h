#pragma once

#include <vector>

namespace kelpa {

// Marks close-on-exec every descriptor opened during its lifetime that is not marked already, for
// libraries that open descriptors of their own without the flag (libcurl's wake-up pair). A
// descriptor another thread opens meanwhile gets the flag too, which is harmless: no descriptor of
// this program is ever meant for a child.
class NewDescriptorsCloseOnExec {
public:
    NewDescriptorsCloseOnExec();
    ~NewDescriptorsCloseOnExec();
    NewDescriptorsCloseOnExec(const NewDescriptorsCloseOnExec&) = delete;
    NewDescriptorsCloseOnExec& operator=(const NewDescriptorsCloseOnExec&) = delete;

private:
    std::vector<int> m_before;
};

}  // namespace kelpa
