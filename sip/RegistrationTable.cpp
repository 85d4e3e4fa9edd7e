#include "sip/RegistrationTable.h"

const char* const RegistrationTable::CLASSNAME = "RegistrationTable";
