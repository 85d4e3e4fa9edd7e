#pragma once

#include "sdk/base/vdcSdk.h"

#include <QObject>
#include <QString>

class MyLogHandler;
class QWidget;

// The two entry points of the engine the program calls; everything else goes through the tables
// they answer. Tests hand in entry points of their own that answer fake tables.
struct VdcEntryPoints {
    VdcConfigTable* (*initialize)(int major, int minor, VdcInitParams* params);
    VdcStackTable* (*start)(VdcCallbacks* callbacks, void* userData, char* errorBuffer, int errorBufferSize);

    static VdcEntryPoints engine();
};

// The program's only door into the engine: typed getters and setters over the engine's
// configuration table, the start, the stop, and the status events as a short status text with
// the engine's reason beside it.
// Every operation runs on the GUI thread except the event callback, which runs on the engine
// thread and only logs and emits.
class VDControl : public QObject {
    Q_OBJECT

public:
    // Initialises the engine with the data directory (empty: the engine runs on its defaults and
    // saves nothing) and the folder of its log files (empty: it logs nothing). A failure is logged
    // and shown in a box over dialogParent; the object then answers defaults.
    VDControl(const QString& dataDir, const QString& logDir, MyLogHandler* logger, QWidget* dialogParent,
              const VdcEntryPoints& entry = VdcEntryPoints::engine());
    // Stops the engine, which ends its thread and its log, so that nothing of it outlives us.
    ~VDControl() override;
    VDControl(const VDControl&) = delete;
    VDControl& operator=(const VDControl&) = delete;

    bool isInitialized() const { return config_ != nullptr; }
    bool isStarted() const { return stack_ != nullptr; }

    // Blocks until the engine has started or failed.
    bool start();
    // Stops a started engine; true when the engine reports success. Later calls answer false.
    bool stop();

    QString getUser() const;
    bool isUserSet() const;
    void setUser(const QString& user, const QString& password);
    QString getServers() const;
    void setServers(const QString& servers);
    QString getLocalIPAddress() const;
    void setLocalIPAddress(const QString& address);
    QString findActiveLocalIPAddress() const;
    QString activeLocalIPAddress() const;
    int getSipPort() const; // -1 when unknown
    void setSipPort(int port);
    // The texts stay as they were when the engine refuses; both flags then read false.
    void getHttpProxySettings(bool& autoDetect, bool& direct, QString& address, QString& pac, QString& domain,
                              QString& user) const;
    bool setHttpProxyDirect();
    bool setHttpProxyAutoDetect();
    bool setHttpProxyAddress(const QString& address); // empty clears it
    bool setHttpProxyPAC(const QString& pac);         // empty clears it
    // All three empty clear the credentials; an empty password is otherwise sent empty.
    bool setHttpProxyCredentials(const QString& domain, const QString& user, const QString& password);
    bool getAlwaysTunnelMedia() const;
    void setAlwaysTunnelMedia(bool on);
    bool getAlwaysTunnelSignaling() const;
    void setAlwaysTunnelSignaling(bool on); // false: automatic, never a fixed transport
    QString getVersion() const;
    bool isIceEnabled() const;
    void setIceEnabled(bool on);
    int getState() const; // VDC_NO_STATE_CHANGE when unknown
    int lock();
    int unlock();

    static QString stateToString(int state);
    // The status text shown for an event with the state and sub-state the engine sends.
    static QString statusText(int state, int subState);
    // The callback table's entry; userData is the VDControl handed to vdcStart.
    static void eventCallback(void* userData, VdcEventState state, VdcEventSubState subState, const char* text);

signals:
    // The status text and the engine's own words for the event (empty when it gave none).
    void tessaronStatusChanged(QString statusCode, QString reason);

private:
    void onTessaronEvent(int state, int subState, const char* text);
    void storeDefaultServersWhenEmpty();
    void showStartupFailure(const char* text) const;
    QString textSetting(int (*getter)(char*, int), int size, const char* failure) const;
    bool flagSetting(int (*getter)(int*)) const;
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    VdcEntryPoints entry_;
    MyLogHandler* logger_;
    QWidget* dialogParent_;
    VdcConfigTable* config_ = nullptr;
    VdcStackTable* stack_ = nullptr;
    VdcCallbacks callbacks_{};
};
