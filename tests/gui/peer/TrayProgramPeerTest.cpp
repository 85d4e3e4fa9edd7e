// The tray program in a real X server with the real engine, pointed at the test tunnel server:
// the program itself, its window kept as a picture with the status read from its widget tree,
// and what the preferences dialog leaves in the engine's configuration file.
#include "gui/DataDirectory.h"
#include "gui/MainWindow.h"

#include "gui/peer/XvfbDisplay.h"
#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sdkbase/FreshProcess.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

using tunnelpeer::TunnelServerProcess;

// Qt's platform integration on X keeps a session-bus buffer of the system's D-Bus library to the
// end of the process; the leak check of the scenario processes is about our code.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

// The program's pictures, as its main loads them; outside any namespace, where the resource's
// own function is declared.
static void loadProgramResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

const char* const REALM = "tunnel-test.example";
const int WAIT_MS = 15000;

std::string passwordHash(const std::string& user)
{
    const std::string account = user + ":" + REALM + ":" + tunnelpeer::PASSWORD;
    return QCryptographicHash::hash(QByteArray::fromStdString(account), QCryptographicHash::Md5).toHex().toStdString();
}

// Where the pictures of the window stay after the run, in the build tree.
std::string artifactPath(const std::string& name)
{
    const std::filesystem::path folder = std::filesystem::path(VDC_BINARY_DIR) / "tests" / "gui" / "artifacts";
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

// A home whose .tessaron holds an engine configuration for the test server's account, with
// discovery pointed at a loopback port that never answers.
class Home {
public:
    explicit Home(int serverPort)
    {
        silentStun_ = testsupport::bindLoopback(SOCK_DGRAM, silentStunPort_);
        std::filesystem::create_directories(dir_.path() / ".tessaron");
        std::ostringstream text;
        text << "[Tunnel]\n"
             << "userId=" << tunnelpeer::USER << "\n"
             << "userPasswordHash=" << passwordHash(tunnelpeer::USER) << "\n"
             << "serviceRealm=" << REALM << "\n"
             << "proxyServerAddresses=127.0.0.1\n"
             << "proxyServerPorts=" << serverPort << ":false\n"
             << "[Sip]\n"
             << "localSipPort=0\n"
             << "[Stun]\n"
             << "stunServers=127.0.0.1:" << silentStunPort_ << "\n";
        dir_.write(".tessaron/vdclient.cfg", text.str());
    }
    ~Home() { ::close(silentStun_); }

    std::string path() const { return dir_.str(); }
    std::string config() const { return dir_.read(".tessaron/vdclient.cfg"); }
    std::string guiLog() const { return netpeer::readFile(dir_.file(".tessaron/logs/vdcgui0.log")); }
    // The engine's own log files, all of them.
    std::string engineLog() const
    {
        std::string all;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / ".tessaron" / "logs", ignored))
            if (entry.path().filename().string().rfind("vdclient", 0) == 0)
                all += netpeer::readFile(entry.path().string());
        return all;
    }

private:
    testsupport::TempDir dir_;
    int silentStun_ = -1;
    int silentStunPort_ = 0;
};

// The value of a key as the file has it; "<none>" when missing.
std::string configValue(const std::string& config, const std::string& key)
{
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "<none>";
}

// tunnel-gui itself, in the X server, with the status probe writing beside the test.
class RunningProgram {
public:
    RunningProgram(const Home& home, const std::vector<std::string>& arguments)
        : probe_(run_.file("status")),
          log_(run_.file("tunnel-gui.log"))
    {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("TUNNEL_GUI_STATUS_PROBE", probe_.c_str(), 1);
        std::vector<std::string> argv{std::string(VDC_BINARY_DIR) + "/tunnel-gui"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        started_ = program_.start(argv, log_);
    }
    ~RunningProgram() { program_.stop(); }

    bool started() const { return started_; }
    bool running() { return program_.running(); }
    // The status label's text as the probe last wrote it, with the window's picture beside it.
    std::string status() const { return netpeer::readFile(probe_); }
    bool statusShown(const std::string& text)
    {
        return netpeer::waitUntil(
            [&] {
                return std::filesystem::exists(probe_ + ".png") && std::filesystem::exists(probe_) && status() == text;
            },
            WAIT_MS);
    }
    bool keepPicture(const std::string& name) const
    {
        std::error_code error;
        std::filesystem::copy_file(probe_ + ".png", artifactPath(name),
                                   std::filesystem::copy_options::overwrite_existing, error);
        return !error;
    }
    std::string output() const { return netpeer::readFile(log_); }

private:
    testsupport::TempDir run_;
    std::string probe_;
    std::string log_;
    netpeer::ChildProcess program_;
    bool started_ = false;
};

// Whether a window of that title is on the X server's screen.
bool windowShown(const std::string& title, const std::string& scratch)
{
    const std::string xwininfo = netpeer::ChildProcess::findProgram("xwininfo");
    return !xwininfo.empty() &&
           netpeer::waitUntil(
               [&] {
                   netpeer::runToEnd({xwininfo, "-root", "-tree"}, scratch);
                   return netpeer::readFile(scratch).find("\"" + title + "\"") != std::string::npos;
               },
               WAIT_MS);
}

// The program in an X server of its own, its engine pointed at the test tunnel server; on a
// failed check the program's output, its log and the server's log go to standard error.
struct ServerScenario {
    ServerScenario(Checks& checks, const std::vector<std::string>& arguments)
        : checks(checks),
          server(TunnelServerProcess::controlOptions(REALM)),
          home(server.tcpPort()),
          program(home, arguments)
    {
        SCENARIO_CHECK(display.error().empty());
        SCENARIO_CHECK(server.error().empty());
        SCENARIO_CHECK(program.started());
    }
    ~ServerScenario()
    {
        if (checks.failures > 0)
            std::fprintf(stderr, "status: %s\n--- program\n%s\n--- log\n%s\n--- server\n%s\n--- X server\n%s\n",
                         program.status().c_str(), program.output().c_str(), home.guiLog().c_str(),
                         server.log().c_str(), display.log().c_str());
    }

    Checks& checks;
    guipeer::XvfbDisplay display;
    TunnelServerProcess server;
    Home home;
    RunningProgram program;
};

// An X server of its own with a system tray (Debian package trayer) and this process's application
// on it, once the tray is there; on a failed check the X server's and the tray's logs go to
// standard error.
struct TrayDesktop {
    explicit TrayDesktop(Checks& checks) : checks(checks)
    {
        SCENARIO_CHECK(display.error().empty());
        const std::string trayer = netpeer::ChildProcess::findProgram("trayer");
        SCENARIO_CHECK(!trayer.empty());
        SCENARIO_CHECK(tray.start({trayer}, scratch.file("trayer.log")));
        static int argc = 1;
        static char name[] = "tunnel-gui";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        loadProgramResources();
        SCENARIO_CHECK(netpeer::waitUntil(
            [] {
                QCoreApplication::processEvents();
                return QSystemTrayIcon::isSystemTrayAvailable();
            },
            WAIT_MS));
    }
    ~TrayDesktop()
    {
        application.reset();
        tray.stop();
        if (checks.failures > 0)
            std::fprintf(stderr, "--- X server\n%s\n--- tray\n%s\n", display.log().c_str(),
                         netpeer::readFile(scratch.file("trayer.log")).c_str());
    }

    Checks& checks;
    guipeer::XvfbDisplay display;
    testsupport::TempDir scratch;
    netpeer::ChildProcess tray;
    std::unique_ptr<QApplication> application;
};

// Runs the window's events until the condition holds, within the scenarios' wait.
bool eventsUntil(const std::function<bool()>& condition)
{
    return netpeer::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        WAIT_MS);
}

// The window as the X server shows it, not as it paints itself.
QImage shownOnScreen(QWidget& window)
{
    QScreen* screen = window.screen();
    return screen != nullptr ? screen->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32)
                             : QImage();
}

// Whether the file starts as a PNG does and holds a picture of at least that size.
bool isPngOfAtLeast(const std::string& path, int width, int height)
{
    const std::string text = netpeer::readFile(path);
    const QImage picture(QString::fromStdString(path), "PNG");
    return text.rfind("\x89PNG\r\n\x1a\n", 0) == 0 && picture.width() >= width && picture.height() >= height;
}

} // namespace

// A bare X server has no tray, so "/hide" still shows the window; the program starts the engine
// on the data folder in the home, logs there, and the probe shows the window and its status.
TEST(TrayProgramPeer, ShowsItsWindowOnAServerWithoutATrayEvenWhenToldToHide)
{
    runInFreshProcess([](Checks& checks) {
        netpeer::ignoreSigpipe();
        ServerScenario s(checks, {"/hide"});
        testsupport::TempDir scratch;
        SCENARIO_CHECK(windowShown("Tessaron", scratch.file("windows.txt"))); // Debian package x11-utils
        SCENARIO_CHECK(s.program.statusShown(""));
        SCENARIO_CHECK(s.program.keepPicture("tunnel-gui-started.png"));
        const QImage picture(QString::fromStdString(artifactPath("tunnel-gui-started.png")));
        SCENARIO_CHECK(picture.width() >= 350 && picture.height() >= 360);
        SCENARIO_CHECK(s.home.guiLog().find("Starting Tessaron thread succeeded") != std::string::npos);
        SCENARIO_CHECK(s.home.guiLog().find("homePath=" + s.home.path() + "/.tessaron") != std::string::npos);
        SCENARIO_CHECK(s.program.running());
    });
}

// The engine's SIP proxy asks for the control tunnel once STUN finds no UDP (the STUN server
// never answers), and the window shows the tunnel's status.
TEST(TrayProgramPeer, ShowsConnectedWhenTheEngineTunnelsToTheServer)
{
    runInFreshProcess([](Checks& checks) {
        netpeer::ignoreSigpipe();
        ServerScenario s(checks, {});
        SCENARIO_CHECK(s.program.statusShown("Connected"));
        SCENARIO_CHECK(s.program.keepPicture("tunnel-gui-connected.png"));
        SCENARIO_CHECK(s.server.waitForEvents("LOGIN-OK", 1, WAIT_MS));
    });
}

// The window on the real engine, in this process: a new user id typed into the preferences
// dialog reaches the engine's file, and the stored password stays the one it was. The window
// going stops the engine, whose log has its last line written by then.
TEST(TrayProgramPeer, AUserIdChangedInThePreferencesReachesTheFileAndKeepsThePassword)
{
    runInFreshProcess([](Checks& checks) {
        guipeer::XvfbDisplay display;
        SCENARIO_CHECK(display.error().empty());
        Home home(netpeer::freeLoopbackPort(false));
        const std::string before = home.config();
        static int argc = 1;
        static char name[] = "tunnel-gui";
        static char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        auto window = std::make_unique<MainWindow>(false);
        SCENARIO_CHECK(window->init(DataDirectory::locate(QString::fromStdString(home.path()))) && window->start());
        window->show();

        bool edited = false;
        QTimer::singleShot(0, [&edited] {
            QWidget* dialog = QApplication::activeModalWidget();
            auto* user = dialog != nullptr ? dialog->findChild<QLineEdit*>("userEdit") : nullptr;
            if (user == nullptr || user->text() != tunnelpeer::USER) {
                if (dialog != nullptr)
                    dialog->close();
                return;
            }
            user->setText("bob");
            for (QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->text() == "OK")
                    button->click();
            edited = true;
        });
        window->findChild<QAction*>("preferencesAction")->trigger();
        SCENARIO_CHECK(edited);

        const std::string after = home.config();
        SCENARIO_CHECK(configValue(after, "userId") == "bob");
        SCENARIO_CHECK(configValue(after, "userPasswordHash") == configValue(before, "userPasswordHash"));
        SCENARIO_CHECK(configValue(after, "userPassword") == configValue(before, "userPassword"));
        window.reset();
        SCENARIO_CHECK(home.engineLog().find("Stopping QOX") != std::string::npos);
        if (checks.failures > 0)
            std::fprintf(stderr, "--- before\n%s\n--- after\n%s\n--- X server\n%s\n", before.c_str(), after.c_str(),
                         display.log().c_str());
    });
}

// On a desktop with a system tray, Quit asks every window to close first. A window that hid itself
// into the tray then put up its "keep running" balloon, a window of its own that kept the program
// alive until a second Quit. One Quit ends it.
TEST(TrayProgramPeer, QuitEndsTheProgramAtOnceBesideASystemTray)
{
    runInFreshProcess([](Checks& checks) {
        TrayDesktop desktop(checks);
        Home home(netpeer::freeLoopbackPort(false));
        auto window = std::make_unique<MainWindow>(true);
        SCENARIO_CHECK(window->init(DataDirectory::locate(QString::fromStdString(home.path()))) && window->start());
        window->show();
        QTimer::singleShot(0, window.get(), [&window] { window->findChild<QAction*>("quitAction")->trigger(); });
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        giveUp.start(WAIT_MS);
        SCENARIO_CHECK(QCoreApplication::exec() == 0);
        window.reset();
    });
}

// As a user finds it after logging in: the program in a system tray with its window hidden (as
// "/hide" leaves it), its engine tunnelled to the test server once STUN finds no UDP. Open from
// the tray's menu shows the window, and the X server's picture of it, kept in the build tree, is
// the window as it painted itself reading "Connected".
TEST(TrayProgramPeer, OpenedFromTheTrayOnceConnectedItsWindowOnScreenIsKept)
{
    runInFreshProcess([](Checks& checks) {
        netpeer::ignoreSigpipe();
        TrayDesktop desktop(checks);
        TunnelServerProcess server(TunnelServerProcess::controlOptions(REALM));
        SCENARIO_CHECK(server.error().empty());
        Home home(server.tcpPort());
        auto window = std::make_unique<MainWindow>(true);
        SCENARIO_CHECK(window->init(DataDirectory::locate(QString::fromStdString(home.path()))) && window->start());
        const auto* status = window->findChild<QLabel*>("statusLabel");
        SCENARIO_CHECK(eventsUntil([status] { return status->text() == "Connected"; }));
        SCENARIO_CHECK(!window->isVisible());

        window->findChild<QAction*>("openAction")->trigger();
        QImage shown;
        const bool onScreen = eventsUntil([&] {
            shown = shownOnScreen(*window);
            return !shown.isNull() && shown == window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        });
        SCENARIO_CHECK(onScreen);
        SCENARIO_CHECK(status->text() == "Connected");
        if (onScreen) {
            const std::string path = artifactPath("tray-connected.png");
            SCENARIO_CHECK(shown.save(QString::fromStdString(path), "PNG"));
            std::printf("The tray program connected, as the screen shows it: %s\n", path.c_str());
            SCENARIO_CHECK(isPngOfAtLeast(path, 350, 360));
        }
        window.reset();
        if (checks.failures > 0)
            std::fprintf(stderr, "--- log\n%s\n--- server\n%s\n", home.guiLog().c_str(), server.log().c_str());
    });
}

// The service out of reach (nothing listens on its port): the window on screen and the tray's tip
// say why the engine keeps connecting, in the engine's own words, not "Connecting..." alone.
TEST(TrayProgramPeer, SaysWhyItCannotConnectInTheWindowOnScreenAndTheTrayTip)
{
    runInFreshProcess([](Checks& checks) {
        netpeer::ignoreSigpipe();
        TrayDesktop desktop(checks);
        Home home(netpeer::freeLoopbackPort(false));
        auto window = std::make_unique<MainWindow>(true);
        SCENARIO_CHECK(window->init(DataDirectory::locate(QString::fromStdString(home.path()))) && window->start());
        window->show();
        const QString expected = "Connecting... (Failed to create tcp-connection to the remote server)";
        const auto* status = window->findChild<QLabel*>("statusLabel");
        SCENARIO_CHECK(eventsUntil([status, &expected] { return status->text() == expected; }));
        const auto* tray = window->findChild<QSystemTrayIcon*>();
        SCENARIO_CHECK(tray != nullptr && tray->toolTip() == "Tessaron - " + expected);

        QImage shown;
        const bool onScreen = eventsUntil([&] {
            shown = shownOnScreen(*window);
            return !shown.isNull() && shown == window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        });
        SCENARIO_CHECK(onScreen);
        SCENARIO_CHECK(status->text() == expected);
        if (onScreen) {
            const std::string path = artifactPath("tray-cannot-connect.png");
            SCENARIO_CHECK(shown.save(QString::fromStdString(path), "PNG"));
            std::printf("The tray program saying why it cannot connect, as the screen shows it: %s\n", path.c_str());
        }
        const std::string last = status != nullptr ? status->text().toStdString() : "none";
        window.reset();
        if (checks.failures > 0)
            std::fprintf(stderr, "--- status\n%s\n--- log\n%s\n", last.c_str(), home.guiLog().c_str());
    });
}
