#pragma once

#include <string>

class SameLanCallback;

// The static front of the process-wide same-LAN probe. The probe is made on first use and
// again after cleanup(), so an engine started a second time in one process gets a fresh one.
// Engine thread only (enableLanCheck also before the engine runs).
class LanUtil {
public:
    // (Re)binds the probe's receiving UDP socket and learns the LAN address.
    static void bindLocalUdp();
    // Closes that socket: a stopped tunnel manager holds no port.
    static void unbindLocalUdp();
    static std::string getLocalUdpAddress();
    static int getLocalUdpPort();
    static void addLocalUserId(const std::string& userId);
    static void removeLocalUserId(const std::string& userId);
    // With the check off, probes report "not on the same LAN" and requests are answered 0.
    static void enableLanCheck(bool on);
    static bool isLanCheckEnabled();
    // The answer comes later through the callback (or at once when the check is off). A
    // second probe while one is pending answers the first caller "not on the same LAN".
    static void isOnSameLan(SameLanCallback* callback, const std::string& remoteUserId,
                            const std::string& remoteAddress, int remotePort);
    // Withdraws the caller's pending probe, if any, without calling it.
    static void cancel(SameLanCallback* callback);
    // Deletes the probe; a pending probe is dropped without its callback.
    static void cleanup();
};
