#pragma once

#include "sdk/base/VdcSdkTask.h"

#include <functional>
#include <string>
#include <utility>

// A task made of a function, for tests that need code run on the engine thread.
class FunctionTask : public VdcSdkTask {
public:
    explicit FunctionTask(std::function<int(std::string&)> body) : body(std::move(body)) {}
    int run(std::string& reply) override { return body(reply); }

private:
    std::function<int(std::string&)> body;
};
