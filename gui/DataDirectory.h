#pragma once

#include <QString>

// Where the program keeps the engine's settings and both logs: the folder .tessaron in the home
// and its logs folder. When that folder cannot be made, nothing is saved and the logs go to a
// private folder in the temporary directory, never to a folder at the root.
class DataDirectory {
public:
    static DataDirectory locate(const QString& home);

    bool created() const { return !data_.isEmpty(); }
    // Empty when the folder could not be made: the engine then runs on its defaults.
    const QString& data() const { return data_; }
    // Empty when no safe folder was found: then nothing is logged to a file.
    const QString& logs() const { return logs_; }

private:
    QString data_;
    QString logs_;
};
