#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

namespace kelpa {

// The permission bits an archive gives its entries, by each entry's path as extracted
// ("kelpa.app/Contents/MacOS/kelpa": no "./" in front, no "/" at the end). An archive may name a
// hundred thousand entries, so the paths are held in one buffer and looked up through a sorted
// index of small records rather than as one string each.
class EntryModes {
public:
    // Adds an entry; call sort() once every entry is added.
    void add(QByteArrayView path, unsigned mode);
    // Orders the entries for lookup; of equal paths the one added last stands, as it is the one the
    // extraction leaves.
    void sort();
    // The mode of the entry at path, or none.
    std::optional<unsigned> find(QByteArrayView path) const;
    size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        quint32 offset;
        quint32 length;
        quint16 mode;
    };
    QByteArrayView pathOf(const Entry& entry) const {
        return QByteArrayView(m_paths).sliced(entry.offset, entry.length);
    }

    QByteArray m_paths;
    std::vector<Entry> m_entries;
};

}  // namespace kelpa
