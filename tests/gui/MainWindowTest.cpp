// The main window against a fake engine: the command line, the server list, the status, and
// how the window hides, shows and quits with and without a system tray.
#include "gui/MainWindow.h"

#include "BoxAnswerer.h"
#include "FakeEngine.h"
#include "PrivateTmpDir.h"
#include "gui/DataDirectory.h"
#include "gui/MyLogHandler.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using guitest::BoxAnswerer;
using guitest::FakeEngine;

namespace {

const int NOT_QUIT = 7;

// A window on a fake engine, initialised and started as main does, its data folder in a
// temporary home.
struct Window {
    explicit Window(bool withTray) : window(std::make_unique<MainWindow>(withTray))
    {
        started = window->init(DataDirectory::locate(home.path()), engine.entryPoints()) && window->start();
    }

    QAction* action(const char* name) { return window->findChild<QAction*>(name); }
    QLabel* statusLabel() { return window->findChild<QLabel*>("statusLabel"); }
    QSystemTrayIcon* tray() { return window->findChild<QSystemTrayIcon*>(); }

    // Runs the event loop with the step queued: 0 when the program quit, NOT_QUIT when it was
    // still running a moment later.
    template <class Step>
    int runUntilQuit(Step step)
    {
        QTimer::singleShot(0, window.get(), step);
        // Gone with the call, so that it cannot end a later event loop.
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(NOT_QUIT); });
        giveUp.start(300);
        return QCoreApplication::exec();
    }

    QTemporaryDir home;
    FakeEngine engine;
    std::unique_ptr<MainWindow> window;
    bool started = false;
};

} // namespace

TEST(MainWindow, HidesAtStartOnlyWhenTheFirstArgumentIsExactlySlashHide)
{
    const std::pair<QStringList, bool> cases[] = {
        {{"tunnel-gui"}, false},
        {{"tunnel-gui", "/hide"}, true},
        {{"tunnel-gui", "/HIDE"}, false},
        {{"tunnel-gui", "/hide2"}, false},
        {{"tunnel-gui", "hide"}, false},
        {{"tunnel-gui", "-x", "/hide"}, false},
        {{"tunnel-gui", "/hide", "-x"}, true},
    };
    for (const auto& [arguments, hidden] : cases)
        EXPECT_EQ(MainWindow::hideRequested(arguments), hidden) << arguments.join(' ').toStdString();
}

TEST(MainWindow, ListsTheNonEmptyServerNamesInOrder)
{
    Window w(true);
    ASSERT_TRUE(w.started);
    auto* list = w.window->findChild<QListWidget*>("serverList");
    const std::pair<QString, QStringList> cases[] = {
        {"a,,b,", {"a", "b"}}, {",,", {}}, {"", {}}, {"one", {"one"}}, {",x,y", {"x", "y"}}};
    for (const auto& [text, names] : cases) {
        w.window->setServerList(text);
        QStringList shown;
        for (int row = 0; row < list->count(); ++row)
            shown << list->item(row)->text();
        EXPECT_EQ(shown, names) << text.toStdString();
    }
}

TEST(MainWindow, ShowsTheEngineServersAndItsStatusInTheWindowAndTheTrayTip)
{
    Window w(true);
    ASSERT_TRUE(w.started);
    EXPECT_EQ(w.window->findChild<QListWidget*>("serverList")->count(), 2);
    EXPECT_EQ(w.tray()->toolTip(), "Tessaron");
    ASSERT_TRUE(w.engine.raise(VDC_STATE_CONNECTED, 0, "ok"));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.statusLabel()->text(), "Connected");
    EXPECT_EQ(w.tray()->toolTip(), "Tessaron - Connected");
}

// The engine's words for an event stand beside the state until the next event replaces them.
TEST(MainWindow, ShowsTheEngineReasonBesideTheStateWhileItHolds)
{
    struct Case {
        int state;
        int subState;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {VDC_STATE_CONNECTING, 2, "Failed to create tcp-connection to the remote server",
         "Connecting... (Failed to create tcp-connection to the remote server)"},
        {VDC_STATE_FAILED, 18, "Disabled by the service", "Error: Disabled (Disabled by the service)"},
        {VDC_STATE_FAILED, 5, "UserId/Password not set\n", "Error: UserId/Password not set (UserId/Password not set)"},
        {VDC_STATE_CONNECTING, 1, "", "Connecting..."},
        {VDC_STATE_CONNECTED, 0, "Connected to 127.0.0.1", "Connected"},
        {VDC_STATE_FAILED, 19, "Error: Disabled", "Error: Disabled"},
    };
    Window w(true);
    ASSERT_TRUE(w.started);
    QSignalSpy shown(w.window.get(), &MainWindow::statusShown);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        shown.clear();
        ASSERT_TRUE(w.engine.raise(c.state, c.subState, c.text));
        QCoreApplication::processEvents();
        EXPECT_EQ(w.statusLabel()->text(), c.shown);
        EXPECT_EQ(w.tray()->toolTip(), QString("Tessaron - ") + c.shown);
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown.at(0).at(0).toString(), c.shown);
    }
}

// Minimize is there while the window shows; Open while it is hidden or maximised.
TEST(MainWindow, OpenAndMinimizeAreEnabledForWhatTheWindowCanDoNext)
{
    Window w(true);
    ASSERT_TRUE(w.started);
    QAction* open = w.action("openAction");
    QAction* minimize = w.action("minimizeAction");
    w.window->setVisible(true);

    minimize->trigger();
    EXPECT_FALSE(w.window->isVisible());
    EXPECT_TRUE(open->isEnabled());
    EXPECT_FALSE(minimize->isEnabled());

    open->trigger();
    EXPECT_TRUE(w.window->isVisible());
    EXPECT_FALSE(open->isEnabled());
    EXPECT_TRUE(minimize->isEnabled());

    w.window->showMaximized();
    EXPECT_TRUE(open->isEnabled());
    EXPECT_TRUE(minimize->isEnabled());

    open->trigger();
    EXPECT_FALSE(w.window->isMaximized());
    EXPECT_FALSE(open->isEnabled());
}

// With a tray the title-bar button only hides the window: program and engine keep running.
TEST(MainWindow, ClosingHidesTheWindowWhileTheTrayExists)
{
    Window w(true);
    ASSERT_TRUE(w.started);
    w.window->show();
    EXPECT_EQ(w.runUntilQuit([&w] { w.window->close(); }), NOT_QUIT);
    EXPECT_FALSE(w.window->isVisible());
    EXPECT_TRUE(w.action("openAction")->isEnabled());
    EXPECT_TRUE(w.engine.callsOf("stop").empty());
}

// Without a tray a hidden window could not be reached again: closing it, or its close action,
// quits.
TEST(MainWindow, ClosingQuitsWhenThereIsNoTray)
{
    for (const char* way : {"title-bar button", "close action"}) {
        SCOPED_TRACE(way);
        Window w(false);
        ASSERT_TRUE(w.started);
        EXPECT_EQ(w.tray(), nullptr);
        w.window->show();
        const bool button = std::string(way) == "title-bar button";
        EXPECT_EQ(w.runUntilQuit([&w, button] {
            if (button)
                w.window->close();
            else
                w.action("closeAction")->trigger();
        }),
                  0);
    }
}

// Quit ends the program even though closing the window would only hide it; the engine stops
// when the window goes.
TEST(MainWindow, QuitEndsTheProgramAndTheEngineStopsWithTheWindow)
{
    Window w(true);
    ASSERT_TRUE(w.started);
    w.window->show();
    EXPECT_EQ(w.runUntilQuit([&w] { w.action("quitAction")->trigger(); }), 0);
    EXPECT_TRUE(w.engine.callsOf("stop").empty());
    w.window.reset();
    EXPECT_EQ(w.engine.calls.back(), "stop()");
    EXPECT_EQ(w.engine.callsOf("stop").size(), 1u);
}

// Without a data folder the program says so, the engine runs on its defaults, and both logs go
// to the log's private temporary folder, never to a folder at the root.
TEST(MainWindow, SaysSoWhenTheDataFolderCannotBeMadeAndLogsToATemporaryFolder)
{
    PrivateTmpDir tmp;
    QTemporaryDir parent;
    QFile home(parent.path() + "/not-a-folder");
    ASSERT_TRUE(home.open(QIODevice::WriteOnly));
    FakeEngine engine;
    MainWindow window(true);
    BoxAnswerer box;
    ASSERT_TRUE(window.init(DataDirectory::locate(home.fileName()), engine.entryPoints()));
    EXPECT_TRUE(box.text.startsWith("Tessaron could not create its data folder")) << box.text.toStdString();
    const std::string fallback = MyLogHandler::directoryFor("");
    ASSERT_FALSE(fallback.empty());
    EXPECT_TRUE(box.text.contains(QString::fromStdString(fallback)));
    EXPECT_EQ(engine.configDir, "");
    EXPECT_EQ(engine.logDir, fallback);
    EXPECT_EQ(engine.logMode, 2);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(fallback) + "/vdcgui0.log").isFile());
}

// A home where .tessaron cannot be made: no data folder, and the logs go to a private
// temporary folder, never to a folder at the root.
TEST(DataDirectory, FallsBackToATemporaryLogFolderWhenTheDataFolderCannotBeMade)
{
    PrivateTmpDir tmp;
    QTemporaryDir home;
    const DataDirectory usual = DataDirectory::locate(home.path());
    EXPECT_TRUE(usual.created());
    EXPECT_EQ(usual.data(), home.path() + "/.tessaron");
    EXPECT_EQ(usual.logs(), home.path() + "/.tessaron/logs");
    EXPECT_TRUE(QFileInfo(usual.data()).isDir());

    QFile blocker(home.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    const DataDirectory failed = DataDirectory::locate(blocker.fileName());
    EXPECT_FALSE(failed.created());
    EXPECT_EQ(failed.data(), "");
    EXPECT_TRUE(failed.logs().startsWith(QDir::tempPath() + "/")) << failed.logs().toStdString();
}
