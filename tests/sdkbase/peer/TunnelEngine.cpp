#include "sdkbase/peer/TunnelEngine.h"

#include "sdk/base/TessaronClient.h"
#include "sdk/core/Subsystems.h"
#include "sdkbase/FunctionTask.h"
#include "support/LoopbackSocket.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/AuthTestSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace enginepeer {

TunnelEngine::TunnelEngine(const TunnelEngineSettings& settings) : configDir_(dir_.str()), logDir_(dir_.file("log"))
{
    // Bound and never read: discovery's requests go nowhere and get no refusal either.
    silentStun_ = testsupport::bindLoopback(SOCK_DGRAM, silentStunPort_);
    std::filesystem::create_directories(logDir_);
    dir_.write("vdclient.cfg", configText(settings));
    VdcInitParams params{configDir_.c_str(), 2, logDir_.c_str(), nullptr};
    config_ = do_VdcInitialize(2, 1, &params);
    if (silentStun_ < 0 || config_ == nullptr) {
        error_ = "cannot initialise the engine";
        return;
    }
    if (!settings.httpProxy.empty() &&
        (config_->vdcSetHttpProxyAddress(settings.httpProxy.c_str()) != 1 ||
         config_->vdcSetHttpProxyCredentials(settings.proxyUser.c_str(), settings.proxyPassword.c_str()) != 1))
        error_ = "the engine refused the HTTP proxy settings";
}

TunnelEngine::~TunnelEngine()
{
    stop();
    if (silentStun_ >= 0)
        ::close(silentStun_);
}

std::string TunnelEngine::configText(const TunnelEngineSettings& settings) const
{
    // The server keeps the same hash of the password; the file holds nothing else of it.
    const std::string hash = authtest::md5Hex(settings.user + ":" + settings.realm + ":" + settings.password);
    std::ostringstream text;
    text << "[Tunnel]\n"
         << "userId=" << settings.user << "\n"
         << "userPasswordHash=" << hash << "\n"
         << "serviceRealm=" << settings.realm << "\n"
         << "proxyServerAddresses=127.0.0.1\n"
         << "proxyServerPorts=" << settings.serverPort << ":false\n"
         << "disableTunnelRedirect=" << (settings.disableTunnelRedirect ? "true" : "false") << "\n";
    if (settings.keepAliveMs > 0)
        text << "keepAliveInterval=" << settings.keepAliveMs << "\n";
    // Engines of tests running side by side each take a SIP port and media ports of their own.
    if (mediaPorts_.first() != 0)
        text << "[Net]\n"
             << "udpPortRangeStart=" << mediaPorts_.first() << "\n"
             << "udpPortRangeSize=" << mediaPorts_.size() << "\n";
    text << "[Sip]\n"
         << "localSipPort=0\n"
         << "[Stun]\n"
         << "stunServers=127.0.0.1:" << silentStunPort_ << "\n";
    return text.str();
}

bool TunnelEngine::start()
{
    if (!error_.empty())
        return false;
    VdcCallbacks callbacks{StatusEventLog::record};
    char reason[512] = "";
    stack_ = vdcStart(&callbacks, &events_, reason, sizeof reason);
    if (stack_ == nullptr)
        error_ = std::string("vdcStart failed: ") + reason;
    return stack_ != nullptr;
}

bool TunnelEngine::requestTunnel(ControlTunnelListener* listener)
{
    return onEngineThread([listener](std::string&) {
               TunnelMgr* manager = Subsystems::getTunnelMgr();
               return manager != nullptr && manager->getControlTunnel(listener) != nullptr ? 1 : 0;
           }) == 1;
}

bool TunnelEngine::stop()
{
    if (stack_ == nullptr)
        return false;
    const bool stopped = stack_->vdcStop() == 1;
    stack_ = nullptr;
    return stopped;
}

int TunnelEngine::onEngineThread(std::function<int(std::string&)> body)
{
    return TessaronClient::instance()->executeSdkTask(new FunctionTask(std::move(body)));
}

std::string TunnelEngine::logTail(size_t bytes) const
{
    std::string all;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ignored)) {
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

} // namespace enginepeer
