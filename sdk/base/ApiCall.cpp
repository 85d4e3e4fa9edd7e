/*
 * Carries one call of the exported API to the VdcController. The helpers first ask controllerOr
 * for the controller, then test the caller's pointer with present, and only then run the
 * operation. A missing controller or a null pointer ends the call with 0, which is also what a
 * failed operation gives.
 */
#include "sdk/base/ApiCall.h"

#include <cstdio>
#include <cstring>

const char* const ApiCall::CLASSNAME = "VdcSdkMain";
const char* const ApiCall::HAVE_NO_VDC = "ERROR: Have no VDC";

ControllerGate& ApiCall::gate()
{
    static ControllerGate processGate;
    return processGate;
}

void ApiCall::line(VdcController* controller, const char* function, const std::string& text)
{
    if (controller != nullptr) {
        controller->debug(CLASSNAME, function, text);
    } else {
        std::printf("DLL:%s.%s : %s\n", CLASSNAME, function, text.c_str());
    }
}

VdcController* ApiCall::controllerOr(const char* missingText) const
{
    if (controller() == nullptr && missingText[0] != '\0') {
        line(missingText);
    }
    return controller();
}

bool ApiCall::present(const void* argument) const
{
    if (argument == nullptr) {
        line("ERROR: Input parameter is null");
        return false;
    }
    return true;
}

int ApiCall::getText(char* buffer, int size, int (VdcController::*operation)(std::string&),
                     const char* missingText) const
{
    VdcController* target = controllerOr(missingText);
    // The controller is tested first, so without one the caller gets the missing-controller line
    // rather than the null-pointer line.
    if (target == nullptr || !present(buffer)) {
        return 0;
    }
    std::string value;
    return copyOut((target->*operation)(value), value, buffer, size);
}

int ApiCall::setText(const char* text, int (VdcController::*operation)(const char*), const char* missingText) const
{
    VdcController* target = controllerOr(missingText);
    return target != nullptr && present(text) ? (target->*operation)(text) : 0;
}

bool ApiCall::fits(const std::string& value, int size)
{
    // The strict comparison leaves room for the NUL: four characters need a size of 5. A size of 0
    // or less is ruled out before the cast, which would turn a negative one into a huge number.
    return size > 0 && value.size() < static_cast<std::size_t>(size);
}

int ApiCall::copyOut(int result, const std::string& value, char* buffer, int size)
{
    if (result == 0 || !fits(value, size)) {
        return 0;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return result;
}
