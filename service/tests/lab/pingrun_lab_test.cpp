// The ping runs of the server metrics in the lab: a catalogue whose servers' gateways the ICMP responder
// answers or leaves silent, and the notifications the runs send.

#include <QCoreApplication>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "CatalogueTestSupport.h"
#include "FakeQuelmarService.h"
#include "PingLabSupport.h"
#include "Quelmar.ServerMetrics.h"
#include "ServiceTestSupport.h"
#include "VariantJson.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

using TNote = std::pair<std::int32_t, QString>;

// The metrics as the controller sets them up, over a catalogue of two fixture profiles: one whose gateway
// answers after 20 ms, one whose gateway stays silent.
class PingRunLabTest : public TPingLabTest {
protected:
    void SetUp() override {
        TPingLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        FCatalogue = std::make_unique<TCatalogueFixture>();
        FCatalogue->WriteProfile("Lab-Answered", {"proto udp", "remote 198.18.21.1 1194"});
        FCatalogue->WriteProfile("Lab-Silent", {"proto udp", "remote 198.18.22.1 1194"});
        FServers = FCatalogue->Catalogue();
        FServers->GetServers();
        FLocal = FCatalogue->Container().Resolve<IObservableDynamicConfiguration>();
        // LocalIP is set to a lab address here. In the refused-runs test, the "no network" case
        // clears it to empty and expects no notification at all.
        FLocal->SetValue("LocalIP", Variant("198.18.0.2"));
        FMetrics = std::make_unique<TServerMetrics>();
        FMetrics->FLog = FLog;
        FMetrics->FCfg = FCatalogue->Config;
        FMetrics->FLocalCfg = FLocal;
        FMetrics->FPrvServers = FServers;
        FMetrics->FSvc = FSvc;
        // The lambda reads FState on each call, so a test changes the state the metrics see by
        // assigning FState. It captures this, which is why TearDown destroys FMetrics first.
        FMetrics->VPNState = [this] { return FState; };
        ASSERT_NO_FATAL_FAILURE(StartResponder({"198.18.21.1=20"}));
    }
    void TearDown() override {
        // The notifications and log are printed before anything is destroyed. The metrics go first
        // because they hold the provider, the local configuration, the service and a lambda over
        // this.
        if (HasFailure()) std::fprintf(stderr, "%s\n", Seen().c_str());
        FMetrics.reset();
        FServers.reset();
        FLocal.reset();
        FCatalogue.reset();
        TPingLabTest::TearDown();
    }

    // Copies each notification's code and message, in the order the fake service received them.
    std::vector<TNote> Notes() const {
        std::vector<TNote> notes;
        for (const auto& n : FSvc->Notifications())
            notes.emplace_back(n.Code, n.Msg);
        return notes;
    }
    // The 14 and 37 notifications.
    std::vector<TNote> PingNotes() const {
        std::vector<TNote> notes;
        for (const TNote& n : Notes())
            if (n.first == rcStateMetadataUpdating || n.first == rcEventVPNServersUpdated) notes.push_back(n);
        return notes;
    }
    // Only the last notification is checked. An earlier "False" followed by more notifications
    // does not end the wait. Returns false if ProcessEventsUntil gives up first.
    bool WaitRunEnd() {
        return ProcessEventsUntil([this] {
            const auto notes = Notes();
            return !notes.empty() && notes.back() == TNote{rcStateMetadataUpdating, "False"};
        });
    }
    // Serves the owner thread until the answered server's result is in: the run is under way and waits
    // for its silent server until the ping timeout.
    bool WaitAnswered() {
        return ProcessEventsUntil([this] {
            const auto notes = PingNotes();
            return std::any_of(notes.begin(), notes.end(), [](const TNote& n) {
                return n.first == rcEventVPNServersUpdated && n.second.contains("Lab-Answered");
            });
        });
    }
    // The ping the catalogue holds for the listed profile, which the tests compare with the
    // notified value.
    std::int32_t Ping(const QString& name) { return FCatalogue->Listed(name)->GetProperties().Ping; }
    std::string Seen() const {
        std::string text = "notifications:\n";
        for (const TNote& n : Notes())
            text += std::to_string(n.first) + " " + n.second.toStdString() + "\n";
        return text + "log:\n" + FLog->Lines().join(u'\n').toStdString();
    }
    // Takes the first element of the JSON array in the payload and returns its Ping as an integer.
    static std::int32_t PingIn(const QString& payload) {
        return Json::parse(payload.toStdString()).at(0).at("Ping").get<std::int32_t>();
    }

    std::unique_ptr<TCatalogueFixture> FCatalogue;
    TOpenVPNServersProviderPtr FServers;
    IObservableDynamicConfigurationPtr FLocal;
    const std::shared_ptr<TRecordingLogger> FLog = std::make_shared<TRecordingLogger>();
    const std::shared_ptr<TFakeQuelmarService> FSvc = std::make_shared<TFakeQuelmarService>();
    TOpenVPNStateEx FState;
    std::unique_ptr<TServerMetrics> FMetrics;
};

// ProcessEventsFor(200) after the end lets late notifications arrive, so a count of four shows
// nothing trails the end. The answered ping cannot be below the responder's 20 ms delay.
TEST_F(PingRunLabTest, AllServersGiveOneResultEachAndTheEndLast) {
    ASSERT_TRUE(FMetrics->UpdateServersPing(std::nullopt));
    ASSERT_TRUE(WaitRunEnd()) << Seen();
    ProcessEventsFor(200);
    const auto notes = PingNotes();
    ASSERT_EQ(notes.size(), 4u) << Seen();
    EXPECT_EQ(notes[0], TNote(rcStateMetadataUpdating, "True"));
    ASSERT_EQ(notes[1].first, rcEventVPNServersUpdated);
    EXPECT_TRUE(notes[1].second.startsWith(R"([{"Name":"Lab-Answered","Ping":)"))
        << notes[1].second.toStdString();
    const std::int32_t answered = PingIn(notes[1].second);
    EXPECT_GE(answered, 20);
    EXPECT_LT(answered, 2000);
    // The silent server's result carries Ping 0 and Usr -1, and the catalogue keeps 0 for it.
    EXPECT_EQ(notes[2], TNote(rcEventVPNServersUpdated, R"([{"Name":"Lab-Silent","Ping":0,"Usr":-1}])"));
    EXPECT_EQ(notes[3], TNote(rcStateMetadataUpdating, "False"));
    EXPECT_EQ(Ping("Lab-Answered"), answered);
    EXPECT_EQ(Ping("Lab-Silent"), 0);
}

// The name is given as "LAB-ANSWERED" but matches "Lab-Answered". Three notifications mean start,
// one result and end: the silent server is not pinged.
TEST_F(PingRunLabTest, ANamedServerIsPingedAlone) {
    ASSERT_TRUE(FMetrics->UpdateServersPing(QStringList{"LAB-ANSWERED"}));
    ASSERT_TRUE(WaitRunEnd()) << Seen();
    const auto notes = PingNotes();
    ASSERT_EQ(notes.size(), 3u) << Seen();
    EXPECT_TRUE(notes[1].second.startsWith(R"([{"Name":"Lab-Answered","Ping":)"));
}

TEST_F(PingRunLabTest, RefusedRunsSendNothingButTheirAnswer) {
    struct TCase {
        const char* Name;
        TOpenVPNStateEx State;
        QString LocalIP;
        std::vector<TNote> Expected;
    };
    // In each refusing VPN state, the refused run's only notification is the end "False".
    const std::vector<TNote> refused{{rcStateMetadataUpdating, "False"}};
    const TCase cases[] = {
        {"connected", {TOpenVPNStateExItem::ovsConnected}, "198.18.0.2", refused},
        {"starting", {TOpenVPNStateExItem::ovsStarting}, "198.18.0.2", refused},
        {"stopping",
         {TOpenVPNStateExItem::ovsStopping, TOpenVPNStateExItem::ovsUserRequest},
         "198.18.0.2",
         refused},
        {"no network", {}, "", {}},
    };
    // before holds the count of earlier notifications, so each case compares only what it sent
    // itself.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::size_t before = PingNotes().size();
        FState = c.State;
        FLocal->SetValue("LocalIP", Variant(c.LocalIP));
        EXPECT_FALSE(FMetrics->UpdateServersPing(std::nullopt));
        ProcessEventsFor(100);
        const auto notes = PingNotes();
        EXPECT_EQ(std::vector<TNote>(notes.begin() + qsizetype(before), notes.end()), c.Expected);
    }
    // The responder saw no request in any case, so no refused run sent a ping.
    EXPECT_EQ(FResponder->Output().count("request"), 0) << FResponder->Output().toStdString();
}

// Calling DoUpdateServersPing directly sends no "True" start. Its three notifications are the two
// results and then the end.
TEST_F(PingRunLabTest, RefreshRunSendsNoStart) {
    FMetrics->DoUpdateServersPing();
    ASSERT_TRUE(WaitRunEnd()) << Seen();
    const auto notes = PingNotes();
    ASSERT_EQ(notes.size(), 3u) << Seen();
    EXPECT_EQ(notes[0].first, rcEventVPNServersUpdated);
    EXPECT_EQ(notes[1].first, rcEventVPNServersUpdated);
}

TEST_F(PingRunLabTest, AReplyForNoServerSendsAnEmptyList) {
    // The reply's address belongs to no server, and the empty list "[]" is sent without any event
    // processing.
    FMetrics->PingReceived(IPv4("198.18.99.9"), 12);
    EXPECT_EQ(PingNotes(), std::vector<TNote>({{rcEventVPNServersUpdated, "[]"}}));
}

// The first run's end comes while the second waits for its silent server: only the second run's end
// counts, after its last result.
TEST_F(PingRunLabTest, AReplacedRunsEndIsIgnored) {
    // The second UpdateServersPing is accepted while the first run is still waiting for its silent
    // server.
    ASSERT_TRUE(FMetrics->UpdateServersPing(std::nullopt));
    ASSERT_TRUE(WaitAnswered()) << Seen();
    ASSERT_TRUE(FMetrics->UpdateServersPing(std::nullopt));
    ASSERT_TRUE(WaitRunEnd()) << Seen();
    ProcessEventsFor(300);
    const auto notes = PingNotes();
    const auto ends = std::count(notes.begin(), notes.end(), TNote(rcStateMetadataUpdating, "False"));
    EXPECT_EQ(ends, 1) << Seen();
    EXPECT_EQ(notes.back(), TNote(rcStateMetadataUpdating, "False")) << Seen();
    // The second run's two results stand right before its end.
    ASSERT_GE(notes.size(), 3u);
    EXPECT_EQ(notes[notes.size() - 2],
              TNote(rcEventVPNServersUpdated, R"([{"Name":"Lab-Silent","Ping":0,"Usr":-1}])"));
    EXPECT_EQ(notes[notes.size() - 3].first, rcEventVPNServersUpdated);
}

TEST_F(PingRunLabTest, CancelEndsTheRunWithOneEnd) {
    // After the answered result is in, CancelPing ends the run before the silent server's timeout.
    // The extra 300 ms shows no result for it comes later.
    ASSERT_TRUE(FMetrics->UpdateServersPing(std::nullopt));
    ASSERT_TRUE(WaitAnswered()) << Seen();
    FMetrics->CancelPing();
    ASSERT_TRUE(WaitRunEnd()) << Seen();
    ProcessEventsFor(300);
    const auto notes = PingNotes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), TNote(rcStateMetadataUpdating, "False")), 1) << Seen();
    // The silent server's deadline never came.
    for (const TNote& n : notes)
        EXPECT_FALSE(n.second.contains("Lab-Silent")) << Seen();
}

} // namespace

int main(int argc, char** argv) {
    // The application exists before any test runs, so the event processing the helpers do has an
    // application to run in.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
