#pragma once

#include "EventStore.h"

#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

namespace kelpa::collector {

// Writes events on a thread of its own, so that the server goes on reading and answering while the
// database works. Events that arrive while a batch is being written go into the next batch: one
// commit, one flush to disk, serves every event that waited for it.
class EventWriter : public QObject {
public:
    using Done = std::function<void(StoreOutcome)>;

    explicit EventWriter(DatabaseOptions options);
    ~EventWriter() override;  // waits for the batch being written

    // Opens the database on the writer's thread; false with a reason on failure.
    bool start(QString* error);
    // Queues the event; done is called on this object's thread once its batch was written or failed.
    void write(StoredEvent event, Done done);

private:
    void writeNext();
    void written(const QList<StoreOutcome>& outcomes, const QString& error);

    QThread m_thread;
    QObject* m_worker;  // lives on m_thread; so does m_store
    std::unique_ptr<EventStore> m_store;
    QList<StoredEvent> m_queued;
    QList<Done> m_queuedDone;
    QList<Done> m_writingDone;
    bool m_writing = false;
    bool m_failing = false;  // the last batch failed: said once, and once when it works again
};

}  // namespace kelpa::collector
