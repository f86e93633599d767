// kelpa-demo-screenshot: takes screenshots of the X display on request, so the demo can catch a
// window in a state that lasts only a moment. Connected once, it reads one request per line from
// standard input, "PATH [X Y WIDTH HEIGHT]", saves that part of the screen (all of it without a
// rectangle) as PNG and answers "saved PATH" or "failed PATH" on standard output.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QTextStream in(stdin);
    QTextStream out(stdout);
    QSocketNotifier requests(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&requests, &QSocketNotifier::activated, &app, [&] {
        QString line;
        if (!in.readLineInto(&line)) {
            QCoreApplication::quit();  // the demo closed the pipe
            return;
        }
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty()) return;
        QScreen* screen = QGuiApplication::primaryScreen();
        QPixmap shot;
        if (screen) {
            if (words.size() == 5)
                shot = screen->grabWindow(0, words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt());
            else
                shot = screen->grabWindow(0);
        }
        const bool saved = !shot.isNull() && shot.save(words[0], "PNG");
        out << (saved ? "saved " : "failed ") << words[0] << Qt::endl;
    });
    return app.exec();
}
