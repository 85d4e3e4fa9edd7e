#pragma once

#include <QObject>
#include <QString>

class MainWindow;

// For tests that run the program in an X server: when the environment variable
// TUNNEL_GUI_STATUS_PROBE names a file, each status the window shows is written there (read back
// from the window's status label) and the window beside it as a PNG picture (the name plus
// ".png"). Off when the variable is unset.
class StatusProbe : public QObject {
    Q_OBJECT

public:
    // Attaches a probe to the window when the variable is set; the window owns it.
    static void attachWhenAsked(MainWindow* window);

public slots:
    void record();

private:
    StatusProbe(MainWindow* window, const QString& path);

    MainWindow* window_;
    QString path_;
};
