#pragma once

// The static front of the process-wide same-LAN probe. For now it carries only the switch
// that the configuration sets: with the check off, probes report that the peer is not on the
// same LAN and requests are answered "no".
class LanUtil {
public:
    static void enableLanCheck(bool on);
    static bool isLanCheckEnabled();

    static const char* const CLASSNAME;
};
