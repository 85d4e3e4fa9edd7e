#pragma once

#include "tunnel/base/Authenticator.h"

#include <string>
#include <vector>

class ConnectError;

// The login to the tunnel server: the client names itself, answers the server's digest-style
// challenge with the stored password hash (the password never travels), and agrees on the
// protocol version. Each message is one frame of the login layer. A challenge that is short or
// names another realm than the configured service realm gets no answer.
class ZrvAuthenticator : public Authenticator {
public:
    static const char* const CLASSNAME;
    // Mixed into the challenge response; the tunnel server uses the same texts.
    static const std::string METHOD;
    static const std::string URL;

    ZrvAuthenticator();

    void setListener(AuthenticatorListener* listener) override;
    void setSender(AuthenticatorSender* sender) override;
    void start() override;
    void receive(char* data, int length) override;

    // "pn", CR LF, the protocol version, CR LF.
    std::string getProtocolVersionReq() const;

    // A login message as it may be logged: the response of an "r1" message, derived from the
    // password hash, becomes "*****"; other messages are returned unchanged.
    static std::string maskedForLog(const std::string& message);

private:
    // The lines of the "r1" message; none, with *error set, when the challenge cannot be
    // answered.
    std::vector<std::string> getChallengeResp(const std::string& challenge, ConnectError** error);
    // The hash to answer with (computed and stored when a clear password is configured); empty,
    // with *error set, when there is none.
    std::string getPwdHash(const std::string& realm, ConnectError** error);
    void answerChallenge(const std::string& challenge);
    void send(const std::string& message);

    AuthenticatorSender* sender_ = nullptr;
    AuthenticatorListener* listener_ = nullptr;
    const std::string clientId_;
};
