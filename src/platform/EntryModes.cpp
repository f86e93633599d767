/*
 * Packs paths end to end in one buffer and binary-searches records of offset and length, so find()
 * needs a sort() after the last add().
 */
#include "platform/EntryModes.h"

#include <algorithm>

namespace kelpa {

void EntryModes::add(QByteArrayView path, unsigned mode) {
    m_entries.push_back(
        {static_cast<quint32>(m_paths.size()), static_cast<quint32>(path.size()), static_cast<quint16>(mode & 07777)});
    m_paths.append(path);
}

void EntryModes::sort() {
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [this](const Entry& a, const Entry& b) { return pathOf(a) < pathOf(b); });
    m_paths.squeeze();
    m_entries.shrink_to_fit();
}

std::optional<unsigned> EntryModes::find(QByteArrayView path) const {
    // The search lands just past equal paths, and the stable sort kept their order: for a, b, b it
    // stops at 3, and record 2 is the later b.
    const auto after = std::upper_bound(m_entries.begin(), m_entries.end(), path,
                                        [this](QByteArrayView p, const Entry& entry) { return p < pathOf(entry); });
    if (after == m_entries.begin() || pathOf(*std::prev(after)) != path) return std::nullopt;
    return std::prev(after)->mode;
}

}  // namespace kelpa
