// The controller's kill switch and tunnel rule with the real firewall and network control, in the lab's
// client namespace: what reaches the wire while they hold.

#include <QCoreApplication>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <memory>

#include "ControllerStack.h"
#include "LabTest.h"
#include "NetworkTestSupport.h"
#include "QuelmarNTService.h"
#include "ServiceTestSupport.h"
#include "zelWindowsFirewall.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

// The lab's client link, whose state IsUp reads and RestoreLabLink puts back.
const QString kLabLink = QStringLiteral("lab-cli");
// The exact log line the tests count to check that restoration happened once.
const QString kRestored = QStringLiteral("Firewall rules were changed outside the service; restored");

class KillSwitchLabTest : public TLabTest {
protected:
    // The firewall kill switch: nothing reaches the wire, loopback answers (what OpenVPN needs to reach
    // stunnel's local end).
    void ExpectOnlyLoopback() {
        // The counter is reset first so that only these probes count. Each probe gets 500 ms and
        // must fail, and the counter must still equal a default TWireCount.
        Lab().ResetWireCounter();
        EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Udp, 500ms));
        EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress6, TLabProtocol::Udp, 500ms));
        EXPECT_FALSE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Tcp, 500ms));
        EXPECT_EQ(Lab().WireCounter(), TWireCount{});
        EXPECT_TRUE(LoopbackAnswers());
    }

    // Deletes the table only if it is listed, so a test that never made it does not run a delete
    // against a missing table.
    void DeleteOurTable() const {
        if (Lab().RunInClient({"nft", "list", "tables", "inet"}).contains(QStringLiteral("inet quelmar")))
            Lab().RunInClient({"nft", "delete", "table", "inet", "quelmar"});
    }
};

class ProtectionLabTest : public KillSwitchLabTest {
protected:
    // The pipe server is started before the service is given it. Both configuration casts are
    // asserted non-null, and the firewall must be active before network control is initialized.
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(Lab().InClientNamespace());
        FRoot = std::make_unique<ScopedRoot>();
        FStack = std::make_unique<TNetworkStack>();
        FPipe = std::make_shared<TPipeServer>();
        ASSERT_TRUE(FPipe->Start());
        FSvc = std::make_shared<TQuelmarWinSvc>();
        FSvc->pipeServer = FPipe;
        FSvc->FLog = FStack->Log;
        FSvc->FCfg = std::dynamic_pointer_cast<IWritableConfiguration>(FStack->Cfg);
        FSvc->FLocalCfg = std::dynamic_pointer_cast<IObservableDynamicConfiguration>(FStack->LocalCfg);
        auto firewall = std::make_shared<TzelWindowsFirewall>();
        firewall->FLog = FStack->Log;
        FSvc->FWinFirewall = firewall;
        FSvc->FNetConnCtrl = FStack->Control;
        ASSERT_TRUE(FSvc->FCfg && FSvc->FLocalCfg);
        ASSERT_TRUE(FSvc->FWinFirewall->IsActive());
        FStack->Control->Initialize();
    }
    void TearDown() override {
        if (FStack && HasFailure())
            for (const QString& line : FStack->Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        // The pipe server, service and stack are released before the table is deleted. The link is
        // restored only when a test marked it taken.
        if (FPipe) FPipe->Stop();
        FSvc.reset();
        FStack.reset();
        if (!IsSkipped()) {
            DeleteOurTable();
            if (FTookLabLink) RestoreLabLink();
        }
        FRoot.reset();
        TLabTest::TearDown();
    }

    void SetModes(bool nic, bool firewall) {
        // Both modes are written before SetKillSwitch so that it acts on them.
        FSvc->FCfg->SetBool(TConfigItemID::KillSwitchNIC, nic);
        FSvc->FCfg->SetBool(TConfigItemID::KillSwitchFirewall, firewall);
    }

    // The lab's link as the lab made it, whatever the kill switch left.
    void RestoreLabLink() {
        // Each command runs on its own, and a failure only prints to stderr, so the remaining
        // commands and the rest of TearDown still run.
        for (const QStringList& args :
             {QStringList{"link", "set", kLabLink, "up"},
              {"-6", "addr", "replace", QString(TLab::ClientAddress6) + "/64", "dev", kLabLink, "nodad"},
              {"route", "replace", "198.18.0.0/16", "via", QString(TLab::ServerAddress)},
              {"-6", "route", "replace", "2001:2::/48", "via", QString(TLab::ServerAddress6)}})
            try {
                Lab().RunInClient(QStringList{"ip"} + args);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "restoring %s: %s\n", qPrintable(kLabLink), e.what());
            }
    }

    // Whether ip reports the lab's link administratively up.
    bool IsUp() const {
        // Matches UP as one flag of the list. "<BROADCAST,MULTICAST,UP,LOWER_UP>" matches on
        // ",UP,", while "<NO-CARRIER,BROADCAST,LOWER_UP>" alone does not, since "_" precedes UP
        // there.
        static const QRegularExpression up(QStringLiteral("[<,]UP[,>]"));
        return up.match(Lab().RunInClient({"ip", "-o", "link", "show", "dev", kLabLink})).hasMatch();
    }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<TNetworkStack> FStack;
    std::shared_ptr<TPipeServer> FPipe;
    std::shared_ptr<TQuelmarWinSvc> FSvc;
    bool FTookLabLink = false;
};

TEST_F(ProtectionLabTest, TheFirewallKillSwitchLetsOnlyLoopbackAndThenTheServerThrough) {
    SetModes(false, true);
    FSvc->SetKillSwitch(true);
    ASSERT_TRUE(FStack->LocalCfg->GetBool(QStringLiteral("KillSwitchFWActive")));

    ExpectOnlyLoopback();

    // Creating the tunnel to the server opens only the server. The outside address stays blocked
    // and nothing goes to other hosts.
    ASSERT_TRUE(FSvc->TunnelCreate(IPv4(QString(TLab::ServerAddress))));
    Lab().ResetWireCounter();
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Udp, 500ms));
    EXPECT_EQ(Lab().WireCounter().ToOther, 0);

    // Deactivation opens both the server and the outside, and clears KillSwitchFWActive.
    FSvc->KillSwitchDeactivate();
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
    EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress));
    EXPECT_FALSE(FStack->LocalCfg->GetBool(QStringLiteral("KillSwitchFWActive")));
}

// A distribution's firewall reloading flushes the ruleset: the kill switch and the WebRTC block come back
// by themselves, and the service's log says so once.
TEST_F(ProtectionLabTest, TheFirewallKillSwitchStandsWhenTheRulesetIsFlushed) {
    SetModes(false, true);
    FSvc->SetKillSwitch(true);
    FSvc->BlockWebRTC();
    ASSERT_TRUE(FStack->LocalCfg->GetBool(QStringLiteral("WebRTCBlocked")));

    Lab().RunInClient({"nft", "flush", "ruleset"});
    // Waits until the restore line is logged exactly once, then expects the same loopback-only
    // state and the WebRTC rule in the quelmar table.
    ASSERT_TRUE(WaitUntil([&] { return FStack->Log->Count(kRestored) == 1; }));
    ExpectOnlyLoopback();
    const QString listing = Lab().RunInClient({"nft", "list", "table", "inet", "quelmar"});
    EXPECT_TRUE(listing.contains(QStringLiteral("WebRTC Block UDP Remote Output"))) << qPrintable(listing);

    FSvc->UnblockWebRTC();
    FSvc->KillSwitchDeactivate();
    EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress));
    // Unblocking and deactivating add no second restore line.
    EXPECT_EQ(FStack->Log->Count(kRestored), 1);
}

TEST_F(ProtectionLabTest, TheAdapterKillSwitchTakesTheLinkDownUntilDeactivation) {
    SetModes(true, false);
    // FTookLabLink is set before SetKillSwitch, so TearDown restores the link even if the test
    // stops partway.
    FTookLabLink = true;
    FSvc->SetKillSwitch(true);
    EXPECT_TRUE(FStack->LocalCfg->GetBool(QStringLiteral("KillSwitchNICActive")));
    EXPECT_FALSE(IsUp());

    // Turning the kill switch off brings the link back up and the server within reach.
    FSvc->SetKillSwitch(false);
    EXPECT_TRUE(IsUp());
    EXPECT_FALSE(FStack->LocalCfg->GetBool(QStringLiteral("KillSwitchNICActive")));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
}

// The controller as the service assembles it, with the real firewall, started after a run that crashed.
class EarlierRunLabTest : public KillSwitchLabTest {
protected:
    void SetUp() override {
        KillSwitchLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(Lab().InClientNamespace());
        FRoot = std::make_unique<ScopedRoot>();
        S = std::make_unique<TControllerStack>();
        auto firewall = std::make_shared<TzelWindowsFirewall>();
        firewall->FLog = S->Log;
        S->Svc->FWinFirewall = firewall;
        // ComServiceCreate runs before the two configuration values are turned off;
        // ComServiceStart is left to the test.
        S->Svc->ComServiceCreate();
        S->Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
        S->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
    }
    void TearDown() override {
        if (S && HasFailure())
            for (const QString& line : S->Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        S.reset();
        // The stack is released before the table is deleted, and the root last.
        if (!IsSkipped()) DeleteOurTable();
        FRoot.reset();
        KillSwitchLabTest::TearDown();
    }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<TControllerStack> S;
};

// The kill switch the crashed run left is taken over at the start, and stands when the ruleset is flushed
// afterwards, until it is released.
TEST_F(EarlierRunLabTest, TheKillSwitchTakenOverStandsWhenTheRulesetIsFlushed) {
    // A separate firewall object creates the tunnel rule under the configured tunnel name, before
    // the service starts. ComServiceStart must then report KillSwitchFWActive; on failure, the
    // recorded calls are printed.
    TzelWindowsFirewall().IPTunnelCreate(S->Cfg->GetValue(TConfigItemID::IPTunnelName).ToString(),
                                         IPv4::LocalHost());
    S->Svc->ComServiceStart();
    ASSERT_TRUE(S->Local->GetBool(QStringLiteral("KillSwitchFWActive")))
        << S->Calls.Snapshot().join(u'\n').toStdString();

    // After the flush, the kill switch taken over is restored once, and only deactivation opens
    // the outside again.
    Lab().RunInClient({"nft", "flush", "ruleset"});
    ASSERT_TRUE(WaitUntil([&] { return S->Log->Count(kRestored) == 1; }));
    ExpectOnlyLoopback();

    S->Svc->KillSwitchDeactivate();
    EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress));
    EXPECT_FALSE(S->Local->GetBool(QStringLiteral("KillSwitchFWActive")));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
