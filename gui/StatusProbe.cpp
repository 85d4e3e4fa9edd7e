#include "gui/StatusProbe.h"

#include "gui/MainWindow.h"

#include <QFile>
#include <QLabel>
#include <QSaveFile>
#include <QTimer>

void StatusProbe::attachWhenAsked(MainWindow* window)
{
    const QString path = qEnvironmentVariable("TUNNEL_GUI_STATUS_PROBE");
    if (path.isEmpty())
        return;
    auto* probe = new StatusProbe(window, path);
    connect(window, &MainWindow::statusShown, probe, &StatusProbe::record);
    // Once the event loop runs: the window as it is first shown.
    QTimer::singleShot(0, probe, &StatusProbe::record);
}

StatusProbe::StatusProbe(MainWindow* window, const QString& path) : QObject(window), window_(window), path_(path) {}

void StatusProbe::record()
{
    // The picture first: a reader that sees the text finds the picture of that moment.
    window_->grab().save(path_ + ".png.part", "PNG");
    QFile::remove(path_ + ".png");
    QFile::rename(path_ + ".png.part", path_ + ".png");
    const auto* label = window_->findChild<QLabel*>("statusLabel");
    QSaveFile file(path_);
    if (label != nullptr && file.open(QIODevice::WriteOnly)) {
        file.write(label->text().toUtf8());
        file.commit();
    }
}
