#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory below the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path of a name inside the directory.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// The lines of a text file without their line ends; none when it cannot be read.
std::vector<std::string> readLines(const std::string& path);

} // namespace testsupport
