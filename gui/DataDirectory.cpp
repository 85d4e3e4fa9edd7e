#include "gui/DataDirectory.h"

#include <QDir>
#include <QTemporaryDir>

DataDirectory DataDirectory::locate(const QString& home)
{
    DataDirectory directory;
    const QString path = home + "/.tessaron";
    if (QDir().mkpath(path)) {
        directory.data_ = path;
        directory.logs_ = path + "/logs";
    } else {
        directory.logs_ = temporaryLogs();
    }
    return directory;
}

QString DataDirectory::temporaryLogs()
{
    // A fresh folder only we can enter: a shared, predictable name could be planted beforehand.
    QTemporaryDir folder(QDir::tempPath() + "/tessaron-logs-XXXXXX");
    if (!folder.isValid())
        return QDir::tempPath();
    folder.setAutoRemove(false);
    return folder.path();
}
