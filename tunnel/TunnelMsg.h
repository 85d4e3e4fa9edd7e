#pragma once

#include <memory>
#include <string>
#include <vector>

class MsgType;

// One received control frame, decoded. It points into the delivered block without copying it,
// so it is used and destroyed within the call that delivered the block. The payload is split
// into ";;"-separated fields only when a handler asks; the SIP text of SIP_REQUEST and
// SIP_RESPONSE, their last field, takes the rest of the payload, ";;" and all.
class TunnelMsg {
public:
    // Type code, message number and status.
    static constexpr int HEADER_SIZE = 5;

    // The frame from its type code on (the length bytes already taken off). Null, with a logged
    // drop, when it is shorter than the header.
    static std::unique_ptr<TunnelMsg> decode(const char* frame, int length);

    // An empty message made locally: not ok, no payload, no fields.
    TunnelMsg(MsgType* type, int msgNo);
    virtual ~TunnelMsg() = default;
    TunnelMsg(const TunnelMsg&) = delete;
    TunnelMsg& operator=(const TunnelMsg&) = delete;

    MsgType* getMsgType() const { return type_; }
    int getMsgNo() const { return msgNo_; }
    bool isOk() const { return ok_; }

    // The payload not yet taken into fields (for SIP_MSG the whole payload).
    const char* getInput() const { return unread_; }
    int getAvailableBytes() const { return unreadCount_; }
    // Up to n unread bytes, without taking them.
    std::string getBytes(int n) const;

    // Takes all unread bytes into fields.
    void parseInput();
    // Takes the next field; null when the payload is used up.
    const std::string* getNextToken();

    // The empty text when field i does not exist.
    const std::string& getArg(int i) const;
    int getArgsSize() const { return static_cast<int>(fields_.size()); }
    const std::vector<std::string>& getArgs() const { return fields_; }
    const std::string& getLocalUser() const { return getArg(0); }
    const std::string& getError() const { return getArg(1); }

    std::string toString() const;

private:
    TunnelMsg(MsgType* type, int msgNo, bool ok, const char* payload, int length);

    // Index of the field that holds the rest of the payload, or -1.
    int wholeRestField() const;
    // Takes one field from the unread bytes; tells whether a ";;" ended it.
    bool takeField();

    static const std::string CLASSNAME;
    static const std::string EMPTY;

    MsgType* type_;
    int msgNo_;
    bool ok_;
    const char* unread_;
    int unreadCount_;
    std::vector<std::string> fields_;
};
