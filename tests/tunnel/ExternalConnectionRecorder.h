#pragma once

#include "tunnel/ExternalConnectionListener.h"

#include <functional>
#include <string>
#include <vector>

namespace tunneltest {

// What an external connection's user hears, in words ("up", "down <reason>", "congested",
// "ready"), and the bytes it received; `then` runs inside each report.
struct ExternalConnectionRecorder : ExternalConnectionListener {
    void connectionIsUp() override { add("up"); }
    void connectionIsDown(std::string reason) override { add("down " + reason); }
    void receiveFromConnection(char* data, int length) override
    {
        received.append(data, static_cast<size_t>(length));
        if (then)
            then();
    }
    void connectionIsCongested() override { add("congested"); }
    void connectionIsReady() override { add("ready"); }

    void add(std::string line)
    {
        lines.push_back(std::move(line));
        if (then)
            then();
    }
    std::vector<std::string> lines;
    std::string received;
    std::function<void()> then;
};

// Bytes that tell their own position, so a lost or swapped piece shows.
inline std::string positionalBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 23 + i / 4096 % 3);
    return bytes;
}

} // namespace tunneltest
