#include "gui/DataDirectory.h"
#include "gui/MainWindow.h"
#include "gui/StatusProbe.h"

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>

int main(int argc, char* argv[])
{
    Q_INIT_RESOURCE(resources);
    QApplication application(argc, argv);
    const bool withTray = QSystemTrayIcon::isSystemTrayAvailable();
    MainWindow window(withTray);
    if (!window.init(DataDirectory::locate(QDir::homePath())))
        return 1;
    window.start();
    // Without a tray a hidden window could never be opened again.
    window.setVisible(!withTray || !MainWindow::hideRequested(application.arguments()));
    StatusProbe::attachWhenAsked(&window);
    // The window goes before main returns, and with it the engine: stopped, its log ended.
    return application.exec();
}
