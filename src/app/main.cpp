#include <QApplication>
#include <QMainWindow>

// Calvora's entry point. It takes no command-line arguments of its own.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calvora"));
    QApplication::setOrganizationDomain(QStringLiteral("calvora.org"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Calvora"));
    window.resize(1100, 700);
    window.show();
    return app.exec();
}
