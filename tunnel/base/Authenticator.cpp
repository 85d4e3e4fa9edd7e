/*
 * Defines the login texts as dynamically initialised strings, so static initialisers in other
 * source files must not read them.
 */
#include "tunnel/base/Authenticator.h"

const std::string Authenticator::C1_CHALLENGE_REQ = "c1";
const std::string Authenticator::VD_IM_99 = "VD-im-99";
const std::string Authenticator::VD_PN_99 = "VD-pn-99";
const std::string Authenticator::REJECT = "Rej";
const std::string Authenticator::PROTOCOL_VERSION = "2";
const std::string Authenticator::CRNL = "\r\n";
const std::string Authenticator::COLON = ":";
