// The control tunnel's received frames and its client-configuration exchange.

#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/SimpleMap.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunClient.h"
#include "stun/StunManager.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ExternalConnectionImpl.h"
#include "tunnel/KeepAlive.h"
#include "tunnel/KeepAliveHandler.h"
#include "tunnel/LanUtil.h"
#include "tunnel/MsgType.h"
#include "tunnel/RegistrationImpl.h"
#include "tunnel/SipListener.h"
#include "tunnel/SipListenerBinary.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/TunnelMsg.h"
#include "tunnel/TunnelMsgReceiver.h"
#include "tunnel/TunnelMsgUtil.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelHandler.h"
#include "tunnel/base/TunnelParam.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <vector>

namespace {

// Each of these setters saves the configuration file, and waits for it to reach the disk, on the
// engine thread before the tunnel may count as connected: a value the setting already holds is
// left alone, so connecting again to the same service writes nothing. Flags and numbers are
// never refused.
template <class Value>
void takeIfChanged(Config& config, Value (Config::*get)() const, bool (Config::*set)(Value), Value value)
{
    // Value is deduced from getter, setter and argument together, so the three must agree exactly:
    // an int passed for a double setting does not compile.
    if ((config.*get)() != value)
        (void)(config.*set)(value);
}

const char* const CLIENT_VERSION_ID = "3.0.0-0078";
const char* const KEEP_ALIVE_PAYLOAD = "a";
const char* const SERVER_LIST_SEPARATOR = "}]";

// The fields of a client-configuration answer.
enum ConfigField {
    // The values are positions in the message's argument list, so they must not be renumbered.
    // Positions 4 and 5 have no name because nothing below reads them.
    SERVER_ADDRESSES = 0,
    SIP_ADDRESS = 1,
    LATEST_CLIENT_VERSION = 2,
    DOWNLOAD_URL = 3,
    MULTI_ON_AUDIO = 6,
    MULTI_ON_VIDEO = 7,
    MULTI_MEASURE_INTERVAL = 8,
    MULTI_MESSAGES_ON_SAME_CHANNEL = 9,
    MULTI_TCP_CONNECTIONS = 10,
    MULTI_SENSITIVITY = 11,
    SERVER_VERSION_ID = 12,
};

// A failing answer carries field 0 and its error text, nothing beyond.
const int FAILURE_FIELD_COUNT = 2;

// The status byte alone decides nothing: a service may leave it 0 on a good answer, and only an
// answer without the configuration's fields is a refusal.
bool carriesConfiguration(const TunnelMsg& msg)
{
    // A failing status with 13 fields is accepted, a failing status with 2 is refused, and a good
    // status passes whatever the field count.
    return msg.isOk() || msg.getArgsSize() > FAILURE_FIELD_COUNT;
}

std::string natTypeText()
{
    StunManager* stun = Subsystems::getStunMgr();
    // Without a STUN manager the type is reported as Unknown, so the request still carries a NAT
    // field.
    return StunClient::getNatTypeString(stun != nullptr ? stun->getUdpNatType() : Unknown);
}

// The false marks the message as received; sendGetClientConfig passes true for the one it sends.
std::string receivedLog(TunnelMsg* msg, const std::string& localUser, const std::string& extra)
{
    return TunnelMsgUtil::toLog(msg->getMsgType(), false, msg->getMsgNo(), msg->isOk(), localUser, msg->getError(),
                                extra);
}

} // namespace

// Types are compared by address, so each message type must exist as one shared object. A type not
// listed here goes to the registration of the message's user. Parsing is left to the branches,
// because they read the frame differently: as parsed arguments, as raw bytes or token by token.
void ControlTunnelImpl::handleMsg(TunnelMsg* msg)
{
    MsgType* type = msg->getMsgType();
    if (type == MsgType::SIP_RESPONSE)
        receiveSipResponse(msg);
    else if (type == MsgType::SIP_MSG)
        receiveSipMsg(msg);
    else if (type == MsgType::KEEP_ALIVE_RESPONSE)
        receiveKeepAlive(msg);
    else if (type == MsgType::GET_CLIENT_CONFIG_RESP)
        applyClientConfig(msg);
    else if (type == MsgType::CLIENT_MSG)
        receiveClientMsg(msg);
    else if (type == MsgType::EXTERNAL_CONN_RESPONSE)
        receiveExternalConnResponse(msg);
    else
        receiveForRegistration(msg);
}

void ControlTunnelImpl::receiveSipResponse(TunnelMsg* msg)
{
    // The arguments are parsed before the first getArg; receiveSipMsg, by contrast, takes the raw
    // bytes and parses nothing.
    msg->parseInput();
    const std::string& sip = msg->getArg(2);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
              receivedLog(msg, msg->getLocalUser(), "\n\t SipMsg(head) = " + printableHead(sip)));
    // The listener may be cleared at any time by setting null, so a message without one is logged
    // and dropped.
    if (sipListener_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "handleMsg", id_,
                  "ERROR: SIP-MSG RECEIVED, BUT HAVE NO RECEIVER FOR MSG-NO " + msg->toString());
        return;
    }
    sipListener_->receiveSip(sip);
}

void ControlTunnelImpl::receiveSipMsg(TunnelMsg* msg)
{
    // The payload is a local copy, so the pointer handed to the listener is valid only during the
    // call. A listener that needs the bytes later must copy them.
    std::vector<char> payload(msg->getInput(), msg->getInput() + msg->getAvailableBytes());
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
              receivedLog(msg, msg->getLocalUser(),
                          "\n\t SipMsg(head) = " + printableHead(std::string(payload.begin(), payload.end()))));
    if (sipListenerBinary_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "handleMsg", id_,
                  "ERROR: CONTROL-MSG RECEIVED, THIS MESSAGE-TYPE IS NOT YET USED " + msg->toString());
        return;
    }
    sipListenerBinary_->receiveSipBinary(payload.data(), static_cast<int>(payload.size()));
}

void ControlTunnelImpl::receiveKeepAlive(TunnelMsg* msg)
{
    // A null token means the frame carried no payload; it is passed on as empty text.
    const std::string* token = msg->getNextToken();
    const std::string text = token != nullptr ? *token : std::string();
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "handleMsg", id_, receivedLog(msg, "", "\n\t Payload = " + text));
    // Without a running keep-alive there is nothing to match the answer against, so it is dropped
    // without harm to the connection.
    if (keepAlive_ == nullptr) {
        VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "handleMsg", id_, "No keep-alive running, answer dropped");
        return;
    }
    keepAlive_->receive(text);
}

void ControlTunnelImpl::receiveClientMsg(TunnelMsg* msg)
{
    msg->parseInput();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
              receivedLog(msg, msg->getLocalUser(),
                          "\n\t MethodId = " + msg->getArg(1) + "\n\t LegId/.. = " + msg->getArg(2)));
    // The receiver gets the whole argument list, including the method id at 1 and the leg at 2
    // that were just logged.
    receiver_->receive(msg->getArgs());
}

void ControlTunnelImpl::receiveExternalConnResponse(TunnelMsg* msg)
{
    // Each call consumes one token, so the calls below must follow the order on the wire. They
    // stand in statements of their own because C++ does not fix the order in which the arguments
    // of one call are evaluated. A missing token becomes an empty string.
    auto next = [msg] {
        const std::string* token = msg->getNextToken();
        return token != nullptr ? *token : std::string();
    };
    const std::string connId = next();
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    // static_cast checks nothing, so the table must hold ExternalConnectionImpl objects. A missing
    // manager ends in the same null as an unknown id, and both are handled below.
    auto* connection = manager != nullptr
                           ? static_cast<ExternalConnectionImpl*>(manager->getExternalConnections()->get(connId))
                           : nullptr;
    if (connection == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
                  "ERROR: FAILED TO FIND EXTERNAL-CONNECTION FOR connId = " + connId);
        return;
    }
    const std::string method = next();
    if (method == "connUp") {
        // The remaining tokens are host name, host address, port, leg id and challenge. Adding a
        // field means adding its next() at the matching place, or the later values shift by one.
        const std::string hostName = next();
        const std::string hostAddress = next();
        const std::string port = next();
        const std::string legId = next();
        const std::string challenge = next();
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
                  TunnelMsgUtil::toLog(msg->getMsgType(), false, msg->getMsgNo(), msg->isOk(), "", "",
                                       "\n\t ConnId = " + connId + "\n\t MehodId = " + method + "\n\t MeHostName = " +
                                           hostName + "\n\t MeHostAddress = " + hostAddress + "\n\t MePort = " + port +
                                           "\n\t LegId = " + legId + "\n\t Challenge = " + challenge));
        connection->connUp(hostName, hostAddress, StringUtil::stringToInt(port), StringUtil::stringToInt(legId),
                           StringUtil::stringToInt(challenge));
    } else if (method == "connDown") {
        const std::string error = next();
        VDC_TRACE(
            TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
            TunnelMsgUtil::toLog(msg->getMsgType(), false, msg->getMsgNo(), msg->isOk(), "", "",
                                 "\n\t ConnId = " + connId + "\n\t MehodId = " + method + "\n\t ErrorInfo = " + error));
        connection->connDown(error);
    } else {
        // An unknown method is logged and the connection is left as it was.
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "handleMsg", id_, "ERROR: Unknown method-id = " + method);
    }
}

// Takes the types handleMsg does not name and hands them to the registration of the message's
// local user. If that user has none, or there is no tunnel manager, the message is logged and
// dropped.
void ControlTunnelImpl::receiveForRegistration(TunnelMsg* msg)
{
    msg->parseInput();
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    // Here too the cast is unchecked: the table must hold RegistrationImpl objects.
    auto* registration = manager != nullptr
                             ? static_cast<RegistrationImpl*>(manager->getRegistrationTable()->get(msg->getLocalUser()))
                             : nullptr;
    if (registration != nullptr) {
        registration->receive(msg);
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "handleMsg", id_,
              "ERROR: MSG RECEIVED, BUT HAVE NO RECEIVER FOR USER " + msg->getLocalUser() + ", " + msg->toString());
}

void ControlTunnelImpl::sendGetClientConfig()
{
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    TunnelParam* param = handler_ != nullptr ? handler_->getParam() : nullptr;
    // Without a handler, its parameters or a proxy, the proxy fields become empty text and port 0
    // instead of being left out, which keeps the field count fixed.
    const bool proxied = param != nullptr && param->isProxiedConnection();
    const std::string proxyAddress = proxied ? param->httpProxyAddress : std::string();
    const std::string proxyPort = n2s(proxied ? param->httpProxyPort : 0);
    const std::string authScheme = proxied ? param->proxyAuthScheme : std::string();
    const std::string natType = natTypeText();
    const std::string privateAddress = LanUtil::getLocalUdpAddress();
    const std::string privatePort = n2s(LanUtil::getLocalUdpPort());
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendGetClientConfig", id_,
              "Sending get-client-config " +
                  TunnelMsgUtil::toLog(MsgType::GET_CLIENT_CONFIG, true, msgNo, true, "<usr>", "",
                                       "\n\t VersionId = " + std::string(CLIENT_VERSION_ID) +
                                           "\n\t ProxyAddr = " + proxyAddress + "\n\t ProxyPort = " + proxyPort +
                                           "\n\t ProxyAuthScheme = " + authScheme + "\n\t NatType = " + natType +
                                           "\n\t MappedAddr = " + "\n\t PrivateAddr = " + privateAddress +
                                           "\n\t PrivatePort = " + privatePort));
    // The position gives each field its meaning, and the order differs from the log above: the
    // authentication scheme stands between private address and private port. The fifth field,
    // logged as MappedAddr, is sent empty to keep the later ones in place. Without a proxy the
    // text begins "3.0.0-0078;;;;0;;", followed by the NAT type.
    const std::vector<std::string> fields = {CLIENT_VERSION_ID, proxyAddress, proxyPort,  natType, "",
                                             privateAddress,    authScheme,   privatePort};
    // A failed send is logged and not retried here. If the watch is running, its timeout then ends
    // the connection.
    if (!send(MsgType::GET_CLIENT_CONFIG, msgNo, StringUtil::toString(fields, ";;")))
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendGetClientConfig", id_, "ERROR: FAILED TO SEND MESSAGE");
}

// Starts the one-shot timer whose expiry lands in onTimeout. The keep-alive interval, in
// milliseconds, doubles as the time limit. The timer carries no context, so onTimeout tells from
// the state what was being waited for.
void ControlTunnelImpl::armWatch()
{
    const int ms = TunnelConfig::ifc()->getKeepAliveInterval();
    watch_.start(TimeValue::fromMsec(ms), Timer::ONCE, nullptr);
}

void ControlTunnelImpl::onTimeout(const void*)
{
    // One timer serves two waits. While a reconnect is pending, silence from below leads to
    // another reconnect; in other states the missing item is the client configuration, and the
    // connection is ended.
    if (state_.is(TunnelState::RECONNECT_PENDING)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", id_, "No conn-up/conn-down in time, reconnecting");
        reconnect();
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", id_, "ERROR: NO CLIENT-CONFIGURATION RECEIVED IN TIME");
    endConnection(ConnectError::KEEP_ALIVE_MISSING);
}

// The handler drops the connection, retries with its back-off and reports the loss to this
// tunnel (status event, listeners).
void ControlTunnelImpl::endConnection(ConnectError* error)
{
    // Without a handler there is nothing to drop, and a tunnel that is already closing must not be
    // reported as lost, since the handler would answer that with a retry.
    if (handler_ == nullptr || state_.is(TunnelState::CLOSING))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "endConnection", id_, "Ending connection, " + error->toString());
    handler_->connIsDown(error);
}

// Completes the connection once the server's configuration arrives. Settings are stored first,
// then the state moves to CONNECTED, then the keep-alive starts, and listeners are told last, so
// that they find all of it in place. A refused answer changes no setting and is dealt with later
// through refusedConfig_.
void ControlTunnelImpl::applyClientConfig(TunnelMsg* msg)
{
    // A late answer would otherwise move a closing or failed tunnel back to CONNECTED. The test
    // stands before the cancel, so a dropped answer leaves the timer alone.
    if (state_.is(TunnelState::CLOSING) || state_.is(TunnelState::FAILED)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
                  std::string("Client-configuration dropped, state is ") + state_.name());
        return;
    }
    // Even a refusal ends the wait; a timer left running would later report the configuration as
    // missing although an answer came.
    watch_.cancel();
    msg->parseInput();
    if (!carriesConfiguration(*msg)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "handleMsg", id_,
                  "ERROR: CLIENT-CONFIGURATION REFUSED " + msg->toString());
        // Not inside the delivery of this frame: the layers below are still on the stack.
        refusedConfig_.schedule();
        return;
    }
    const std::string& servers = msg->getArg(SERVER_ADDRESSES);
    const std::string& sipAddress = msg->getArg(SIP_ADDRESS);
    const std::string& serverVersionId = msg->getArg(SERVER_VERSION_ID);
    // The multi settings are logged after conversion, so the line shows the values the text was
    // read as, not the text itself.
    VDC_TRACE(
        TGroup::TUNNEL, TLevel::MAIN, "handleMsg", id_,
        receivedLog(
            msg, "",
            "\n\t ProxyServerAddresses = " + servers + "\n\t SipAddress = " + sipAddress +
                "\n\t LatestClientVersion = " + msg->getArg(LATEST_CLIENT_VERSION) +
                "\n\t DownloadUrl = " + msg->getArg(DOWNLOAD_URL) +
                "\n\t MultiOnAudioEnabled = " + n2s(StringUtil::stringToBool(msg->getArg(MULTI_ON_AUDIO))) +
                "\n\t MultiOnVideoEnabled = " + n2s(StringUtil::stringToBool(msg->getArg(MULTI_ON_VIDEO))) +
                "\n\t MultiMeasureInterval = " + n2s(StringUtil::stringToDouble(msg->getArg(MULTI_MEASURE_INTERVAL))) +
                "\n\t MultiMessagesOnSameChannel = " +
                n2s(StringUtil::stringToInt(msg->getArg(MULTI_MESSAGES_ON_SAME_CHANNEL))) +
                "\n\t MultiTcpConnections = " + n2s(StringUtil::stringToInt(msg->getArg(MULTI_TCP_CONNECTIONS))) +
                "\n\t MultiSensitivity = " + n2s(StringUtil::stringToDouble(msg->getArg(MULTI_SENSITIVITY))) +
                "\n\t ServerVersionId = " + serverVersionId));
    applyServerAddresses(servers);
    // The SIP address is taken over even when empty, unlike the server version below, where an
    // empty field keeps the stored one.
    if (TunnelParam* param = handler_ != nullptr ? handler_->getParam() : nullptr)
        param->sipAddress = sipAddress;
    if (!serverVersionId.empty())
        TunnelConfig::ifc()->setServerVersionId(serverVersionId);
    applyMultiSettings(msg);
    state_.moveTo(TunnelState::CONNECTED);
    // A keep-alive from an earlier configuration may still be there. It is destroyed before
    // startKeepAlive builds the next; assignment alone would create the new one while the old
    // still existed.
    if (keepAlive_ != nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_, "Deleting keepAliveHandler");
        keepAlive_.reset();
    }
    startKeepAlive();
    // A null error means success in both calls; the status event goes out before the listeners are
    // called.
    raiseStatusEvent(Event::CONNECTED, nullptr);
    notifyListeners(true, nullptr);
}

// Stores the server list for later connects unless redirection is disabled. "host1}]host2" splits
// into two addresses and is stored, while "host1" alone is not.
void ControlTunnelImpl::applyServerAddresses(const std::string& addresses)
{
    std::vector<std::string> servers;
    StringUtil::split(addresses, SERVER_LIST_SEPARATOR, &servers);
    TunnelConfig* settings = TunnelConfig::ifc();
    if (settings->getDisableTunnelRedirect()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "handleMsg", id_,
                  "Tunnel-redirect is disabled in config, not writing server-addresses to file");
        return;
    }
    // One address is no list to walk: the configured one stays.
    if (servers.size() >= 2)
        settings->setProxyServerAddresses(servers);
}

// Copies the server's multi settings into the local configuration, which happens only if a
// configuration exists and its mode leaves the choice to the server.
void ControlTunnelImpl::applyMultiSettings(TunnelMsg* msg)
{
    Config* config = Subsystems::getConfig();
    if (config == nullptr)
        return;
    if (config->getMultiConfigMode() != MULTI_CONFIG_SERVER) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handleMsg", id_,
                  "Multi-configuration from sigalling-server is disabled in config, not using received config");
        return;
    }
    // A flag has no value that could mean "not given", so whatever the field converts to is
    // applied. The numbers below can be filtered.
    takeIfChanged(*config, &Config::getEnableMultiOnAudio, &Config::setEnableMultiOnAudio,
                  StringUtil::stringToBool(msg->getArg(MULTI_ON_AUDIO)));
    takeIfChanged(*config, &Config::getEnableMultiOnVideo, &Config::setEnableMultiOnVideo,
                  StringUtil::stringToBool(msg->getArg(MULTI_ON_VIDEO)));
    // The numbers are converted first and then taken one by one: a zero or negative value keeps
    // the current setting without holding back the others. With connections at 0 and interval at
    // 5, the interval alone changes.
    const double interval = StringUtil::stringToDouble(msg->getArg(MULTI_MEASURE_INTERVAL));
    const int connections = StringUtil::stringToInt(msg->getArg(MULTI_TCP_CONNECTIONS));
    const double sensitivity = StringUtil::stringToDouble(msg->getArg(MULTI_SENSITIVITY));
    if (interval > 0)
        takeIfChanged(*config, &Config::getMultiMeasureInterval, &Config::setMultiMeasureInterval, interval);
    if (connections > 0)
        takeIfChanged(*config, &Config::getMultiConnections, &Config::setMultiConnections, connections);
    if (sensitivity > 0)
        takeIfChanged(*config, &Config::getMultiSensitivity, &Config::setMultiSensitivity, sensitivity);
}

void ControlTunnelImpl::startKeepAlive()
{
    // The interval is read anew at each start, so a changed setting takes effect with the next
    // configuration answer. The object is stored in keepAlive_ before it starts, because
    // receiveKeepAlive drops answers while that member is null.
    keepAlive_ = KeepAlive::create(this, TunnelConfig::ifc()->getKeepAliveInterval(), KEEP_ALIVE_PAYLOAD);
    keepAlive_->start();
}
