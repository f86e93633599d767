/*
 * Moves database writes off the caller's thread and brings the results back to it. write() only
 * appends to a queue; writeNext() sends the whole queue as one batch to the worker's thread, and
 * written() comes back to this object's thread to run the callbacks and start the next batch if
 * events have queued meanwhile. m_writing keeps a single batch in flight.
 */
#include "EventWriter.h"

#include <QTextStream>

namespace kelpa::collector {

EventWriter::EventWriter(DatabaseOptions options)
    : m_worker(new QObject), m_store(std::make_unique<EventStore>(std::move(options))) {
    // The worker has no parent, as moveToThread() requires; functors invoked on it then run on
    // m_thread, one after another.
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("event writer"));
    m_thread.start();
}

EventWriter::~EventWriter() {
    // The store's connection belongs to the writer's thread and is closed there.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_store.reset(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

bool EventWriter::start(QString* error) {
    bool opened = false;
    // Blocking until the functor has run keeps the captured references valid and opened ready to
    // return.
    QMetaObject::invokeMethod(
        m_worker, [&] { opened = m_store->open(error); }, Qt::BlockingQueuedConnection);
    return opened;
}

void EventWriter::write(StoredEvent event, Done done) {
    m_queued.append(std::move(event));
    m_queuedDone.append(std::move(done));
    if (!m_writing) writeNext();
}

void EventWriter::writeNext() {
    m_writing = true;
    // The callbacks leave their queue together with the events, so index i means the same event in
    // both lists.
    m_writingDone = std::exchange(m_queuedDone, {});
    QMetaObject::invokeMethod(m_worker, [this, batch = std::exchange(m_queued, {})] {
        QString error;
        const QList<StoreOutcome> outcomes = m_store->write(batch, &error);
        QMetaObject::invokeMethod(
            this, [this, outcomes, error] { written(outcomes, error); }, Qt::QueuedConnection);
    });
}

void EventWriter::written(const QList<StoreOutcome>& outcomes, const QString& error) {
    // A failed batch has failed for every event, so the first outcome speaks for all.
    const bool failed = !outcomes.isEmpty() && outcomes.first() == StoreOutcome::failed;
    if (failed != m_failing) {
        QTextStream(stderr) << "kelpa-collector: "
                            << (failed ? QStringLiteral("cannot write events, answering 500: ") + error
                                       : QStringLiteral("events are written again"))
                            << Qt::endl;
        m_failing = failed;
    }
    // Callbacks may queue further events (the next request of a connection): they wait for the
    // next batch, which starts once every answer of this one is out.
    const QList<Done> done = std::exchange(m_writingDone, {});
    for (qsizetype i = 0; i < done.size(); ++i) done[i](outcomes.value(i, StoreOutcome::failed));
    m_writing = false;
    if (!m_queued.isEmpty()) writeNext();
}

}  // namespace kelpa::collector
