// Program entry. Until the main window lands this opens an empty placeholder window.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Tolvex Downloader");
    window.resize(1000, 700);
    window.show();
    return app.exec();
}
