/*
 * Keeps a user marked as arriving in the registration table while the object lives.
 */
#include "sip/ArrivingUser.h"

#include "sip/RegistrationTable.h"

#include <utility>

ArrivingUser::ArrivingUser(RegistrationTable& table, std::string userId) : table(table), userId(std::move(userId))
{
    this->table.userArriving(this->userId);
}

ArrivingUser::~ArrivingUser()
{
    table.userArrived(userId);
}
