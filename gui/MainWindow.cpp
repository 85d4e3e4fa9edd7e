/*
 * Connects the engine wrapper, the log, the settings snapshot and the visible window. The calls
 * must come in order: the constructor builds the widgets and actions, init opens the log and
 * creates control_, and start runs the engine and fills preferences_. Status changes arrive in
 * setVdStatus and go on to the label, the tray's tip and statusShown. Whether trayIcon_ is null
 * decides if closing hides the window or ends the program.
 */
#include "gui/MainWindow.h"

#include "gui/AboutDialog.h"
#include "gui/ConfigDialog.h"
#include "gui/DataDirectory.h"
#include "gui/MyLogHandler.h"
#include "gui/PreferencesApplier.h"
#include "gui/VDPreferences.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QVBoxLayout>

namespace {

// Handed to the log as the size at which it moves on to its next file.
const int MAX_LOG_FILE_BYTES = 500000;
const int BALLOON_MS = 5000;

} // namespace

// The actions must exist before the menus and the tray menu that list them, and before the window
// is first shown, because setVisible uses two of them.
MainWindow::MainWindow(bool withTray) : logger_(std::make_unique<MyLogHandler>("Tessaron client", false))
{
    setCentralWidget(createCentralWidget());
    createActions();
    createMenus();
    if (withTray)
        createTrayIcon();
    // With a tray, a hidden window must not end the program when some dialog closes as the last
    // visible window. Without a tray, closing the window has to end it.
    QGuiApplication::setQuitOnLastWindowClosed(!withTray);
    auto* statusBarLabel = new QLabel;
    statusBarLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    statusBar()->addWidget(statusBarLabel, 0);

    setWindowTitle(tr("Tessaron"));
    setMinimumSize(350, 360);
    resize(350, 360);
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::createCentralWidget()
{
    auto* central = new QWidget;
    central->setPalette(QPalette(Qt::white));
    // A child widget paints its own palette's background only when auto-fill is on; without this
    // the white would not show.
    central->setAutoFillBackground(true);

    auto* makerLogo = new QLabel;
    makerLogo->setPixmap(QPixmap(":/images/kestrova_logo_trans_smaller.png"));
    auto* productLogo = new QLabel;
    productLogo->setPixmap(QPixmap(":/images/tessaron_logo.png"));
    auto* logoBar = new QHBoxLayout;
    logoBar->addWidget(makerLogo);
    logoBar->addStretch();
    logoBar->addWidget(productLogo);

    statusLabel_ = new QLabel;
    statusLabel_->setObjectName("statusLabel");
    // The engine's reasons are longer than the window is wide.
    statusLabel_->setWordWrap(true);
    auto* statusGroup = new QGroupBox(tr("Tessaron status"));
    auto* statusRow = new QHBoxLayout(statusGroup);
    statusRow->addWidget(statusLabel_);

    serverList_ = new QListWidget;
    serverList_->setObjectName("serverList");

    auto* layout = new QVBoxLayout(central);
    layout->addLayout(logoBar);
    layout->addSpacing(20);
    layout->addWidget(statusGroup);
    layout->addSpacing(20);
    layout->addWidget(new QLabel(tr("Tessaron servers:")));
    layout->addWidget(serverList_);
    return central;
}

QAction* MainWindow::addAction(const QString& name, const QString& text, const QString& shortcut,
                               const QString& statusTip)
{
    // The window is the parent and deletes the action; menus that list it do not own it.
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    if (!shortcut.isEmpty())
        action->setShortcut(QKeySequence(shortcut));
    if (!statusTip.isEmpty())
        action->setStatusTip(statusTip);
    return action;
}

void MainWindow::createActions()
{
    closeAction_ = addAction("closeAction", tr("&Close"), tr("Ctrl+C"), tr("Minimize Tessaron"));
    connect(closeAction_, &QAction::triggered, this, &MainWindow::hideToTray);
    preferencesAction_ =
        addAction("preferencesAction", tr("&Preferences"), tr("Ctrl+P"), tr("Show preferences dialog"));
    connect(preferencesAction_, &QAction::triggered, this, &MainWindow::showPreferences);
    aboutAction_ = addAction("aboutAction", tr("&About"), QString(), tr("About box"));
    connect(aboutAction_, &QAction::triggered, this, &MainWindow::about);
    openAction_ = addAction("openAction", tr("&Open"));
    // showNormal and hide both end in the virtual setVisible, so the Open and Minimize actions are
    // updated on these paths too. Minimize shows no balloon, unlike hideToTray.
    connect(openAction_, &QAction::triggered, this, &QWidget::showNormal);
    minimizeAction_ = addAction("minimizeAction", tr("Mi&nimize"));
    connect(minimizeAction_, &QAction::triggered, this, &QWidget::hide);
    quitAction_ = addAction("quitAction", tr("&Quit"));
    connect(quitAction_, &QAction::triggered, this, &MainWindow::quit);
}

void MainWindow::createMenus()
{
    menuBar()->addMenu(tr("&Options"))->addAction(preferencesAction_);
    menuBar()->addMenu(tr("&Help"))->addAction(aboutAction_);
}

// Called only when a tray is wanted; otherwise trayIcon_ stays null, which the closing, hiding and
// tip code tests.
void MainWindow::createTrayIcon()
{
    // The tray icon does not take ownership of its context menu, so the window is made its parent.
    trayMenu_ = new QMenu(this);
    trayMenu_->addAction(openAction_);
    trayMenu_->addAction(minimizeAction_);
    trayMenu_->addAction(preferencesAction_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(quitAction_);

    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setContextMenu(trayMenu_);
    trayIcon_->setIcon(QIcon(":/images/icon32x32_trans.png"));
    trayIcon_->setToolTip(tr("Tessaron"));
    connect(trayIcon_, &QSystemTrayIcon::messageClicked, this, &MainWindow::messageClicked);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &MainWindow::iconActivated);
    trayIcon_->show();
}

// Entry 0 is the program's name, so only the first real argument counts: "tessaron /hide" gives
// true, "tessaron x /hide" gives false. The size test must come first, as at(1) needs two entries.
bool MainWindow::hideRequested(const QStringList& arguments)
{
    return arguments.size() > 1 && arguments.at(1) == "/hide";
}

// The log is opened before VDControl is built, because the engine wrapper is given the logger. On
// false, control_ exists but is not connected and the server list is not filled, so start should
// not follow.
bool MainWindow::init(const DataDirectory& directory, const VdcEntryPoints& entry)
{
    if (!directory.created()) {
        // The log is not open yet: this line goes to standard output.
        log("Failed to create AppData log folder");
        QMessageBox::warning(this, tr("Tessaron"),
                             tr("Tessaron could not create its data folder in your home folder. It runs on its "
                                "default settings, saves none of your changes and writes its log to %1.")
                                 .arg(directory.logs().isEmpty() ? tr("no file") : directory.logs()));
    }
    // With no log folder the logger is never opened, and its lines keep going to standard output.
    if (!directory.logs().isEmpty())
        logger_->open(directory.logs().toStdString(), MAX_LOG_FILE_BYTES);
    log("Logger is now open");
    logger_->logf("homePath=%s", directory.data().toLocal8Bit().constData());

    control_ = std::make_unique<VDControl>(directory.data(), directory.logs(), logger_.get(), this, entry);
    if (!control_->isInitialized())
        return false;
    // Connected before start runs the engine, so the window does not miss its first status.
    connect(control_.get(), &VDControl::tessaronStatusChanged, this, &MainWindow::setVdStatus);
    setServerList(control_->getServers());
    return true;
}

// Needs an init that returned true, since control_ is used unchecked. A failed engine start is
// logged and does not alter the result.
bool MainWindow::start()
{
    log("Starting Tessaron thread");
    log(control_->start() ? "Starting Tessaron thread succeeded" : "Starting Tessaron thread failed");
    logger_->logf("VDC SDK version: %s", control_->getVersion().toLocal8Bit().constData());
    // The snapshot must exist before showPreferences, which copies it.
    preferences_ = std::make_unique<VDPreferences>(control_.get());
    if (control_->getUser().isEmpty()) {
        log("user-id not set. Opening preferences dialog.");
        // The dialog is modal, so start returns only after the user closes it. It also brings up a
        // window that was meant to start hidden.
        showPreferences();
    }
    return true;
}

// Replaces the whole list. Empty parts are skipped, so "a,,b" gives two rows and an empty string
// gives none; blanks around a name are kept.
void MainWindow::setServerList(const QString& list)
{
    serverList_->clear();
    serverList_->addItems(list.split(',', Qt::SkipEmptyParts));
}

void MainWindow::setVdStatus(QString status, QString reason)
{
    const QString shown = shownStatus(status, reason);
    statusLabel_->setText(shown);
    // Reads the label's text, so it must follow setText.
    updateToolTip();
    emit statusShown(shown);
}

// The reason is added only when it says something new: "Offline" with "no route" gives "Offline
// (no route)", while an empty reason or "Offline" again gives just "Offline".
QString MainWindow::shownStatus(const QString& status, const QString& reason)
{
    if (reason.isEmpty() || reason == status)
        return status;
    return status + " (" + reason + ")";
}

void MainWindow::updateToolTip()
{
    if (trayIcon_ != nullptr)
        trayIcon_->setToolTip(tr("Tessaron - ") + statusLabel_->text());
}

// Needs the snapshot made by start. The dialog edits a copy because its pages store values one by
// one, even if a later page fails or the user then cancels; preferences_ changes only through
// applyPreferences.
void MainWindow::showPreferences()
{
    // The window may be hidden in the tray, and it is the dialog's parent.
    showNormal();
    VDPreferences copy = *preferences_;
    ConfigDialog dialog(&copy, logger_.get(), this);
    dialog.exec();
    if (dialog.isAccepted())
        applyPreferences(copy);
}

void MainWindow::applyPreferences(const VDPreferences& accepted)
{
    // Gets the current snapshot as well as the accepted values, along with the engine to write to.
    PreferencesApplier::apply(*control_, *preferences_, accepted);
}

void MainWindow::about()
{
    AboutDialog dialog(control_->getVersion(), this);
    dialog.exec();
}

// Reached from closeEvent as well. The two cannot call each other endlessly: close is called only
// without a tray, and closeEvent then accepts at once.
void MainWindow::hideToTray()
{
    if (trayIcon_ == nullptr) {
        // Hidden without a tray the program could not be reached again: closing quits.
        close();
        return;
    }
    setVisible(false);
    trayIcon_->showMessage(tr("Minimizing Tessaron"),
                           tr("Tessaron will keep running in the system tray. Right click on the tray icon to open "
                              "the context menu."),
                           QSystemTrayIcon::Information, BALLOON_MS);
}

void MainWindow::quit()
{
    // Must be set before quit, because closeEvent reads it when the application closes its
    // windows.
    quitting_ = true;
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Without a tray the closed window is the last one, and the program quits.
    if (trayIcon_ == nullptr || quitting_) {
        event->accept();
        return;
    }
    // Ignoring the event keeps the window from being closed; hideToTray then hides it.
    event->ignore();
    hideToTray();
}

// Shows, hides and restores pass through here, which keeps the tray menu in step. A shown window
// of normal size has Minimize enabled and Open disabled, and a hidden one the reverse. A maximized
// window that is shown has both, since Open can still restore its normal size.
void MainWindow::setVisible(bool visible)
{
    minimizeAction_->setEnabled(visible);
    openAction_->setEnabled(isMaximized() || !visible);
    QMainWindow::setVisible(visible);
}

void MainWindow::iconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Other kinds of activation are ignored; the context menu is opened by the tray icon itself.
    if (reason == QSystemTrayIcon::DoubleClick)
        showNormal();
}

void MainWindow::messageClicked() {}

void MainWindow::log(const char* text) const
{
    // The text is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    logger_->logf("%s", text);
}
