// The peer of the first-frame benchmark: the least a Qt Widgets program does to show a 540 x 90
// window. At the first paint of the window it writes the wall-clock time to standard error, in the
// form the installer's stall probe uses, and quits.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

class Window final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        if (m_painted) return;
        m_painted = true;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::fprintf(stderr, "stall probe: first frame at %lld.%09ld\n", static_cast<long long>(now.tv_sec),
                     now.tv_nsec);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

private:
    bool m_painted = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    Window window;
    window.setFixedSize(540, 90);
    window.show();
    return QApplication::exec();
}
