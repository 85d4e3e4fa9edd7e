#pragma once

class VDControl;
struct VDPreferences;

// Writes accepted preferences to the engine in a fixed order and makes them current.
class PreferencesApplier {
public:
    // The account and the proxy credentials are written only when they changed (letter case
    // counts); the SIP options and the proxy mode always. The tunnel password placeholder is never
    // written: a changed user id then goes out with an empty password, which keeps the stored one.
    static void apply(VDControl& control, VDPreferences& current, const VDPreferences& accepted);

private:
    static void applyAccount(VDControl& control, const VDPreferences& current, const VDPreferences& accepted);
    static void applyProxyMode(VDControl& control, const VDPreferences& accepted);
};
