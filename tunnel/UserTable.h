#pragma once

#include <string>
#include <vector>

// The ids of this engine's registered users, in the order they were added, without
// duplicates. Ids compare exactly (case-sensitive).
class UserTable {
public:
    void addUser(const std::string& userId);
    void removeUser(const std::string& userId);
    bool hasUser(const std::string& userId) const;

private:
    std::vector<std::string> users_;
};
