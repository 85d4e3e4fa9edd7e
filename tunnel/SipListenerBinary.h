#pragma once

// Receives one raw SIP message from the control tunnel. Nothing implements it yet; the slot
// stays empty and raw SIP is logged and dropped.
class SipListenerBinary {
public:
    virtual ~SipListenerBinary() = default;
    // The bytes are valid only during the call.
    virtual void receiveSipBinary(char* bytes, int length) = 0;
};
