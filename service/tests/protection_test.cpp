// The controller's leak protection against recording firewall and network control: the calls it makes, the
// run-time keys, the log lines and the messages a client reads on the real pipe.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "ControllerFakes.h"
#include "Exceptions.h"
#include "PipeClient.h"
#include "Quelmar.ServiceLocator.h"
#include "QuelmarNTService.h"
#include "ServiceTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

const QString kEnd = QStringLiteral("end of the test's records");
constexpr std::int32_t kEndCode = 99;

// Each test gets its own pipe server with a connected client, a recording logger, and firewall and
// network fakes that write into one shared call list, all set straight into the controller's
// fields. The helpers turn calls, run-time keys, pipe messages and log lines into strings that the
// tests compare whole.
class ProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler is set before Start and Connect so that the accept cannot come before it.
        // FAccepted is atomic so that the callback may set it while WaitUntil polls it.
        FPipe->OnPipeConnect = [this] { FAccepted = true; };
        ASSERT_TRUE(FPipe->Start());
        ASSERT_TRUE(FClient.Connect());
        // A record goes only to the clients the server has taken in.
        ASSERT_TRUE(WaitUntil([this] { return FAccepted.load(); }));
        // The end marker only sets FEnded and is never stored. Every other record is appended as
        // its code and quoted text, so code 34 with text NIC becomes "34 'NIC'".
        QObject::connect(&FClient, &TPipeClient::MessageReceived, [this](const TServiceMessage& m) {
            if (m.Code == kEndCode && m.Value == kEnd)
                FEnded = true;
            else
                FMessages << QStringLiteral("%1 '%2'").arg(m.Code).arg(m.Value);
        });
        // InitConfiguration fills the container before the two configurations are resolved from
        // it. The fakes replace the controller's firewall and network control.
        InitConfiguration(FContainer);
        FSvc->pipeServer = FPipe;
        FSvc->FLog = FLog;
        FSvc->FCfg = FContainer.Resolve<IWritableConfiguration>();
        FSvc->FLocalCfg = FContainer.Resolve<IObservableDynamicConfiguration>();
        FSvc->FWinFirewall = FFirewall;
        FSvc->FNetConnCtrl = FNetwork;
    }
    void TearDown() override {
        // The client is dropped first, then the server is stopped, then the registered services
        // are removed.
        FClient.Disconnect();
        FPipe->Stop();
        UnregisterServices();
    }

    // These are the two kill switch modes the controller reads on activation. The cases show that
    // adapter mode takes precedence when both are set.
    void SetModes(bool nic, bool firewall) {
        FSvc->FCfg->SetBool(TConfigItemID::KillSwitchNIC, nic);
        FSvc->FCfg->SetBool(TConfigItemID::KillSwitchFirewall, firewall);
    }

    // The messages sent so far, each as "code 'text'": a last record of the test's own marks their end.
    QStringList Messages() {
        // FEnded is reset first so that a marker from an earlier call cannot end this wait. The
        // marker is sent after every earlier record, so once it is read those records are in
        // FMessages. std::exchange returns them and leaves the list empty for the next call.
        FEnded = false;
        FPipe->NotifyClient(kEndCode, kEnd);
        EXPECT_TRUE(ProcessEventsUntil([this] { return FEnded; })) << "the pipe client read nothing";
        return std::exchange(FMessages, {});
    }

    // The log lines but the traces, each with its level.
    QStringList LogLines() const {
        // Lines and Levels are parallel lists, so the level at index i belongs to line i. Trace
        // lines are dropped, a level other than Info, Warn or Error is tagged "Other", and a Warn
        // line "x" becomes "Warn x".
        QStringList lines;
        const QStringList all = FLog->Lines();
        const std::vector<TLogLevel> levels = FLog->Levels();
        for (qsizetype i = 0; i < all.size(); ++i) {
            const TLogLevel level = levels[std::size_t(i)];
            if (level == TLogLevel::Trace) continue;
            const char* tag = level == TLogLevel::Info    ? "Info"
                              : level == TLogLevel::Warn  ? "Warn"
                              : level == TLogLevel::Error ? "Error"
                                                          : "Other";
            lines << QString::fromLatin1(tag) + u' ' + all[i];
        }
        return lines;
    }

    // The three keys, "-" for a key never set.
    QString Keys() const {
        // GetEmpty is checked before GetBool, so a key that was never set or was reset with
        // SetEmpty reads "-" rather than False. The keys are always joined in this order, matching
        // kNoKeys and the other constants.
        QStringList keys;
        for (const char* key : {"KillSwitchNICActive", "KillSwitchFWActive", "WebRTCBlocked"}) {
            const QString name = QString::fromLatin1(key);
            keys << name + u'=' +
                        (FSvc->FLocalCfg->GetEmpty(name)  ? QStringLiteral("-")
                         : FSvc->FLocalCfg->GetBool(name) ? QStringLiteral("True")
                                                          : QStringLiteral("False"));
        }
        return keys.join(u' ');
    }

    // Clears the call list and the log and drains the pipe, so the next checks see only what the
    // following step causes. The drained messages are thrown away.
    void Forget() {
        FCalls.Clear();
        FLog->Clear();
        Messages();
    }

    ScopedRoot FRoot;
    TContainer FContainer;
    std::shared_ptr<TPipeServer> FPipe = std::make_shared<TPipeServer>();
    TPipeClient FClient;
    std::atomic<bool> FAccepted = false;
    QStringList FMessages;
    bool FEnded = false;
    // Both fakes take this one list, so a snapshot shows adapter and firewall calls in the order
    // they were made. It is declared before the fakes, so it already exists when they are built.
    TCalls FCalls;
    std::shared_ptr<TRecordingLogger> FLog = std::make_shared<TRecordingLogger>();
    std::shared_ptr<TFakeFirewall> FFirewall = std::make_shared<TFakeFirewall>(FCalls);
    std::shared_ptr<TFakeNetworkControl> FNetwork = std::make_shared<TFakeNetworkControl>(FCalls);
    std::shared_ptr<TQuelmarWinSvc> FSvc = std::make_shared<TQuelmarWinSvc>();
};

// What one activation does in a configuration.
struct TActivationCase {
    const char* Name;
    bool NIC;
    bool Firewall;
    // When false, the firewall fake reports itself inactive, and the tunnel can be neither created
    // nor removed.
    bool FirewallActive;
    // What the network fake reports as adapters taken down. With 0, adapter mode fails and sets no
    // key.
    int Held;
    // What each activation round must produce: fake calls, the Keys() string, pipe messages and
    // log lines other than traces.
    QStringList Calls;
    QString Keys;
    QStringList Messages;
    QStringList Log;
};

const QString kNoKeys = QStringLiteral("KillSwitchNICActive=- KillSwitchFWActive=- WebRTCBlocked=-");
const QString kNICKeys = QStringLiteral("KillSwitchNICActive=True KillSwitchFWActive=- WebRTCBlocked=-");
const QString kFWKeys = QStringLiteral("KillSwitchNICActive=- KillSwitchFWActive=True WebRTCBlocked=-");
// This is what deactivation leaves: both mode keys written False, while WebRTCBlocked stays unset.
const QString kOffKeys = QStringLiteral("KillSwitchNICActive=False KillSwitchFWActive=False WebRTCBlocked=-");

// Rows give the name, NIC mode, firewall mode, firewall active and adapters held, then the
// expected calls, keys, messages and log. Message 34 carries the mode that took effect.
const std::vector<TActivationCase> kActivations = {
    {"neither mode",
     false,
     false,
     true,
     2,
     {},
     kNoKeys,
     {},
     {"Info Activating KillSwitch", "Error KillSwitch is not configured"}},
    {"adapters",
     true,
     false,
     true,
     2,
     {"DisableAdapters()"},
     kNICKeys,
     {"34 'NIC'"},
     {"Info Activating KillSwitch"}},
    {"firewall",
     false,
     true,
     true,
     2,
     {"IPTunnelCreate(VPN Server Tunnel, 127.0.0.1)"},
     kFWKeys,
     {"34 'Firewall'"},
     {"Info Activating KillSwitch", "Info Creating IP tunnel to 127.0.0.1"}},
    // The adapter mode wins.
    {"both modes",
     true,
     true,
     true,
     2,
     {"DisableAdapters()"},
     kNICKeys,
     {"34 'NIC'"},
     {"Info Activating KillSwitch"}},
    // No rule could be made: nothing may claim a kill switch.
    {"firewall mode, firewall not active",
     false,
     true,
     false,
     2,
     {},
     kNoKeys,
     {},
     {"Info Activating KillSwitch", "Info Creating IP tunnel to 127.0.0.1",
      "Warn Cannot create IP tunnel: firewall is not active"}},
    // Not one adapter went down.
    {"adapter mode, nothing held",
     true,
     false,
     true,
     0,
     {"DisableAdapters()"},
     kNoKeys,
     {},
     {"Info Activating KillSwitch", "Error KillSwitch failed: no adapter disabled"}},
};

TEST_F(ProtectionTest, KillSwitchActivatesByModeAndDeactivatesWhateverWasUsed) {
    for (const TActivationCase& c : kActivations) {
        SCOPED_TRACE(c.Name);
        // The fakes and modes change for each case, while the keys left by the previous case's
        // deactivation would remain without the reset below.
        FFirewall->Active = c.FirewallActive;
        FNetwork->Held = c.Held;
        SetModes(c.NIC, c.Firewall);

        // Fresh run-time keys for each case.
        for (const char* key : {"KillSwitchNICActive", "KillSwitchFWActive"})
            FSvc->FLocalCfg->SetEmpty(QString::fromLatin1(key), true);

        // A second activation does it all again: in firewall mode the rule is made again and 34 sent again.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            // Forget runs before each round, so round two is compared only against what it caused
            // itself.
            Forget();
            FSvc->SetKillSwitch(true);
            EXPECT_EQ(FCalls.Snapshot(), c.Calls);
            EXPECT_EQ(Keys(), c.Keys);
            EXPECT_EQ(Messages(), c.Messages);
            EXPECT_EQ(LogLines(), c.Log);
        }

        // Deactivation undoes both modes in every case.
        Forget();
        // Deactivation comes after the second activation round and tries both releases whichever
        // mode was used. Both keys end False, and 34 is sent with empty text.
        FSvc->SetKillSwitch(false);
        EXPECT_EQ(Keys(), kOffKeys);
        EXPECT_EQ(Messages(), QStringList{"34 ''"});
        // With the firewall inactive, no IPTunnelRemove call is made and a warning is logged
        // instead. EnableAdapters is called either way.
        if (c.FirewallActive) {
            EXPECT_EQ(FCalls.Snapshot(),
                      (QStringList{"EnableAdapters()", "IPTunnelRemove(VPN Server Tunnel)"}));
            EXPECT_EQ(LogLines(), (QStringList{"Info Deactivating KillSwitch", "Info Removing IP tunnel"}));
        } else {
            EXPECT_EQ(FCalls.Snapshot(), QStringList{"EnableAdapters()"});
            EXPECT_EQ(LogLines(), (QStringList{"Info Deactivating KillSwitch", "Info Removing IP tunnel",
                                               "Warn Cannot remove IP tunnel: firewall is not active"}));
        }
    }
}

TEST_F(ProtectionTest, DeactivationWhileNothingIsActiveStillReleasesEverything) {
    Forget();
    FSvc->SetKillSwitch(false);
    // Even with no mode set and no key written, both the adapter release and the tunnel removal
    // are called.
    EXPECT_EQ(FCalls.Snapshot(), (QStringList{"EnableAdapters()", "IPTunnelRemove(VPN Server Tunnel)"}));
    EXPECT_EQ(Keys(), kOffKeys);
    EXPECT_EQ(Messages(), QStringList{"34 ''"});
}

TEST_F(ProtectionTest, TunnelCreatePassesTheNamedRuleAndTheAddress) {
    // TunnelCreate takes the rule name from IPTunnelName, and the fake records the name and the
    // address.
    FSvc->FCfg->SetValue(TConfigItemID::IPTunnelName, Variant(QStringLiteral("Tunnel of the test")));
    EXPECT_TRUE(FSvc->TunnelCreate(IPv4("198.18.0.1")));
    EXPECT_EQ(FCalls.Snapshot(), QStringList{"IPTunnelCreate(Tunnel of the test, 198.18.0.1)"});
    EXPECT_EQ(LogLines(), QStringList{"Info Creating IP tunnel to 198.18.0.1"});

    // An unknown address would make a rule that blocks the server too: the rule in place stays.
    Forget();
    EXPECT_FALSE(FSvc->TunnelCreate(IPv4::Zero()));
    EXPECT_EQ(FCalls.Snapshot(), QStringList());
    EXPECT_EQ(FFirewall->Rule, QStringLiteral("198.18.0.1"));
    EXPECT_EQ(LogLines(), (QStringList{"Info Creating IP tunnel to 0.0.0.0",
                                       "Warn Cannot create IP tunnel: server address unknown"}));

    Forget();
    // An inactive firewall gives false with no call. Nothing is sent on the pipe in this case.
    FFirewall->Active = false;
    EXPECT_FALSE(FSvc->TunnelCreate(IPv4("198.18.0.1")));
    EXPECT_EQ(FCalls.Snapshot(), QStringList());
    EXPECT_EQ(LogLines(), (QStringList{"Info Creating IP tunnel to 198.18.0.1",
                                       "Warn Cannot create IP tunnel: firewall is not active"}));
    EXPECT_EQ(Messages(), QStringList());
}

TEST_F(ProtectionTest, AFirewallErrorWhileCreatingTheRuleReachesTheCaller) {
    // The fake throws EFakeFailure from each method named in Failing, and TunnelCreate lets it
    // pass unchanged.
    FFirewall->Failing = {QStringLiteral("IPTunnelCreate")};
    EXPECT_THROW(FSvc->TunnelCreate(IPv4("198.18.0.1")), EFakeFailure);

    // Also through the firewall kill switch, which then claims nothing.
    SetModes(false, true);
    // Forget clears what the first throw left. After the throw, no key is written and no 34 is
    // sent.
    Forget();
    EXPECT_THROW(FSvc->KillSwitchActivate(), EFakeFailure);
    EXPECT_EQ(Keys(), kNoKeys);
    EXPECT_EQ(Messages(), QStringList());
}

TEST_F(ProtectionTest, TunnelRemoveLogsAFirewallErrorAndSwallowsIt) {
    // TunnelRemove catches the failure, logs it at Error with the exception class and message, and
    // returns normally.
    FFirewall->Failing = {QStringLiteral("IPTunnelRemove")};
    EXPECT_NO_THROW(FSvc->TunnelRemove());
    EXPECT_EQ(FCalls.Snapshot(), QStringList{"IPTunnelRemove(VPN Server Tunnel)"});
    EXPECT_EQ(LogLines(), (QStringList{"Info Removing IP tunnel",
                                       "Error TunnelRemove: [EFakeFailure] IPTunnelRemove refused"}));

    // The kill switch is still released around it.
    Forget();
    FSvc->KillSwitchDeactivate();
    EXPECT_EQ(Keys(), kOffKeys);
    EXPECT_EQ(Messages(), QStringList{"34 ''"});
}

struct TWebRTCCase {
    const char* Name;
    bool Block;
    bool FirewallActive;
    // When true, both PortsLock and PortsUnlock throw in the fake.
    bool Fails;
    // The key before and after.
    bool Before;
    QString After;
    QStringList Calls;
    QStringList Log;
};

TEST_F(ProtectionTest, WebRTCBlockFollowsTheFirewall) {
    // The fake records PortsLock with the rule name and the comma-separated ports.
    const QString lock = QStringLiteral("PortsLock(WebRTC Block, 3478,19302)");
    const QString unlock = QStringLiteral("PortsUnlock(WebRTC Block)");
    // A failed lock leaves False and a failed unlock leaves True. An inactive firewall gives False
    // in both directions, even where the key was True before.
    const TWebRTCCase cases[] = {
        {"block", true, true, false, false, "True", {lock}, {"Info Blocking WebRTC"}},
        {"block fails",
         true,
         true,
         true,
         false,
         "False",
         {lock},
         {"Info Blocking WebRTC", "Error WebRTC block failed: [EFakeFailure] PortsLock refused"}},
        {"block, firewall not active",
         true,
         false,
         false,
         true,
         "False",
         {},
         {"Info Blocking WebRTC", "Warn Cannot block WebRTC: firewall is not active"}},
        {"unblock", false, true, false, true, "False", {unlock}, {"Info Unblocking WebRTC"}},
        {"unblock fails",
         false,
         true,
         true,
         true,
         "True",
         {unlock},
         {"Info Unblocking WebRTC", "Error WebRTC unblock failed: [EFakeFailure] PortsUnlock refused"}},
        {"unblock, firewall not active",
         false,
         false,
         false,
         true,
         "False",
         {},
         {"Info Unblocking WebRTC", "Warn Cannot unblock WebRTC: firewall is not active"}},
    };
    for (const TWebRTCCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FFirewall->Active = c.FirewallActive;
        FFirewall->Failing = c.Fails ? QStringList{"PortsLock", "PortsUnlock"} : QStringList{};
        FSvc->FLocalCfg->SetBool(QStringLiteral("WebRTCBlocked"), c.Before);
        Forget();

        if (c.Block)
            EXPECT_NO_THROW(FSvc->BlockWebRTC());
        else
            EXPECT_NO_THROW(FSvc->UnblockWebRTC());
        EXPECT_EQ(FCalls.Snapshot(), c.Calls);
        // section(u' ', 2) takes the third space-separated field of Keys(), which is the
        // WebRTCBlocked entry.
        EXPECT_EQ(Keys().section(u' ', 2), QStringLiteral("WebRTCBlocked=") + c.After);
        EXPECT_EQ(LogLines(), c.Log);
        // Neither direction sends anything on the pipe.
        EXPECT_EQ(Messages(), QStringList());
    }
}

} // namespace

int main(int argc, char** argv) {
    // The application object exists for the whole run, so the helpers' Qt event processing has
    // one.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
