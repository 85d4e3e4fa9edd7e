#pragma once

// Takes bytes towards a stream.
class DataSender {
public:
    virtual ~DataSender() = default;
    // True when every byte was taken.
    virtual bool send(const char* data, int length) = 0;
};
