#pragma once

#include <string>

class RegistrationTable;

// A new user's REGISTER in flight, counted against the user limit from the moment the proxy
// takes it until the registrar's final answer (or the transaction's end) releases it.
class ArrivingUser {
public:
    ArrivingUser(RegistrationTable& table, std::string userId);
    ~ArrivingUser();
    ArrivingUser(const ArrivingUser&) = delete;
    ArrivingUser& operator=(const ArrivingUser&) = delete;

private:
    RegistrationTable& table;
    const std::string userId;
};
