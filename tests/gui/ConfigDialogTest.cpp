/*
 * Drives the settings dialog through its widgets, without a person at the screen, and checks what
 * reaches the preferences. The tests share one path: set the stored preferences, build a dialog on
 * them, edit child widgets found by object name, call the OK or Cancel handler, then compare the
 * accepted flag, the recorded warnings and the stored values. The dialog works on a pointer to the
 * fixture's preferences, so these must be filled in before it is built. Most checks run as tables
 * of cases inside one test, where fixture state carries over from case to case unless the loop
 * resets it.
 */
#include "gui/ConfigDialog.h"
#include "gui/VDPreferences.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

#include <functional>

namespace {

// The page's warnings, recorded instead of shown.
struct Warning {
    // Index of the page in its stack; -1 when the page's parent is no stacked widget, so a warning
    // raised on a wrong widget fails the page check instead of crashing.
    int page;
    QString text;
};

// GoogleTest builds a new fixture for each test but not for each row of a table, so rows see what
// earlier rows left in these members.
class ConfigDialogTest : public testing::Test {
protected:
    // A complete and valid starting point: the cases that must be refused then fail for their own
    // edit alone. The nonzero port and the specific address start the SIP page with both of its
    // automatic choices off.
    ConfigDialogTest()
    {
        stored.user = "alice";
        stored.password = "secret";
        stored.sipPort = 5060;
        stored.localIP = "127.0.0.2";
    }

    std::unique_ptr<ConfigDialog> makeDialog(ConfigDialog::UrlOpener open = {})
    {
        auto dialog = std::make_unique<ConfigDialog>(
            &stored, nullptr, nullptr,
            [this](QWidget* page, const QString& text) {
                auto* pages = qobject_cast<QStackedWidget*>(page->parentWidget());
                warnings.push_back({pages ? pages->indexOf(page) : -1, text});
            },
            open ? std::move(open) : [](const QUrl&) { return true; });
        return dialog;
    }

    // The search goes through the whole widget tree, so a field is found whichever page is open.
    // Both the object name and the widget type must match: renaming a widget in the dialog breaks
    // the tests that use it.
    template <typename Widget>
    static Widget* child(ConfigDialog& dialog, const char* name)
    {
        auto* widget = dialog.findChild<Widget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Sets the text from code, which works on a disabled field too; one case below relies on that
    // to leave bad text in a port field that is not in use.
    static void setText(ConfigDialog& dialog, const char* name, const QString& text)
    {
        child<QLineEdit>(dialog, name)->setText(text);
    }
    // The common button base class serves check boxes and radio buttons alike. Setting the state
    // from code emits toggled but not clicked, so what the dialog does in response is reached only
    // through toggled.
    static void check(ConfigDialog& dialog, const char* name, bool on)
    {
        child<QAbstractButton>(dialog, name)->setChecked(on);
    }

    VDPreferences stored;
    std::vector<Warning> warnings;
};

using Edit = std::function<void(ConfigDialog&)>;

// One edit that OK must refuse, with the page and the exact text of the warning it must give.
// Pages count from 0: the account fields are on 0, the SIP fields on 1 and the proxy fields on 2.
struct RefusedCase {
    const char* name;
    Edit edit;
    int page;
    const char* warning;
};

TEST_F(ConfigDialogTest, RefusedInputWarnsOnItsPageAndKeepsTheDialogOpen)
{
    // Returns the edit for one port text. The inner lambda copies the text, because it runs long
    // after the temporary argument is gone.
    auto fixedPort = [](const QString& port) {
        return [port](ConfigDialog& d) {
            check(d, "dynamicSipPortCheck", false);
            setText(d, "sipPortEdit", port);
        };
    };
    auto proxyServer = [](const QString& address, const QString& port) {
        return [address, port](ConfigDialog& d) {
            check(d, "proxyServerRadio", true);
            setText(d, "proxyAddressEdit", address);
            setText(d, "proxyPortEdit", port);
        };
    };
    auto fixedAddress = [](const QString& address) {
        return [address](ConfigDialog& d) {
            check(d, "automaticLocalIpCheck", false);
            setText(d, "localIpEdit", address);
        };
    };
    // For text that is there but is no plain dotted address of four fields, each within range; an
    // empty field has its own message in the table.
    const char* const NOT_AN_ADDRESS =
        "Please enter an IPv4 address such as 192.168.1.20 in the 'local IP address' field";
    const char* const SIP_PORT = "Please enter a value in the SIP port field";
    // The proxy port has two messages: an empty field asks for a value, while 0, 65536 (one past
    // the highest port) and "80a" get this one. The SIP port uses a single message for empty and
    // bad text alike.
    const char* const BAD_PROXY_PORT = "Please enter a valid value in the HTTP Proxy Server Port field";
    const std::vector<RefusedCase> cases = {
        {"user id emptied", [](ConfigDialog& d) { setText(d, "userEdit", ""); }, 0,
         "Please enter a value in the user-id field"},
        {"password emptied", [](ConfigDialog& d) { setText(d, "passwordEdit", ""); }, 0,
         "Please enter a value in the password field"},
        {"fixed SIP port empty", fixedPort(""), 1, SIP_PORT},
        {"fixed SIP port not a number", fixedPort("50x"), 1, SIP_PORT},
        {"fixed SIP port signed", fixedPort("-1"), 1, SIP_PORT},
        {"fixed SIP port too large", fixedPort("70000"), 1, SIP_PORT},
        {"fixed local address empty",
         [](ConfigDialog& d) {
             check(d, "automaticLocalIpCheck", false);
             setText(d, "localIpEdit", "");
         },
         1, "Please enter a value in the 'local IP address' field"},
        {"fixed local address out of range", fixedAddress("999.1.2.3"), 1, NOT_AN_ADDRESS},
        {"fixed local address of three fields", fixedAddress("10.1.2"), 1, NOT_AN_ADDRESS},
        {"fixed local address a name", fixedAddress("host.test"), 1, NOT_AN_ADDRESS},
        {"fixed local address with a port", fixedAddress("10.1.2.3:5060"), 1, NOT_AN_ADDRESS},
        {"script address empty", [](ConfigDialog& d) { check(d, "pacRadio", true); }, 2,
         "Please enter a value for the automatic configuration script address field"},
        {"proxy address empty", proxyServer("", "8080"), 2,
         "Please enter a value for the HTTP Proxy Server Address field"},
        {"proxy port empty", proxyServer("proxy.test", ""), 2,
         "Please enter a value in the HTTP Proxy Server Port field"},
        {"proxy port 0", proxyServer("proxy.test", "0"), 2, BAD_PROXY_PORT},
        {"proxy port 65536", proxyServer("proxy.test", "65536"), 2, BAD_PROXY_PORT},
        {"proxy port with a letter", proxyServer("proxy.test", "80a"), 2, BAD_PROXY_PORT},
        {"script address with an account",
         [](ConfigDialog& d) {
             // The account sits before the @ of the host part. Compare the accepted script address
             // further down, whose @ comes after the question mark and so belongs to the query.
             check(d, "pacRadio", true);
             setText(d, "pacAddressEdit", "http://bob:pw@wpad.test/proxy.pac");
         },
         2,
         "Please give the user id and password in the HTTP Proxy Authentication fields, not in the automatic "
         "configuration script address"},
        {"script address with an account and no scheme",
         [](ConfigDialog& d) {
             // Without a scheme, a plain URL parse would take "bob" before the first colon as the
             // scheme, so the account has to be recognised in this form as well.
             check(d, "pacRadio", true);
             setText(d, "pacAddressEdit", "bob:pw@wpad.test/proxy.pac");
         },
         2,
         "Please give the user id and password in the HTTP Proxy Authentication fields, not in the automatic "
         "configuration script address"},
        {"proxy address with an account", proxyServer("bob:pw@proxy.test", "8080"), 2,
         "Please give the user id and password in the HTTP Proxy Authentication fields, not in the HTTP Proxy Server "
         "Address field"},
    };
    // Each case gets a new dialog and an empty warning list. The stored preferences are not put
    // back, so a case that did store something would change the starting point of those after it.
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        auto dialog = makeDialog();
        c.edit(*dialog);

        dialog->okClicked();

        EXPECT_FALSE(dialog->isAccepted());
        // Exactly one warning: checking stops at the first bad input. This must be an assertion
        // that ends the test, since the next lines read the first element.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].text.toStdString(), c.warning);
        EXPECT_EQ(warnings[0].page, c.page);
        // The page in the warning is the one handed to the callback; this one is the page the
        // dialog shows, which must be turned to the field in question.
        EXPECT_EQ(child<QStackedWidget>(*dialog, "pages")->currentIndex(), c.page);
    }
}

// One edit that OK must accept. The expectation names only the fields that change; the others are
// compared with their old values, so an unwanted side effect fails the case too.
struct StoredCase {
    const char* name;
    Edit edit;
    std::function<void(VDPreferences&)> expect; // applied to the values before OK
};

TEST_F(ConfigDialogTest, AcceptedInputIsStoredIntoThePreferences)
{
    const std::vector<StoredCase> cases = {
        {"nothing changed", [](ConfigDialog&) {}, [](VDPreferences& p) { p.localIP = "127.0.0.2"; }},
        {"account and options",
         [](ConfigDialog& d) {
             setText(d, "userEdit", "Bob");
             setText(d, "passwordEdit", "pw");
             check(d, "alwaysTunnelMediaCheck", true);
             check(d, "alwaysTunnelSignalingCheck", true);
             check(d, "iceCheck", true);
         },
         [](VDPreferences& p) {
             p.user = "Bob";
             p.password = "pw";
             p.alwaysTunnelMedia = p.alwaysTunnelSignaling = p.iceEnabled = true;
         }},
        {"dynamic port ignores a bad port text",
         [](ConfigDialog& d) {
             // Port 0 stands for a dynamic port, and with that choice on the text in the port
             // field is not checked at all.
             check(d, "dynamicSipPortCheck", true);
             setText(d, "sipPortEdit", "abc");
         },
         [](VDPreferences& p) { p.sipPort = 0; }},
        {"automatic interface", [](ConfigDialog& d) { check(d, "automaticLocalIpCheck", true); },
         [](VDPreferences& p) { p.localIP = "0.0.0.0"; }},
        {"direct", [](ConfigDialog& d) { check(d, "directRadio", true); },
         [](VDPreferences& p) {
             // Auto-detection has to be switched off along with any other choice, because it wins
             // over the rest when the dialog is next built from these values.
             p.proxyAutoDetect = false;
             p.proxyDirect = true;
         }},
        {"configuration script",
         [](ConfigDialog& d) {
             check(d, "pacRadio", true);
             setText(d, "pacAddressEdit", "http://wpad.test/proxy.pac");
         },
         [](VDPreferences& p) {
             p.proxyAutoDetect = false;
             p.pacAddress = "http://wpad.test/proxy.pac";
         }},
        {"configuration script with an @ in its query",
         [](ConfigDialog& d) {
             check(d, "pacRadio", true);
             setText(d, "pacAddressEdit", "http://wpad.test/proxy.pac?for=bob@site.test");
         },
         [](VDPreferences& p) {
             p.proxyAutoDetect = false;
             p.pacAddress = "http://wpad.test/proxy.pac?for=bob@site.test";
         }},
        {"proxy server and account",
         [](ConfigDialog& d) {
             check(d, "proxyServerRadio", true);
             setText(d, "proxyAddressEdit", "proxy.test");
             setText(d, "proxyPortEdit", "8080");
             setText(d, "proxyDomainEdit", "CORP");
             setText(d, "proxyUserEdit", "carol");
             setText(d, "proxyPasswordEdit", "");
         },
         [](VDPreferences& p) {
             p.proxyAutoDetect = false;
             // The two fields are stored as one "host:port" string; the test of the stored proxy
             // address below covers the way back.
             p.proxyAddress = "proxy.test:8080";
             p.proxyCredentials = {"CORP", "carol", ""};
         }},
    };
    // The expected values start as a copy of the stored ones, taken before the dialog can write to
    // them. The warnings are not cleared here, as no case may add one.
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VDPreferences before = stored;
        VDPreferences expected = stored;
        c.expect(expected);
        auto dialog = makeDialog();
        c.edit(*dialog);

        dialog->okClicked();

        EXPECT_TRUE(dialog->isAccepted());
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(stored.user, expected.user);
        EXPECT_EQ(stored.password, expected.password);
        EXPECT_EQ(stored.alwaysTunnelMedia, expected.alwaysTunnelMedia);
        EXPECT_EQ(stored.alwaysTunnelSignaling, expected.alwaysTunnelSignaling);
        EXPECT_EQ(stored.iceEnabled, expected.iceEnabled);
        EXPECT_EQ(stored.sipPort, expected.sipPort);
        EXPECT_EQ(stored.localIP, expected.localIP);
        EXPECT_EQ(stored.proxyAutoDetect, expected.proxyAutoDetect);
        EXPECT_EQ(stored.proxyDirect, expected.proxyDirect);
        EXPECT_EQ(stored.proxyAddress, expected.proxyAddress);
        EXPECT_EQ(stored.pacAddress, expected.pacAddress);
        EXPECT_TRUE(stored.proxyCredentials == expected.proxyCredentials);
        // Puts the fixture's values back so that each case starts from the same account and
        // network settings. The checks above do not leave the loop on failure, so this is always
        // reached.
        stored = before;
    }
}

// The engine never answers the password: the field shows "<not set>" as a placeholder that typing
// replaces, an empty field keeps the password of an account the engine holds, and without such an
// account a password is asked for.
TEST_F(ConfigDialogTest, PasswordNotSetIsAPlaceholderThatTypingReplaces)
{
    // The stored user decides whether an account is held: empty means a first run, where a
    // password is required. In the rows that expect the marker, the stored password must come out
    // untouched.
    struct Case {
        const char* name;
        QString storedUser;
        QString typedUser;
        QString typedPassword;
        bool accepted;
        QString password; // stored after OK
    };
    const QString NOT_SET = VDPreferences::PASSWORD_NOT_SET;
    const Case cases[] = {
        {"first run, password typed", "", "bob", "pw1", true, "pw1"},
        {"first run, no password typed", "", "bob", "", false, NOT_SET},
        {"account held, only the user id changed", "alice", "bob", "", true, NOT_SET},
        {"account held, password typed", "alice", "alice", "pw2", true, "pw2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        stored.user = c.storedUser;
        stored.password = NOT_SET;
        auto dialog = makeDialog();
        auto* password = child<QLineEdit>(*dialog, "passwordEdit");
        EXPECT_EQ(password->text(), "");
        EXPECT_EQ(password->placeholderText(), NOT_SET);
        setText(*dialog, "userEdit", c.typedUser);
        // Inserting at the cursor acts like typing, whereas setting the text would replace the
        // content. Were the marker real text instead of a placeholder, the first row would end up
        // with "pw1" joined to it.
        password->setFocus();
        password->insert(c.typedPassword);

        dialog->okClicked();

        EXPECT_EQ(dialog->isAccepted(), c.accepted);
        EXPECT_EQ(stored.password, c.password);
        if (!c.accepted) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].text, "Please enter a value in the password field");
        }
    }
}

// Edits stay in the widgets until OK: after Cancel the user is still the one the fixture set.
TEST_F(ConfigDialogTest, CancelStoresNothing)
{
    auto dialog = makeDialog();
    setText(*dialog, "userEdit", "mallory");
    dialog->cancelClicked();
    EXPECT_FALSE(dialog->isAccepted());
    EXPECT_EQ(stored.user, "alice");
}

// With no browser to open, the dialog says so on the general page, naming the address; an opened
// browser needs no word.
TEST_F(ConfigDialogTest, GetPasswordWithoutABrowserSaysSoInTheDialog)
{
    stored.webAddress = "https://service.example/password";
    for (const bool opens : {false, true}) {
        SCOPED_TRACE(opens);
        warnings.clear();
        // Declared before the dialog, whose opener holds a reference to it.
        QStringList asked;
        auto dialog = makeDialog([&asked, opens](const QUrl& url) {
            asked << url.toString();
            return opens;
        });
        QPushButton* getPassword = nullptr;
        // This button is looked up by its label, so a change of wording in the dialog must be made
        // here too.
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "Get password...")
                getPassword = button;
        ASSERT_NE(getPassword, nullptr);
        getPassword->click();
        // Comparing the whole list also proves that one click asks for the address just once.
        EXPECT_EQ(asked, QStringList{"https://service.example/password"});
        if (opens) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].page, 0);
        EXPECT_TRUE(warnings[0].text.contains("No web browser could be opened for https://service.example/password"))
            << warnings[0].text.toStdString();
    }
}

TEST_F(ConfigDialogTest, SipPageShowsTheStoredPortAndAddress)
{
    struct Case {
        int port;
        QString localIP;
        bool dynamic;
        QString portText;
        bool automatic;
        QString addressText;
    };
    for (const Case& c :
         {Case{0, "0.0.0.0", true, "", true, ""}, Case{5062, "127.0.0.3", false, "5062", false, "127.0.0.3"}}) {
        SCOPED_TRACE(c.port);
        stored.sipPort = c.port;
        stored.localIP = c.localIP;
        auto dialog = makeDialog();
        EXPECT_EQ(child<QCheckBox>(*dialog, "dynamicSipPortCheck")->isChecked(), c.dynamic);
        EXPECT_EQ(child<QLineEdit>(*dialog, "sipPortEdit")->text(), c.portText);
        EXPECT_EQ(child<QLineEdit>(*dialog, "sipPortEdit")->isEnabled(), !c.dynamic);
        EXPECT_EQ(child<QCheckBox>(*dialog, "automaticLocalIpCheck")->isChecked(), c.automatic);
        EXPECT_EQ(child<QLineEdit>(*dialog, "localIpEdit")->text(), c.addressText);
        EXPECT_EQ(child<QLineEdit>(*dialog, "localIpEdit")->isEnabled(), !c.automatic);
    }
}

TEST_F(ConfigDialogTest, StoredProxyAddressIsSplitIntoHostAndPort)
{
    struct Case {
        const char* stored;
        const char* host;
        const char* port;
    };
    for (const Case& c : {Case{"http://h:8080", "h", "8080"}, Case{"h", "h", "80"}, Case{"h:70000", "h", "80"},
                          Case{"h:abc", "h", "80"}, Case{"h:0", "h", "80"}, Case{"https://h", "h", "80"}}) {
        SCOPED_TRACE(c.stored);
        // Auto-detection comes first among the proxy choices, so it must be off for the stored
        // address to select the proxy server.
        stored.proxyAutoDetect = false;
        stored.proxyAddress = c.stored;
        auto dialog = makeDialog();
        EXPECT_TRUE(child<QRadioButton>(*dialog, "proxyServerRadio")->isChecked());
        EXPECT_EQ(child<QLineEdit>(*dialog, "proxyAddressEdit")->text(), c.host);
        EXPECT_EQ(child<QLineEdit>(*dialog, "proxyPortEdit")->text(), c.port);
        EXPECT_TRUE(child<QLineEdit>(*dialog, "proxyPortEdit")->isEnabled());
    }
}

// The order is auto-detection, direct, script, proxy server. Each of the first four rows leaves
// the lower choices set and drops the one that won before, so it shows which setting takes
// precedence. With nothing set, the last row falls back to auto-detection although its flag is
// off.
TEST_F(ConfigDialogTest, InitialProxyChoiceTakesTheFirstThatApplies)
{
    struct Case {
        bool autoDetect;
        bool direct;
        const char* pac;
        const char* address;
        const char* chosen;
    };
    for (const Case& c :
         {Case{true, true, "http://pac.test/p", "h:1", "autoDetectRadio"},
          Case{false, true, "http://pac.test/p", "h:1", "directRadio"},
          Case{false, false, "http://pac.test/p", "h:1", "pacRadio"}, Case{false, false, "", "h:1", "proxyServerRadio"},
          Case{false, false, "", "", "autoDetectRadio"}}) {
        SCOPED_TRACE(c.chosen);
        stored.proxyAutoDetect = c.autoDetect;
        stored.proxyDirect = c.direct;
        stored.pacAddress = c.pac;
        stored.proxyAddress = c.address;
        auto dialog = makeDialog();
        EXPECT_TRUE(child<QRadioButton>(*dialog, c.chosen)->isChecked());
        // The script address can be edited only while its own choice is selected, even when a
        // script address is stored, as in the first two rows.
        EXPECT_EQ(child<QLineEdit>(*dialog, "pacAddressEdit")->isEnabled(), std::string(c.chosen) == "pacRadio");
    }
}

} // namespace
