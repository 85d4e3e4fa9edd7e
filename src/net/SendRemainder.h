#pragma once

#include <cstddef>
#include <vector>

// The unsent rest of one message, kept by a stream until its socket takes it. It grows to the
// longest rest, so a message is never cut to fit.
class SendRemainder {
public:
    void keep(const char* data, int length)
    {
        bytes_.assign(data, data + length);
        offset_ = 0;
    }
    // What is still to be written, from where the last write ended.
    const char* data() const { return bytes_.data() + offset_; }
    int size() const { return static_cast<int>(bytes_.size() - offset_); }
    bool empty() const { return offset_ >= bytes_.size(); }
    void written(int count) { offset_ += static_cast<size_t>(count); }
    void clear()
    {
        bytes_.clear();
        offset_ = 0;
    }

private:
    std::vector<char> bytes_;
    size_t offset_ = 0;
};
