/*
 * Splits a control frame into its header values and text fields separated by double semicolons.
 * decode() keeps a pointer to the payload instead of copying it, so the frame must stay valid
 * until the fields are taken. parseInput() takes them all and getNextToken() one at a time; both
 * use takeField(), which advances the unread window and appends to fields_.
 */
#include "tunnel/TunnelMsg.h"

#include "tunnel/MsgType.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const std::string TunnelMsg::CLASSNAME = "TunnelMsg";
const std::string TunnelMsg::EMPTY;

namespace {

constexpr int TYPE_OFFSET = 0;
constexpr int NUMBER_OFFSET = 2;
constexpr int STATUS_OFFSET = 4;
// Field 0 the local user, field 1 the call id or error text, field 2 the SIP text.
constexpr int SIP_TEXT_FIELD = 2;

int uint16At(const char* frame, int offset)
{
    return static_cast<int>(StringUtil::bytesToInt(reinterpret_cast<const unsigned char*>(frame + offset), 2));
}

} // namespace

std::unique_ptr<TunnelMsg> TunnelMsg::decode(const char* frame, int length)
{
    if (frame == nullptr || length < HEADER_SIZE) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "decode",
                  "ERROR: DROPPING CONTROL FRAME OF " + n2s(length) + " BYTES, SHORTER THAN ITS " + n2s(HEADER_SIZE) +
                      "-BYTE HEADER");
        return nullptr;
    }
    // A frame of exactly HEADER_SIZE bytes is accepted and has no payload.
    return std::unique_ptr<TunnelMsg>(new TunnelMsg(MsgType::convert(uint16At(frame, TYPE_OFFSET)),
                                                    uint16At(frame, NUMBER_OFFSET), frame[STATUS_OFFSET] != 0,
                                                    frame + HEADER_SIZE, length - HEADER_SIZE));
}

TunnelMsg::TunnelMsg(MsgType* type, int msgNo) : TunnelMsg(type, msgNo, false, nullptr, 0) {}

TunnelMsg::TunnelMsg(MsgType* type, int msgNo, bool ok, const char* payload, int length)
    : type_(type),
      msgNo_(msgNo),
      ok_(ok),
      unread_(payload),
      unreadCount_(length)
{
}

std::string TunnelMsg::getBytes(int n) const
{
    // The count is clamped, so a negative n gives no bytes and a large one gives what is left; the
    // bytes stay unread.
    return std::string(unread_, static_cast<size_t>(std::clamp(n, 0, unreadCount_)));
}

void TunnelMsg::parseInput()
{
    if (unreadCount_ == 0 && !fields_.empty())
        return; // taken already, token by token
    bool endedBySeparator = false;
    // The body runs at least once, so a message without payload still gets one empty field and
    // fields_.back() below has something to refer to.
    do {
        endedBySeparator = takeField();
    } while (unreadCount_ > 0);
    if (!endedBySeparator)
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "ctor", "Done - stored token = " + fields_.back());
}

const std::string* TunnelMsg::getNextToken()
{
    if (unreadCount_ == 0)
        return nullptr;
    takeField();
    return &fields_.back();
}

bool TunnelMsg::takeField()
{
    std::string field;
    // From this field on, semicolons belong to the text and split nothing.
    if (static_cast<int>(fields_.size()) == wholeRestField()) {
        field.assign(unread_, unreadCount_);
        unread_ += unreadCount_;
        unreadCount_ = 0;
        fields_.push_back(std::move(field));
        return false;
    }
    // For "a;b;;c;" the first call stores "a;b", since a single semicolon inside a field is kept,
    // and the second stores "c". A payload "a;;" gives just "a", with no empty field after it.
    bool endedBySeparator = false;
    int at = 0;
    while (at < unreadCount_) {
        if (unread_[at] != ';') {
            field += unread_[at++];
        } else if (at + 1 == unreadCount_) {
            ++at; // a lone ';' at the very end is dropped
        } else if (unread_[at + 1] == ';') {
            at += 2;
            endedBySeparator = true;
            break;
        } else {
            field.append(unread_ + at, 2);
            at += 2;
        }
    }
    unread_ += at;
    unreadCount_ -= at;
    fields_.push_back(std::move(field));
    return endedBySeparator;
}

int TunnelMsg::wholeRestField() const
{
    // No field count equals -1, so other message types are split to the end.
    return type_ == MsgType::SIP_REQUEST || type_ == MsgType::SIP_RESPONSE ? SIP_TEXT_FIELD : -1;
}

const std::string& TunnelMsg::getArg(int i) const
{
    // A bad index refers to a static string, not a temporary, so the returned reference does not
    // dangle.
    return i >= 0 && i < getArgsSize() ? fields_[i] : EMPTY;
}

std::string TunnelMsg::toString() const
{
    return "MsgType = " + type_->toString() + ", msgNo = " + n2s(msgNo_) + ", ok = " + (ok_ ? "1" : "0") + ", and " +
           n2s(unreadCount_) + " bytes of data";
}
