#pragma once

// Why a STUN or TURN operation failed. Besides the local reasons below, any value is the
// ERROR-CODE a server answered, as class x 100 + number (401, 437, ...).
enum StunFailureReason : int {
    STUN_NO_ANSWER = 700,        // no answer after the last retransmission
    STUN_SEND_FAILED = 701,      // a request could not be sent or a follow-up could not start
    STUN_UNEXPECTED_REPLY = 702, // a reply that fits no expected outcome
    STUN_BAD_STATE = 703,        // an event the current state does not allow
    STUN_SOCKET_FAILURE = 704,   // a socket or relay client the operation needs could not be set up
};
