#include "sip/call/CallTable.h"

const char* const CallTable::CLASSNAME = "CallTable";
