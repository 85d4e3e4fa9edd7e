#pragma once

// What an object block carries; released through its virtual destructor.
class MessageObject {
public:
    virtual ~MessageObject() = default;
};

// One element of a MessageQueue. Created with new and freed only by release().
class MessageBlock {
public:
    enum MessageType { MB_DATA = 0, MB_OBJECT = 1, MB_EVENT = 3, MB_STOP = 4 };

    explicit MessageBlock(MessageType t);
    // A data block gets a buffer of size bytes; other types keep the size only.
    MessageBlock(unsigned long size, MessageType t);
    MessageBlock(const MessageBlock&) = delete;
    MessageBlock& operator=(const MessageBlock&) = delete;

    // Frees the buffer (and, when deleteObject, the carried object), then the block itself.
    void release(bool deleteObject);

    // Copy into the room after wr_ptr without moving it. Answers the bytes copied, or -1 when
    // nothing could be copied.
    int copy(const char* src, unsigned long n);
    // Copies a string, padding the rest of the room with NULs; answers the room.
    int copy(const char* src);
    int get(const char* dst, unsigned long n);

    // Both positions back to the start of the buffer, for the block to be filled again.
    void reset() { rd_ = wr_ = buffer_; }

    char* rd_ptr() { return rd_; }
    char* wr_ptr() { return wr_; }
    void wr_ptr(int n) { wr_ += n; }
    MessageType msg_type() const { return type_; }
    MessageObject* object() const { return object_; }
    void object(MessageObject* obj) { object_ = obj; }
    MessageBlock* next() const { return next_; }
    void next(MessageBlock* b) { next_ = b; }

    // The bytes written for a data block; 4 for every other type.
    unsigned long length() const;
    // The room after wr_ptr in a data block's buffer; 0 for every other type.
    unsigned long space() const;

    void subevent(unsigned int e);
    unsigned int subevent() const;

private:
    ~MessageBlock();

    MessageBlock* next_ = nullptr;
    MessageType type_;
    unsigned long size_ = 0; // sub-event number of an MB_EVENT block
    char* buffer_ = nullptr;
    MessageObject* object_ = nullptr;
    char* rd_ = nullptr;
    char* wr_ = nullptr;
};
