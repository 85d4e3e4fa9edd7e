#pragma once

#include "sdk/base/ControllerGate.h"
#include "sdk/base/VdcController.h"

#include <string>

// One call of the exported API: admitted to the controller for its whole length (refused before
// the initialisation and once vdcStop has begun), and the writer of the API's own log lines,
// which carry the function's name as their method column.
class ApiCall {
public:
    static const char* const CLASSNAME; // "VdcSdkMain"
    static const char* const HAVE_NO_VDC;

    // The process's one gate to the controller.
    static ControllerGate& gate();
    // The API line: through the controller's debug, or on standard output without one.
    static void line(VdcController* controller, const char* function, const std::string& text);

    explicit ApiCall(const char* function) : function_(function), pass_(gate()) {}

    VdcController* controller() const { return pass_.controller(); }
    void line(const std::string& text) const { line(controller(), function_, text); }
    // The controller, or null after the line with missingText (none for an empty text).
    VdcController* controllerOr(const char* missingText = HAVE_NO_VDC) const;
    // Null pointers from the application are refused with a line rather than followed.
    bool present(const void* argument) const;

    // The common shapes of the table functions.
    int getText(char* buffer, int size, int (VdcController::*operation)(std::string&),
                const char* missingText = HAVE_NO_VDC) const;
    int setText(const char* text, int (VdcController::*operation)(const char*),
                const char* missingText = HAVE_NO_VDC) const;
    template <class Value>
    int getValue(Value* out, int (VdcController::*operation)(Value*)) const
    {
        VdcController* target = controllerOr();
        return target != nullptr && present(out) ? (target->*operation)(out) : 0;
    }
    template <class... Value>
    int call(int (VdcController::*operation)(Value...), Value... value) const
    {
        VdcController* target = controllerOr();
        return target != nullptr ? (target->*operation)(value...) : 0;
    }

    // A value that does not fit the caller's buffer with its NUL is not copied.
    static bool fits(const std::string& value, int size);
    // Copies the value when the result is a success and it fits; answers the result, or 0.
    static int copyOut(int result, const std::string& value, char* buffer, int size);

private:
    const char* function_;
    ControllerGate::Pass pass_;
};
