#pragma once

#include "gui/VDControl.h"

#include <QMainWindow>
#include <QSystemTrayIcon>

#include <memory>

class DataDirectory;
class MyLogHandler;
class QAction;
class QLabel;
class QListWidget;
class QMenu;
struct VDPreferences;

// The one window of the program: the status, the tunnel servers, the menus and, where the
// desktop has a system tray, the tray icon that keeps the program reachable while the window is
// hidden. Without a tray the window is all there is, so closing it quits.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(bool withTray);
    // The engine stops before the log it writes to goes.
    ~MainWindow() override;

    // Whether the command line asks to start with the window hidden.
    static bool hideRequested(const QStringList& arguments);

    // Opens the log and initialises the engine; false when the engine cannot be initialised.
    bool init(const DataDirectory& directory, const VdcEntryPoints& entry = VdcEntryPoints::engine());
    // Starts the engine and takes the first snapshot of its settings.
    bool start();
    // Writes the accepted copy to the engine; it becomes the current snapshot.
    void applyPreferences(const VDPreferences& accepted);

    void setServerList(const QString& list);
    void setVisible(bool visible) override;

signals:
    // The status label shows a new status.
    void statusShown(QString status);

public slots:
    // The status, with the engine's reason beside it while the reason holds (empty: none).
    void setVdStatus(QString status, QString reason = QString());
    // The text the window and the tray's tip show for a status and its reason.
    static QString shownStatus(const QString& status, const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    // Hides the window into the tray (the close action and the title-bar button).
    void hideToTray();
    // Ends the program: the window closes instead of hiding, whether it shows or not.
    void quit();
    void showPreferences();
    void about();
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void messageClicked();

private:
    QWidget* createCentralWidget();
    void createActions();
    void createMenus();
    void createTrayIcon();
    QAction* addAction(const QString& name, const QString& text, const QString& shortcut = QString(),
                       const QString& statusTip = QString());
    void updateToolTip();
    void log(const char* text) const;

    std::unique_ptr<MyLogHandler> logger_;
    std::unique_ptr<VDControl> control_;
    std::unique_ptr<VDPreferences> preferences_;
    QLabel* statusLabel_ = nullptr;
    QListWidget* serverList_ = nullptr;
    QAction* closeAction_ = nullptr;
    QAction* preferencesAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QAction* openAction_ = nullptr;
    QAction* minimizeAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr; // none without a system tray
    // Set by Quit: the application asks every window to close before it ends, and a window that
    // hid itself into the tray then (with its balloon on screen) would keep the program running.
    bool quitting_ = false;
};
