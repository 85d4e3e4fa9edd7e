#pragma once

// Takes the input of a stream in place of its listener.
class DataReceiver {
public:
    virtual ~DataReceiver() = default;
    // The bytes are valid only during the call.
    virtual void receive(char* data, int length) = 0;
};
