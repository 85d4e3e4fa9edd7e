#pragma once

#include <string>

class Config;

// The one console line a first start on an empty folder needs: which of the settings without
// which the engine can never reach the service are missing, and in which file to set them.
class FirstRunHint {
public:
    // Empty when none is missing or the engine runs without a settings file.
    static std::string missingSettings(const Config& config);
};
