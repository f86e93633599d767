#pragma once

#include <QList>
#include <QObject>

#include <functional>

class QWidget;

namespace kelpa {

// The application's delegate and the installer window's: clears leftovers of earlier runs at launch,
// then fixes the one window's size and looks. It never holds up closing or quitting. Main thread.
class AppDelegate final : public QObject {
    Q_OBJECT
public:
    // cleanUp removes stale downloads; the default is the real clean-up of the temporary directory,
    // run on the global thread pool.
    explicit AppDelegate(std::function<void()> cleanUp = {}, QObject* parent = nullptr);

    // Runs the clean-up to its end, then configures the first of the windows, if any.
    void applicationDidFinishLaunching(const QList<QWidget*>& windows);
    // Closing is always allowed, at any stage of the install.
    bool windowShouldClose(QWidget*) const { return true; }
    // The application may always end at once.
    bool applicationShouldTerminate() const { return true; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void configureWindow(QWidget* window);

    std::function<void()> m_cleanUp;
};

}  // namespace kelpa
