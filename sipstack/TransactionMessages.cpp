/*
 * Converts between SipMessage and the oSIP structure it holds in message_. Three functions hand
 * the caller a structure to own: a full copy, a reduced copy, or the message's own. The fourth
 * goes the other way and wraps a copy of an oSIP structure in a new SipMessage.
 */
#include "sipstack/TransactionMessages.h"

#include "sipstack/BaseException.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/SipMessage.h"

#include <osipparser2/osip_parser.h>

namespace sipstack {

osip_message* TransactionMessages::cloneRaw(const SipMessage& message)
{
    return Osip::clone(osip_message_clone, message.message_.get(), "SIP message");
}

osip_message* TransactionMessages::skeletonRaw(const SipMessage& message)
{
    const osip_message_t* whole = message.message_.get();
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0) {
        throw BaseException("cannot copy SIP message");
    }
    // Freed whole when a copy below throws.
    std::unique_ptr<osip_message_t, void (*)(osip_message_t*)> owned(raw, osip_message_free);
    // A null text stays null, so a field the message lacks is also missing from the copy.
    const auto copyText = [](const char* text) { return text ? osip_strdup(text) : nullptr; };
    raw->sip_method = copyText(whole->sip_method);
    raw->sip_version = copyText(whole->sip_version);
    raw->reason_phrase = copyText(whole->reason_phrase);
    raw->status_code = whole->status_code;
    if (whole->req_uri) {
        raw->req_uri = Osip::clone(osip_uri_clone, whole->req_uri, "Request-URI");
    }
    // osip_list_get gives null when there is no Via, and the copy then has none either; -1
    // appends.
    if (const auto* top = static_cast<const osip_via_t*>(osip_list_get(&whole->vias, 0))) {
        osip_list_add(&raw->vias, Osip::clone(osip_via_clone, top, "Via"), -1);
    }
    if (whole->from) {
        raw->from = Osip::clone(osip_from_clone, whole->from, "From");
    }
    if (whole->to) {
        raw->to = Osip::clone(osip_to_clone, whole->to, "To");
    }
    if (whole->call_id) {
        raw->call_id = Osip::clone(osip_call_id_clone, whole->call_id, "Call-ID");
    }
    if (whole->cseq) {
        raw->cseq = Osip::clone(osip_cseq_clone, whole->cseq, "CSeq");
    }
    // Ownership passes to the caller only here, after the last step that can throw.
    return owned.release();
}

osip_message* TransactionMessages::releaseRaw(std::unique_ptr<SipMessage> message)
{
    // The SipMessage is destroyed on return, but the released structure outlives it.
    return message->message_.release();
}

std::unique_ptr<SipMessage> TransactionMessages::fromRaw(const osip_message* raw)
{
    std::unique_ptr<SipMessage> message(new SipMessage());
    // Copied because raw stays with its owner.
    message->message_.reset(Osip::clone(osip_message_clone, raw, "SIP message"));
    return message;
}

} // namespace sipstack
