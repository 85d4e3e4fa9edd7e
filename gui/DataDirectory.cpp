/*
 * Picks the folders under the given home; data_ stays empty when mkpath fails, and directoryFor
 * then chooses the fallback.
 */
#include "gui/DataDirectory.h"

#include "gui/MyLogHandler.h"

#include <QDir>

DataDirectory DataDirectory::locate(const QString& home)
{
    DataDirectory directory;
    const QString path = home + "/.tessaron";
    if (QDir().mkpath(path))
        directory.data_ = path;
    directory.logs_ = QString::fromStdString(MyLogHandler::directoryFor(directory.data_.toStdString()));
    return directory;
}
