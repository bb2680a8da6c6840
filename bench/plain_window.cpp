// The start-up benchmark's reference: a Qt Widgets application with one
// plain window of the main window's size and nothing else linked in. It
// shows the window, says so on its standard output and runs its loop.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1100, 720);
    window.show();
    QTimer::singleShot(0, &window, [] {
        std::printf("shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
