// The settings page with the real service client against the fake service on a private bus: what each
// control change sends (the recorded SaveConfiguration JSON), the dependent controls, the DNS key rules,
// the actions and their boxes, scrolling to a section and the tray's auto-start entry.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unistd.h>

#include "Container.h"
#include "FakeService.h"
#include "FormMessageBox.h"
#include "FrameSettings.h"
#include "LogTestSupport.h"
#include "PrivateBus.h"
#include "Quelmar.COMServiceAdapter.h"
#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.LocalConfig.h"
#include "Quelmar.Security.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;
using TCall = TFakeService::TCall;

namespace {

using I = TConfigItemID;

// The text a button shows: "&&" is one "&", a single "&" marks the shortcut and is not shown.
QString ShownText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A '&' skips ahead and keeps the character after it, so "&&" gives "&" and "&Go" gives
        // "Go". A '&' in the last place is kept as it is.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}

class SettingsFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may own the service's name";
        // The fake service runs on the private bus, and the real adapter talks to it there.
        ASSERT_TRUE(Bus.IsRunning());
        ASSERT_TRUE(Fake.Start());
        // One recording logger is shared by the adapter, the store and each page, so the
        // auto-start tests see errors from any of them.
        Adapter->FLog = Log;
        Store->FLog = Log;
        Store->Initialize();
        // The page is resized to this host size, which is short enough that the settings page
        // needs scrolling.
        Host.resize(536, 590);
    }
    void TearDown() override {
        Frame.reset();
        // What is still on its way must not reach a fixture that is gone.
        Adapter->WaitForCalls(Guard);
    }

    // A failed ASSERT here only returns from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    static void WriteSetting(const QString& name, const Variant& value) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        // Booleans and integers go through the matching typed write, and every other value is
        // written as text.
        if (value.Type() == VarType::Bool)
            reg.WriteBool(name, value.ToBool());
        else if (value.IsInteger())
            reg.WriteInteger(name, value.ToInt());
        else
            reg.WriteString(name, value.ToString());
    }

    // A page on a fresh configuration chain over what the registry holds now, started as the main window
    // starts it.
    void StartFrame() {
        // Any previous page is deleted first, so only one page talks to the service at a time.
        Frame.reset();
        // Values missing from the registry fall back to the defaults, and from there to the null
        // configuration.
        auto defaults = std::make_shared<TDefaultConfig>(std::make_shared<TNullValueConfig>());
        defaults->Initialize();
        auto config = std::make_shared<TRegistryStoredConfig>(defaults);
        config->Initialize();
        Cfg = config;
        Frame = std::make_unique<TfSettings>(&Host);
        Frame->setParent(&Host);
        Frame->FLog = Log;
        Frame->FCfg = Cfg;
        Frame->FLocalCfg = Store;
        Frame->FVPNService = Adapter;
        // All dependencies are assigned before Initialize, because the page is wired to them
        // there.
        Frame->Initialize();
        Frame->resize(Host.size());
        Host.show();
        Frame->show();
        Frame->Start();
        // Lets whatever Start queued run before the test acts.
        QApplication::processEvents();
    }

    std::vector<TCall> CallsOf(const QString& method) {
        // Waits until the adapter's calls have reached the fake, so the recorded list is complete.
        Adapter->WaitForCalls(Guard);
        std::vector<TCall> calls;
        for (const TCall& call : Fake.Calls())
            if (call.Method == method) calls.push_back(call);
        return calls;
    }
    // Every saved item with its last value, from all SaveConfiguration calls so far.
    std::map<std::string, json> Saved() {
        std::map<std::string, json> saved;
        for (const TCall& call : CallsOf("SaveConfiguration"))
            for (const json& item : json::parse(call.Args.value(0).toStdString()))
                saved[item["FID"].get<std::string>()] = item.contains("FValue") ? item["FValue"] : json();
        return saved;
    }
    std::size_t CountOf(const QString& method) { return CallsOf(method).size(); }

    // Runs the action and returns the texts of the modal box it opens (empty when none comes), closing it.
    QStringList BoxOf(const std::function<void()>& action, int waitMs = 3000) {
        QStringList texts;
        QTimer poll;
        bool seen = false;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<TMessageBox*>(QApplication::activeModalWidget());
            // Only the first box is answered. The flag also ends the wait below.
            if (!box || seen) return;
            seen = true;
            texts << box->Text();
            // OnBox runs while the box is still open, so a test can act against an open box.
            if (OnBox) OnBox();
            box->done(TMessageBox::mrOk);
        });
        poll.start();
        // If the action opens the box modally it blocks here, and the timer, already running,
        // answers the box from inside its own loop.
        action();
        // A box that opens later, after a service reply, is caught here. If none comes within
        // waitMs, the list stays empty.
        ProcessEventsUntil([&] { return seen; }, waitMs);
        return texts;
    }

    ScopedRoot Root;
    TPrivateBus Bus;
    // Declared after Bus, which it takes, so Bus is constructed first and destroyed last.
    TFakeService Fake{Bus};
    QTemporaryDir Config;
    // Points XDG_CONFIG_HOME at the temporary folder, which is where the auto-start entry is
    // written.
    ScopedEnv ConfigHome{"XDG_CONFIG_HOME", Config.path()};
    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    std::shared_ptr<TComServiceAdapter> Adapter = std::make_shared<TComServiceAdapter>();
    std::shared_ptr<TLocalConfig> Store = std::make_shared<TLocalConfig>();
    IWritableConfigurationPtr Cfg;
    QWidget Host;
    std::unique_ptr<TfSettings> Frame;
    std::function<void()> OnBox;
};

// ---- What each change does
// ----------------------------------------------------------------------------------

TEST_F(SettingsFrameTest, EachChangeSetsTheControlsAndSendsTheSettings) {
    const struct Case {
        const char* name;
        std::vector<std::pair<const char*, Variant>> stored;
        bool firewallEnabled;
        std::function<void(TfSettings&)> act;
        std::function<void(TfSettings&)> check;
        std::map<std::string, json> saved;
        bool killSwitchCall;
    } cases[] = {
        {"ad block while anti DNS is on",
         {{"AntiDNSLeakEnabled", true}},
         true,
         [](TfSettings& f) { f.swAds->click(); },
         [](TfSettings& f) {
             EXPECT_TRUE(f.swAds->isChecked());
             EXPECT_FALSE(f.swAntiDNS->isChecked());
         },
         {{"BlockAds", true}, {"AntiDNSLeakEnabled", false}},
         false},
        {"custom DNS switches ad block and anti DNS off",
         {{"AntiDNSLeakEnabled", true}, {"BlockAds", true}, {"PrimaryDNS", QStringLiteral("198.18.0.53")}},
         true,
         [](TfSettings& f) { f.swCustomDNS->click(); },
         [](TfSettings& f) {
             EXPECT_FALSE(f.swAds->isChecked());
             EXPECT_FALSE(f.swAntiDNS->isChecked());
             EXPECT_TRUE(f.pnlCustomDNS->isVisible());
         },
         {{"BlockAds", false}, {"AntiDNSLeakEnabled", false}, {"CustomDNS", true}},
         false},
        {"adapter kill switch",
         {{"KillSwitchFirewall", true}, {"AutoReconnect", true}},
         true,
         [](TfSettings& f) { f.swKillSw->click(); },
         [](TfSettings& f) {
             EXPECT_FALSE(f.swKillSwFirewall->isChecked());
             EXPECT_FALSE(f.swReconnect->isChecked());
             EXPECT_FALSE(f.swReconnect->isEnabled());
             EXPECT_TRUE(f.pnlReconnectHint->isVisible());
         },
         {{"KillSwitchNIC", true}, {"KillSwitchFirewall", false}, {"AutoReconnect", false}},
         true},
        {"firewall kill switch on",
         {{"KillSwitchNIC", true}},
         true,
         [](TfSettings& f) { f.swKillSwFirewall->click(); },
         [](TfSettings& f) {
             EXPECT_TRUE(f.swKillSwFirewall->isChecked());
             EXPECT_FALSE(f.swKillSw->isChecked());
             EXPECT_TRUE(f.swReconnect->isEnabled());
         },
         {{"KillSwitchFirewall", true}, {"KillSwitchNIC", false}},
         true},
        {"firewall kill switch off",
         {{"KillSwitchFirewall", true}},
         true,
         [](TfSettings& f) { f.swKillSwFirewall->click(); },
         [](TfSettings& f) { EXPECT_FALSE(f.swKillSwFirewall->isChecked()); },
         {{"KillSwitchFirewall", false}},
         true},
        {"TCP without a TCP port, then 443",
         {{"UDPPort", 1194}},
         true,
         [](TfSettings& f) {
             f.rbProtocolTCP->click();
             // Switching to TCP with no TCP port stored shows Default.
             EXPECT_EQ(f.cbPort->currentText(), "Default");
             f.cbPort->setCurrentIndex(f.cbPort->findText("443"));
         },
         [](TfSettings& f) { EXPECT_EQ(f.cbPort->currentText(), "443"); },
         {{"ConnectionProtocol", "tcp"}, {"TCPPort", 443}},
         false},
        {"a stored UDP port missing from the list",
         {{"UDPPort", 8080}},
         true,
         [](TfSettings&) {},
         [](TfSettings& f) {
             EXPECT_EQ(f.cbPort->currentText(), "8080");
             // A stored port that is missing from the list is appended as the last entry and
             // selected.
             EXPECT_EQ(f.cbPort->currentIndex(), f.cbPort->count() - 1);
         },
         {},
         false},
        {"firewall service off",
         {{"KillSwitchFirewall", true}},
         false,
         [](TfSettings& f) { f.swSound->click(); },
         [](TfSettings& f) {
             // The sound click causes a save, and the expected items include the firewall kill
             // switch as false beside it, because the firewall service is off.
             EXPECT_FALSE(f.swKillSwFirewall->isEnabled());
             EXPECT_FALSE(f.swKillSwFirewall->isChecked());
             EXPECT_TRUE(f.pnlFirewallOffHint->isVisible());
         },
         {{"KillSwitchFirewall", false}, {"SoundNotifications", true}},
         false},
        {"a custom DNS that is no address",
         {{"PrimaryDNS", QStringLiteral("198.18.0.53")}},
         true,
         [](TfSettings& f) {
             f.swCustomDNS->click();
             f.edtCustomDNS1->setFocus();
             f.edtCustomDNS1->clear();
             // Three parts are not an address. When focus moves on, the saved primary DNS is empty
             // text, while the edit keeps what was typed.
             QTest::keyClicks(f.edtCustomDNS1, "1.2.3");
             f.edtCustomDNS2->setFocus();
         },
         [](TfSettings& f) { EXPECT_EQ(f.edtCustomDNS1->text(), "1.2.3"); },
         {{"PrimaryDNS", ""}, {"CustomDNS", true}},
         false},
        {"a pasted DNS of five parts",
         {{"PrimaryDNS", QStringLiteral("198.18.0.53")}},
         true,
         [](TfSettings& f) {
             f.swCustomDNS->click();
             f.edtCustomDNS1->setFocus();
             f.edtCustomDNS1->selectAll();
             QApplication::clipboard()->setText("1.2.3.4.5");
             // Pasting keeps all five parts in the edit, even though typing would refuse a fourth
             // dot, but the saved value is still empty.
             f.edtCustomDNS1->paste();
             f.edtCustomDNS2->setFocus();
         },
         [](TfSettings& f) { EXPECT_EQ(f.edtCustomDNS1->text(), "1.2.3.4.5"); },
         {{"PrimaryDNS", ""}, {"CustomDNS", true}},
         false},
        {"the IP change interval is saved as its text",
         {},
         true,
         [](TfSettings& f) { f.cbChangeIP->setCurrentIndex(f.cbChangeIP->findText("10")); },
         [](TfSettings&) {},
         {{"AutoChangeIPInterval", "10"}},
         false},
        {"minimize to the taskbar too",
         {},
         true,
         [](TfSettings& f) { f.rbMinTaskbar->click(); },
         [](TfSettings& f) { EXPECT_FALSE(f.rbMinTray->isChecked()); },
         {{"HideFromTaskbar", false}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake.SetReply("KillSwitch", {rcOK, {}, {}});
        for (const auto& [name, value] : c.stored)
            ASSERT_NO_FATAL_FAILURE(WriteSetting(name, value));
        Store->SetBool("FirewallEnabled", c.firewallEnabled);
        // The counts are taken before the page starts, so each case sees only its own calls.
        const std::size_t killSwitchCalls = CountOf("KillSwitch");
        const std::size_t saves = CountOf("SaveConfiguration");
        // The page loads what this case stored, and loading alone must send nothing.
        StartFrame();
        c.act(*Frame);
        QApplication::processEvents();
        c.check(*Frame);
        std::map<std::string, json> saved;
        const auto all = CallsOf("SaveConfiguration");
        // Only items from this case's saves are collected, last value per FID.
        for (std::size_t i = saves; i < all.size(); ++i)
            for (const json& item : json::parse(all[i].Args.value(0).toStdString()))
                saved[item["FID"].get<std::string>()] = item.contains("FValue") ? item["FValue"] : json();
        for (const auto& [key, value] : c.saved)
            EXPECT_EQ(saved[key], value) << key << " in " << json(saved).dump();
        // With nothing expected, not even the stored values may be saved back. The 8080 case, for
        // example, must leave the count unchanged.
        if (c.saved.empty()) {
            EXPECT_EQ(all.size(), saves) << "loading saved " << json(saved).dump();
        }
        const auto kill = CallsOf("KillSwitch");
        // Either exactly one new KillSwitch call or none, and any call carries "false" as its only
        // argument.
        EXPECT_EQ(kill.size() - killSwitchCalls, c.killSwitchCall ? 1u : 0u);
        if (c.killSwitchCall && !kill.empty()) {
            EXPECT_EQ(kill.back().Args, QStringList{"false"});
        }
        // The next case starts from the defaults again.
        Frame->Stop();
        Adapter->WaitForCalls(Guard);
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        reg.DeleteKey("Software\\Quelmar");
    }
}

TEST_F(SettingsFrameTest, CredentialsUncheckedAreDeletedFromTheSettingsButKeptInMemory) {
    ASSERT_TRUE(Security::CreateMachineKey());
    QString stored;
    ASSERT_TRUE(TCryptoHelper::EncryptCredentials("alice", "old secret", stored));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", stored));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", true));
    StartFrame();
    // The stored credentials are decrypted into the edits.
    EXPECT_EQ(Frame->edtCredUsername->text(), "alice");
    EXPECT_EQ(Frame->edtCredPassword->text(), "old secret");

    // Unchecking sends SaveCredentials false and Credentials with no value, which removes the
    // setting.
    Frame->chkCredSave->click();
    auto saved = Saved();
    EXPECT_EQ(saved["SaveCredentials"], false);
    ASSERT_TRUE(saved.count("Credentials"));
    EXPECT_TRUE(saved["Credentials"].is_null()) << saved["Credentials"].dump();
    // The local store still holds the same encrypted text, so the credentials stay usable for this
    // session.
    EXPECT_EQ(Store->GetValue("credentials").ToString(), stored);

    // New credentials typed while unchecked reach the store alone; leaving the password edit saves them.
    Frame->edtCredPassword->setFocus();
    Frame->edtCredPassword->selectAll();
    QTest::keyClicks(Frame->edtCredPassword, "new secret");
    // Moving focus out of the password edit is what stores the new credentials.
    Frame->edtCredUsername->setFocus();
    QString user, password;
    ASSERT_TRUE(TCryptoHelper::DecryptCredentials(Store->GetValue("credentials"), user, password));
    EXPECT_EQ(password, "new secret");
    saved = Saved();
    // The settings still hold no credentials, because they were stored locally only.
    EXPECT_TRUE(saved["Credentials"].is_null()) << saved["Credentials"].dump();
}

// ---- Dependent controls and DNS keys
// ---------------------------------------------------------------------------

TEST_F(SettingsFrameTest, DependentControlsFollowTheirSwitches) {
    StartFrame();
    const struct Case {
        const char* name;
        QCheckBox* TfSettings::*sw;
        std::function<void(TfSettings&, bool)> check;
    } cases[] = {
        {"custom DNS", &TfSettings::swCustomDNS,
         [](TfSettings& f, bool on) {
             EXPECT_EQ(f.pnlCustomDNS->isVisible(), on);
             EXPECT_EQ(f.edtCustomDNS1->isEnabled(), on);
             EXPECT_EQ(f.edtCustomDNS2->isEnabled(), on);
         }},
        {"custom settings", &TfSettings::swCustomSettings,
         [](TfSettings& f, bool on) {
             EXPECT_EQ(f.edtCustomSettings->isEnabled(), on);
             if (on) {
                 EXPECT_EQ(f.window()->focusWidget(), f.edtCustomSettings);
             }
         }},
        {"IP change", &TfSettings::swChangeIP,
         [](TfSettings& f, bool on) { EXPECT_EQ(f.cbChangeIP->isEnabled(), on); }},
        {"adapter kill switch", &TfSettings::swKillSw,
         [](TfSettings& f, bool on) {
             EXPECT_EQ(f.pnlReconnectHint->isVisible(), on);
             EXPECT_EQ(f.swReconnect->isEnabled(), !on);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case names its switch through a member pointer, so one loop can drive every switch.
        QCheckBox* sw = (*Frame).*c.sw;
        ASSERT_FALSE(sw->isChecked());
        c.check(*Frame, false);
        // The host window must be active for the focus check on the custom settings edit to hold.
        Host.activateWindow();
        sw->click();
        c.check(*Frame, true);
        sw->click();
        c.check(*Frame, false);
    }
    // The IP change is not offered, whatever its switch.
    EXPECT_FALSE(Frame->pnlChangeIP->isVisible());
}

TEST_F(SettingsFrameTest, DNSEditsRefuseWhatCannotBeginAnAddress) {
    StartFrame();
    Frame->swCustomDNS->click();
    const struct Case {
        const char* name;
        QString before;
        int caret;
        QString typed;
        QString after;
    } cases[] = {
        {"a dot at the start", "", 0, ".", ""},
        {"a dot before the text", "1.2", 0, ".", "1.2"},
        {"a dot after a dot", "1.", 2, ".", "1."},
        {"a fourth dot", "1.2.3.4", 7, ".", "1.2.3.4"},
        {"a 16th character", "123.123.123.123", 15, "1", "123.123.123.123"},
        {"a letter", "1", 1, "a", "1"},
        {"a blank", "1", 1, " ", "1"},
        {"a dot after a digit", "1", 1, ".", "1."},
        {"a third dot", "1.2.3", 5, ".", "1.2.3."},
        {"a digit after a dot", "1.", 2, "9", "1.9"},
    };
    for (QLineEdit* edit : {Frame->edtCustomDNS1, Frame->edtCustomDNS2})
        for (const Case& c : cases) {
            SCOPED_TRACE(edit->objectName().toStdString() + ": " + c.name);
            // The text and caret are set directly, and only the typed keys go through the edit's
            // filter.
            edit->setText(c.before);
            edit->setCursorPosition(c.caret);
            edit->setFocus();
            QTest::keyClicks(edit, c.typed);
            EXPECT_EQ(edit->text(), c.after);
        }
}

// ---- Saving only what changed
// ----------------------------------------------------------------------------------

TEST_F(SettingsFrameTest, StartingSendsNothingAndLeavingSendsWhatIsPending) {
    ASSERT_NO_FATAL_FAILURE(WriteSetting("UDPPort", 8080));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("CustomConfigLines", QStringLiteral("verb 3\r\nmute 10\r\n")));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("AutoChangeIPInterval", QStringLiteral("30")));
    Store->SetBool("FirewallEnabled", true);
    StartFrame();
    Frame->Stop();
    Frame->Start();
    // The registry values differ from the defaults, yet starting, stopping and starting again
    // saves nothing.
    EXPECT_EQ(CountOf("SaveConfiguration"), 0u) << json(Saved()).dump();
    // The stored CRLF line breaks show as newlines, and the trailing line break is dropped.
    EXPECT_EQ(Frame->edtCustomSettings->toPlainText(), "verb 3\nmute 10");

    // A change made elsewhere, pending when the page is left.
    Cfg->SetValue(I::LastConnectedServer, QStringLiteral("us-east"));
    Frame->Stop();
    EXPECT_EQ(Saved()["LastConnectedServer"], "us-east");
    // Leaving sends exactly one save, and that save holds the pending item.
    EXPECT_EQ(CountOf("SaveConfiguration"), 1u);
}

// ---- Reconnect bar
// -----------------------------------------------------------------------------------------------

TEST_F(SettingsFrameTest, ConnectionChangesAskForAReconnectUntilDisconnected) {
    Store->SetValue("ConnectionState", 10);
    StartFrame();
    // A change outside the connection settings does not raise the reconnect bar.
    Frame->swSound->click();
    EXPECT_FALSE(Frame->lBottom->isVisible());
    Frame->rbProtocolTCP->click();
    EXPECT_TRUE(Frame->lBottom->isVisible());
    // The main window stores the state with the application running.
    int code = 0;
    // The state is set inside the running loop, so the page learns of it as it would from the main
    // window. The loop is then ended.
    QTimer::singleShot(0, [&] {
        Store->SetValue("ConnectionState", 11);
        QCoreApplication::exit(0);
    });
    code = Application::Run(*qApp);
    EXPECT_EQ(code, 0);
    // The bar may hide through queued events, so the test waits before checking it.
    ProcessEventsUntil([&] { return !Frame->lBottom->isVisible(); });
    EXPECT_FALSE(Frame->lBottom->isVisible());
    auto* label = Frame->lBottom->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Changes will not take effect until you reconnect");
}

// ---- Actions
// -------------------------------------------------------------------------------------------------------

TEST_F(SettingsFrameTest, ActionsCallTheServiceAndTellTheUser) {
    StartFrame();
    // A second click while the box is open does nothing.
    const QStringList update = BoxOf([&] {
        // OnBox clicks the button again while the first box is still open, and only one
        // ReloadServers call may result.
        OnBox = [&] { Frame->btnUpdateServers->click(); };
        Frame->btnUpdateServers->click();
    });
    OnBox = nullptr;
    EXPECT_EQ(update, QStringList{"Updating Servers, please wait a few seconds..."});
    EXPECT_EQ(CountOf("ReloadServers"), 1u);
    // Closed, it works again.
    EXPECT_EQ(BoxOf([&] { Frame->btnUpdateServers->click(); }).size(), 1);
    EXPECT_EQ(CountOf("ReloadServers"), 2u);

    EXPECT_EQ(BoxOf([&] { Frame->btnResetDNS->click(); }),
              QStringList{"Check and Reset DNS Servers task started. DNS servers will now be reset to system "
                          "default settings."});
    EXPECT_EQ(CountOf("CheckConnection"), 1u);

    Fake.SetReply("CheckUpdates", {rcOK, {}, {}});
    // A plain OK reply to CheckUpdates gives the no-updates box.
    EXPECT_EQ(BoxOf([&] { Frame->lblUpdatesCheck->click(); }), QStringList{"No updates available"});
    Fake.SetReply("CheckUpdates", {rcEventNewVersionAvailable, {}, {}});
    // A reply that reports a new version opens no box within one second.
    EXPECT_EQ(BoxOf([&] { Frame->lblUpdatesCheck->click(); }, 1000), QStringList{});
    // A service that dies inside the call answers no: the failure counts as no update.
    Fake.AbortAtNextCall("CheckUpdates");
    EXPECT_EQ(BoxOf([&] { Frame->lblUpdatesCheck->click(); }), QStringList{"No updates available"});
}

// ---- Texts
// ---------------------------------------------------------------------------------------------------------

TEST_F(SettingsFrameTest, TextsNameNoWindowsFacility) {
    StartFrame();
    QStringList texts;
    for (QWidget* w : Frame->findChildren<QWidget*>()) {
        // ShownText drops shortcut marks, so "Ad Block && Malware" is compared as it is shown,
        // with a single '&'.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << ShownText(b->text());
        if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
    }
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains("Windows")) << text.toStdString();
    for (const char* expected :
         {"Start Quelmar at login", "Kill Switch (via the firewall)",
          "In case of VPN disconnection It blocks your Internet via the firewall until you try to connect to "
          "a VPN "
          "server or if you click “Exit” in the app. It will also prevent your IP from being exposed during "
          "the VPN "
          "connecting stage.",
          "This option is available only when the firewall service is enabled", "Ad Block & Malware Prevent",
          "If disconnected It shutdowns your Internet by disabling WiFi/Ethernet to prevent your  IP address "
          "from "
          "being exposed. It will turn Internet back on if you try to re-connect or if you click the “Exit” "
          "button "
          "of the app."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
}

// ---- Scrolling
// -----------------------------------------------------------------------------------------------------

TEST_F(SettingsFrameTest, ScrollingBringsTheSectionToTheTop) {
    StartFrame();
    // The panel's top-left corner mapped into the viewport. A value of 0 means the panel sits at
    // the top of the visible area.
    const auto top = [&](QWidget* panel) { return panel->mapTo(Frame->sbContent->viewport(), QPoint()).y(); };
    QScrollBar* bar = Frame->sbContent->verticalScrollBar();
    // Without scroll room below the kill switch panel, scrolling could not bring it to the top.
    ASSERT_GT(bar->maximum(), Frame->pnlKillSw->y()) << "the page is too short to show the scroll";

    Frame->ScrollTo("KillSw", true);
    // With animation on, the bar has not yet reached the panel right after the call.
    EXPECT_LT(bar->value(), Frame->pnlKillSw->y());
    EXPECT_TRUE(ProcessEventsUntil([&] { return top(Frame->pnlKillSw) == 0; }, 2000));

    Frame->ScrollTo("Protocol", false);
    // Without animation, the panel is at the top as soon as the call returns.
    EXPECT_EQ(top(Frame->pnlProtocol), 0);
    // An unknown name, an empty name and "Client" each leave the scroll where it was.
    for (const char* other : {"NoSuchPanel", "", "Client"}) {
        SCOPED_TRACE(other);
        Frame->ScrollTo(other, false);
        EXPECT_EQ(top(Frame->pnlProtocol), 0);
    }

    // The hidden automatic IP change keeps its place in the order: the top of the panel after it, or the
    // page's end where that one cannot come to the top.
    ASSERT_TRUE(Frame->pnlChangeIP->isHidden());
    Frame->ScrollTo("ChangeIP", false);
    // For example, with pnlCustomSettings at 900 and a maximum of 700, the bar ends at 700.
    EXPECT_EQ(bar->value(), std::min(Frame->pnlCustomSettings->y(), bar->maximum()));
    EXPECT_GT(bar->value(), Frame->pnlProtocol->y());
}

// ---- Auto-start
// -----------------------------------------------------------------------------------------------------

class AutoStartTest : public SettingsFrameTest {
protected:
    // The entry goes under the fixture's XDG_CONFIG_HOME, so each test sees only its own folder.
    QString Entry() const { return Config.path() + "/autostart/Quelmar.desktop"; }
    QStringList Errors() const { return Log->Lines(TLogLevel::Error); }
};

TEST_F(AutoStartTest, OnWritesAValidEntryForTheTrayAndOffRemovesIt) {
    StartFrame();
    // Starting the page with auto-start on writes the entry at once.
    ASSERT_TRUE(Frame->swAutoStart->isChecked()) << "on by default";
    QFile file(Entry());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << Entry().toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nName=Quelmar\n")) << text.toStdString();
    // Exec starts the tray program from the application's own folder.
    EXPECT_TRUE(text.contains("\nExec=" + TShell::GetAppPath() + "QuelmarTray\n")) << text.toStdString();
    QProcess validate;
    validate.start("desktop-file-validate", {Entry()});
    // desktop-file-validate must exit with 0 for the entry to count as valid.
    ASSERT_TRUE(validate.waitForFinished(Guard));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

    Frame->swAutoStart->click();
    // Switching off removes the file and saves RunOnStartup as false.
    EXPECT_FALSE(QFile::exists(Entry()));
    EXPECT_EQ(Saved()["RunOnStartup"], false);
    // Off again with nothing there: nothing to report.
    Frame->Stop();
    Frame->Start();
    // A second start with the entry already gone must log no error.
    EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
}

TEST_F(AutoStartTest, AnEntryThatCannotBeWrittenIsLoggedAndNothingElse) {
    const struct Case {
        const char* name;
        std::function<void()> arrange;
        bool noHome;
        QString error;
    } cases[] = {
        {"a file in place of the folder",
         [&] {
             // The file closes at the end of the lambda, leaving an empty file where the folder
             // should be.
             QFile blocker(Config.path() + "/autostart");
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
         },
         false, QStringLiteral("Registry Write Error 20:Not a directory")},
        {"a link at the entry's name",
         [&] {
             ASSERT_TRUE(QDir().mkpath(Config.path() + "/autostart"));
             // A dangling link at the entry's path. Writing must neither follow it nor create its
             // target.
             ASSERT_TRUE(QFile::link(Config.path() + "/elsewhere", Entry()));
         },
         false, QStringLiteral("Registry Write Error 40:Too many levels of symbolic links")},
        // Not a relative path in whatever folder the program runs in.
        {"no home", [] {}, true, QStringLiteral("Registry Write Error 2:No such file or directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The variables are restored when each iteration ends, so only the no-home case runs
        // without them.
        std::optional<ScopedEnv> xdg, home;
        if (c.noHome) {
            xdg.emplace("XDG_CONFIG_HOME", QString());
            home.emplace("HOME", QString());
        }
        // A snapshot of the current folder, to show that no entry was written there under a
        // relative path.
        const QStringList before = QDir::current().entryList(QDir::AllEntries | QDir::Hidden);
        Log->Clear();
        StartFrame();
        // Each case logs exactly one error, carrying the system's error text, and shows no box.
        EXPECT_EQ(Errors(), QStringList{c.error});
        EXPECT_FALSE(QFile::exists(Config.path() + "/elsewhere"));
        EXPECT_EQ(QDir::current().entryList(QDir::AllEntries | QDir::Hidden), before);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // Cleanup removes the entry or link, a blocking file and any folder, so the next case
        // starts with nothing in place.
        Frame.reset();
        QFile::remove(Entry());
        QFile::remove(Config.path() + "/autostart");
        QDir(Config.path() + "/autostart").removeRecursively();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TContainer container;
    // The dialogs are registered for the whole run, and the container lives until main returns,
    // after every test.
    TAppDialogs::RegisterDialogs(container);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
