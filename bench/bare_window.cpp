// The references of the start-up benchmark: a bare Qt Widgets window of the size of Calvora's main
// window, shown at once. It does nothing else. With --text it shows one line of text in the
// application's font as well, so its first paint also sets up fonts and lays out text, as any window
// with words in it must.

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.resize(1180, 760);
    if (app.arguments().contains(QStringLiteral("--text"))) {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Virtual Machines"), &window), 0, Qt::AlignLeft | Qt::AlignTop);
    }
    window.show();
    return app.exec();
}
