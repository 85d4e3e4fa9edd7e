/*
 * Runs PreferencesApplier and the preferences snapshot through a real VDControl whose engine is a
 * table of recording functions, and checks the exact calls that come out. Setter calls pass from
 * apply through the control into a shared list, while getters answer known values. The engine's
 * state is static, so SetUp resets it before building the control and clears the list again
 * afterwards, leaving out calls made during construction. apply compares a snapshot of the values
 * in force with the accepted ones and brings the snapshot up to date, which the second apply in
 * each case relies on.
 */
#include "gui/PreferencesApplier.h"
#include "gui/MyLogHandler.h"
#include "gui/VDControl.h"
#include "gui/VDPreferences.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An engine configuration table that records every setter call and answers fixed settings, so
// that the real binding runs between the preferences and the engine.
class RecordingEngine {
public:
    // The table holds plain function pointers, and a lambda converts to one only when it captures
    // nothing, so what the functions share has to be static.
    static std::vector<std::string> calls;
    static int autoDetect;
    // The one setting a setter here really changes; the other setters only record, so their
    // getters keep answering the same.
    static std::string localAddress;

    static VdcEntryPoints entryPoints() { return {initialize, start}; }

private:
    static void record(std::string call) { calls.push_back(std::move(call)); }
    static int copy(char* buffer, int size, const char* value)
    {
        // The text and its closing zero must both fit: "alice" needs a size of 6, and with 5 the
        // answer is 0 and the buffer stays as it was.
        if (static_cast<int>(std::strlen(value)) >= size) {
            return 0;
        }
        std::strcpy(buffer, value);
        return 1;
    }

    static VdcConfigTable* initialize(int, int, VdcInitParams*)
    {
        // Static, so the pointer stays valid after the return; each control gets the same table.
        static VdcConfigTable table = makeTable();
        return &table;
    }
    static VdcStackTable* start(VdcCallbacks*, void*, char*, int) { return nullptr; }

    static VdcConfigTable makeTable()
    {
        VdcConfigTable t{};
        t.vdcGetUser = [](char* b, int n) { return copy(b, n, "alice"); };
        t.vdcSetUser = [](const char* u, const char* p) {
            // The comma runs record, then returns 1 for success. The brackets make an empty
            // password visible, as in "setUser bob []".
            return record(std::string("setUser ") + u + " [" + p + "]"), 1;
        };
        // A list that is not empty keeps the control from storing its default servers.
        t.vdcGetProxyServerAddresses = [](char* b, int n) { return copy(b, n, "tunnel.test"); };
        t.vdcSetProxyServerAddresses = [](const char* s) { return record(std::string("setServers ") + s), 1; };
        t.vdcGetLocalIPAddress = [](char* b, int n) { return copy(b, n, localAddress.c_str()); };
        t.vdcSetLocalIPAddress = [](const char* a) {
            // Recorded before the check, so a refused address also shows in the list, while
            // localAddress keeps the former value.
            record(std::string("setLocalIPAddress ") + a);
            // As the engine does with an address it cannot parse.
            if (std::string(a).rfind("999.", 0) == 0)
                return 0;
            localAddress = a;
            return 1;
        };
        t.vdcGetSipPort = [](int* p) { return *p = 5060, 1; };
        t.vdcSetSipPort = [](int p) { return record("setSipPort " + std::to_string(p)), 1; };
        t.vdcGetHttpProxySettings = [](int* a, int* d, char* address, int an, char* pac, int pn, char* user, int un) {
            *a = autoDetect;
            *d = 1;
            // The single & runs all three copies even when one fails, and gives 1 only if all of
            // them fitted.
            return copy(address, an, "proxy.test:3128") & copy(pac, pn, "http://pac.test/p.pac") &
                   copy(user, un, "CORP/carol");
        };
        t.vdcSetHttpProxyDirect = [] { return record("setHttpProxyDirect"), 1; };
        t.vdcSetHttpProxyAutoDetect = [] { return record("setHttpProxyAutoDetect"), 1; };
        t.vdcSetHttpProxyAddress = [](const char* a) { return record(std::string("setHttpProxyAddress ") + a), 1; };
        t.vdcSetHttpProxyPAC = [](const char* a) { return record(std::string("setHttpProxyPAC ") + a), 1; };
        t.vdcSetHttpProxyCredentials = [](const char* u, const char* p) {
            return record(std::string("setHttpProxyCredentials ") + u + " [" + p + "]"), 1;
        };
        t.vdcGetAlwaysTunnelMedia = [](int* on) { return *on = 1, 1; };
        t.vdcSetAlwaysTunnelMedia = [](int on) { return record("setAlwaysTunnelMedia " + std::to_string(on)), 1; };
        t.vdcGetSignalingMode = [](VdcSignalingMode* m) { return *m = VDC_SIGNALING_TUNNELED, 1; };
        t.vdcSetSignalingMode = [](VdcSignalingMode m) { return record("setSignalingMode " + std::to_string(m)), 1; };
        t.vdcGetVersion = [](char* b, int n) { return copy(b, n, "2.1"); };
        t.vdcGetIceEnabled = [](int* on) { return *on = 0, 1; };
        t.vdcSetIceEnabled = [](int on) { return record("setIceEnabled " + std::to_string(on)), 1; };
        return t;
    }
};

std::vector<std::string> RecordingEngine::calls;
int RecordingEngine::autoDetect = 0;
std::string RecordingEngine::localAddress;

class PreferencesApplierTest : public testing::Test {
protected:
    void SetUp() override
    {
        RecordingEngine::autoDetect = 0;
        RecordingEngine::localAddress = "0.0.0.0";
        RecordingEngine::calls.clear();
        control = std::make_unique<VDControl>("", "", &log, nullptr, RecordingEngine::entryPoints());
        RecordingEngine::calls.clear();

        current.control = control.get();
        // User and port match what the engine answers. The proxy password below gives the cases
        // something to differ from: "PW" and the empty text both count as changes from "pw".
        current.user = "alice";
        current.sipPort = 5060;
        current.proxyCredentials = {"CORP", "carol", "pw"};
    }

    // Declared before control, which is given a pointer to it, so the control is destroyed first.
    MyLogHandler log{"Tessaron client", false};
    std::unique_ptr<VDControl> control;
    VDPreferences current;
};

using Change = void (*)(VDPreferences&);

struct ApplyCase {
    const char* name;
    Change change;
    std::vector<std::string> calls;
};

// The SIP options and the proxy mode go out every time; the rest only when changed.
const std::vector<std::string> ALWAYS = {"setAlwaysTunnelMedia 0", "setSignalingMode 3", "setIceEnabled 0",
                                         "setSipPort 5060"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(PreferencesApplierTest, WritesWhatChangedInAFixedOrder)
{
    const std::vector<ApplyCase> cases = {
        {"nothing changed", [](VDPreferences&) {}, ALWAYS + std::vector<std::string>{"setHttpProxyAutoDetect"}},
        {"user id only: the placeholder is never sent", [](VDPreferences& p) { p.user = "bob"; },
         std::vector<std::string>{"setUser bob []"} + ALWAYS + std::vector<std::string>{"setHttpProxyAutoDetect"}},
        {"user id letter case", [](VDPreferences& p) { p.user = "Alice"; },
         std::vector<std::string>{"setUser Alice []"} + ALWAYS + std::vector<std::string>{"setHttpProxyAutoDetect"}},
        {"password typed", [](VDPreferences& p) { p.password = "Secret"; },
         std::vector<std::string>{"setUser alice [Secret]"} + ALWAYS +
             std::vector<std::string>{"setHttpProxyAutoDetect"}},
        {"every option, a local address and direct",
         [](VDPreferences& p) {
             // Tunnelled signalling turns mode 3 into mode 0. The port of 0 set below is passed on
             // as it is.
             p.alwaysTunnelMedia = p.alwaysTunnelSignaling = p.iceEnabled = true;
             p.sipPort = 0;
             p.localIP = "127.0.0.2";
             // Auto-detection is on by default, as the calls of the first case show, so a case for
             // another proxy mode switches it off.
             p.proxyAutoDetect = false;
             p.proxyDirect = true;
         },
         {"setAlwaysTunnelMedia 1", "setSignalingMode 0", "setIceEnabled 1", "setSipPort 0",
          "setLocalIPAddress 127.0.0.2", "setHttpProxyDirect"}},
        {"configuration script: the proxy address is cleared first",
         [](VDPreferences& p) {
             p.proxyAutoDetect = false;
             p.pacAddress = "http://pac.test/p.pac";
         },
         ALWAYS + std::vector<std::string>{"setHttpProxyAddress -", "setHttpProxyPAC http://pac.test/p.pac"}},
        {"proxy server: the script is cleared",
         [](VDPreferences& p) {
             p.proxyAutoDetect = false;
             p.proxyAddress = "proxy.test:8080";
         },
         ALWAYS + std::vector<std::string>{"setHttpProxyAddress proxy.test:8080", "setHttpProxyPAC -"}},
        {"proxy password letter case", [](VDPreferences& p) { p.proxyCredentials.password = "PW"; },
         ALWAYS + std::vector<std::string>{"setHttpProxyAutoDetect", "setHttpProxyCredentials CORP/carol [PW]"}},
        {"empty proxy password is sent empty", [](VDPreferences& p) { p.proxyCredentials.password = ""; },
         ALWAYS + std::vector<std::string>{"setHttpProxyAutoDetect", "setHttpProxyCredentials CORP/carol []"}},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, because apply changes the snapshot and c.change the accepted
        // values.
        VDPreferences snapshot = current;
        VDPreferences accepted = current;
        c.change(accepted);
        RecordingEngine::calls.clear();

        PreferencesApplier::apply(*control, snapshot, accepted);

        EXPECT_EQ(RecordingEngine::calls, c.calls);
        // The accepted values are current now: the same again writes only what always goes out.
        std::vector<std::string> always;
        // Drops the calls sent only on a change; rfind with position 0 tests for a prefix. For
        // "password typed" the setUser call goes and five remain.
        for (const std::string& call : c.calls) {
            if (call.rfind("setUser ", 0) != 0 && call.rfind("setLocalIPAddress ", 0) != 0 &&
                call.rfind("setHttpProxyCredentials ", 0) != 0) {
                always.push_back(call);
            }
        }
        RecordingEngine::calls.clear();
        PreferencesApplier::apply(*control, snapshot, accepted);
        EXPECT_EQ(RecordingEngine::calls, always);
    }
}

// An address the engine refuses is not shown as saved: the snapshot holds what the engine holds.
TEST_F(PreferencesApplierTest, LocalAddressIsShownAsTheEngineHoldsIt)
{
    const std::pair<const char*, const char*> cases[] = {{"127.0.0.2", "127.0.0.2"}, {"999.1.2.3", "0.0.0.0"}};
    for (const auto& [typed, held] : cases) {
        SCOPED_TRACE(typed);
        RecordingEngine::localAddress = "0.0.0.0";
        VDPreferences snapshot = current;
        VDPreferences accepted = current;
        accepted.localIP = typed;
        PreferencesApplier::apply(*control, snapshot, accepted);
        EXPECT_EQ(snapshot.localIP, held);
    }
}

TEST_F(PreferencesApplierTest, SnapshotReadFromTheEngine)
{
    struct Case {
        int autoDetect;
        bool direct;
        const char* address;
        const char* pac;
    };
    // With auto-detection on, the snapshot shows neither direct nor an address or script, although
    // the engine still answers all three.
    for (const Case& c : {Case{0, true, "proxy.test:3128", "http://pac.test/p.pac"}, Case{1, false, "", ""}}) {
        SCOPED_TRACE(c.autoDetect);
        RecordingEngine::autoDetect = c.autoDetect;
        const VDPreferences snapshot(control.get());
        EXPECT_EQ(snapshot.control, control.get());
        EXPECT_EQ(snapshot.user, "alice");
        // The engine hands out no password, so the snapshot holds a placeholder that apply must
        // not send.
        EXPECT_EQ(snapshot.password, VDPreferences::PASSWORD_NOT_SET);
        EXPECT_TRUE(snapshot.alwaysTunnelMedia);
        EXPECT_TRUE(snapshot.alwaysTunnelSignaling);
        EXPECT_FALSE(snapshot.iceEnabled);
        EXPECT_EQ(snapshot.sipPort, 5060);
        EXPECT_EQ(snapshot.localIP, "0.0.0.0");
        EXPECT_EQ(snapshot.proxyAutoDetect, c.autoDetect != 0);
        EXPECT_EQ(snapshot.proxyDirect, c.direct);
        EXPECT_EQ(snapshot.proxyAddress, c.address);
        EXPECT_EQ(snapshot.pacAddress, c.pac);
        // The outer parentheses keep the commas in the braces from splitting the macro argument.
        // "CORP/carol" has become domain and user, and the password is empty, as the engine gives
        // none.
        EXPECT_TRUE((snapshot.proxyCredentials == ProxyCredentials{"CORP", "carol", ""}));
        EXPECT_FALSE(snapshot.startAfterLogin);
    }
    EXPECT_TRUE(RecordingEngine::calls.empty());
}

} // namespace
