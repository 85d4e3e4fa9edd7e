/*
 * Keeps user ids in a vector searched from the front; adding a known id or removing an unknown one
 * changes nothing.
 */
#include "tunnel/UserTable.h"

#include <algorithm>

void UserTable::addUser(const std::string& userId)
{
    if (!hasUser(userId))
        users_.push_back(userId);
}

void UserTable::removeUser(const std::string& userId)
{
    auto found = std::find(users_.begin(), users_.end(), userId);
    if (found != users_.end())
        users_.erase(found);
}

bool UserTable::hasUser(const std::string& userId) const
{
    return std::find(users_.begin(), users_.end(), userId) != users_.end();
}
