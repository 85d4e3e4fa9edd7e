#pragma once

#include <string>
#include <vector>

// The owning handle of one encoded byte block on its way down to the stream layer. Blocks are
// moved, never copied or shared.
class CharPtr {
public:
    // lengthBytesSet: the block already starts with its 2-byte length, so the stream layer sends
    // it unchanged.
    explicit CharPtr(std::vector<char> bytes, bool lengthBytesSet = true);
    virtual ~CharPtr() = default;
    CharPtr(const CharPtr&) = delete;
    CharPtr& operator=(const CharPtr&) = delete;

    const char* getPayload() const { return bytes_.data(); }
    int getLength() const { return static_cast<int>(bytes_.size()); }
    bool isLengthBytesSet() const { return lengthBytesSet_; }
    std::string toString() const;

private:
    std::vector<char> bytes_;
    bool lengthBytesSet_;
};
