/*
 * Exercises the server metrics unit end to end: the public address lookup, the server load updates
 * and the version check, plus version parsing and the millisecond clock. The fixture wires the
 * unit to a real catalogue built from fixture profiles, a fake provider serving every endpoint, a
 * fake service that records each notification, and lambdas that read connection state, refresh
 * state and connection generation from fixture fields at call time. Tests start asynchronous
 * operations and then run the owner thread's event loop until their completions fire. The local
 * configuration, the provider's answers and the recorded notifications are shared state, which
 * each test reads before and after a call.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

#include "CatalogueTestSupport.h"
#include "FakeProvider.h"
#include "FakeQuelmarService.h"
#include "Quelmar.ServerMetrics.h"
#include "ServiceTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

using TNotes = std::vector<std::pair<std::int32_t, QString>>;

// The unit as its owner sets it up: a real catalogue from fixture profiles (two of them sharing an
// address, one holding a quote in its name), the fake provider as every endpoint, notifications recorded.
class ServerMetricsTest : public ::testing::Test {
protected:
    // Profiles are written before the catalogue is loaded, and endpoints are set in the
    // configuration before the unit is wired to it.
    ServerMetricsTest() {
        Catalogue.WriteFixtureProfiles();
        Catalogue.WriteProfile("Germany-Berlin", {"proto udp", "remote 10.0.0.10 1194"});
        // A quote and a "%1" in a name: the payload stays one JSON array with the name as it is.
        Catalogue.WriteProfile("Quote\"%1Name", {"proto udp", "remote 10.3.0.8 1194"});
        // Loads the catalogue from the profiles just written, so Listed finds them; each server's
        // load starts at -1 until an update stores one.
        Servers->GetServers();
        Cfg->SetValue(TConfigItemID::PublicIPProviders, Variant(Provider.Url(TProviderPort::Http, "ip.txt")));
        Cfg->SetValue(TConfigItemID::ServerLoadProviders,
                      Variant(Provider.Url(TProviderPort::Https, "connections.php")));
        Cfg->SetValue(TConfigItemID::ClientVersionProviders,
                      Variant(Provider.Url(TProviderPort::Https, "version.txt")));
        // A non-empty LocalIP means the network is reachable; UpdateServersLoadPreconditions shows
        // that an empty one makes a load update skip its download.
        Local->SetValue("LocalIP", Variant("198.18.0.2"));

        // Every collaborator is assigned straight into the unit's fields before any test calls it.
        Metrics.FLog = Log;
        Metrics.FCfg = Cfg;
        Metrics.FLocalCfg = Local;
        Metrics.FPrvServers = Servers;
        Metrics.FSvc = Svc;
        // The fetcher logs through the thread-noting logger, which is how TearDown learns on which
        // thread each fetch ran.
        Metrics.FFetcher = std::make_shared<THttpFetcher>(Log);
        // The same mutex a profile swap holds; a test that holds it makes a load update wait
        // before it applies its list.
        Metrics.FServerListFileOp = FileOp;
        Metrics.FVersion = "2.2.0.308";
        // These lambdas read the fixture fields on each call, so a test can change the connection
        // state, the refresh state or the generation between calls.
        Metrics.Connected = [this] { return IsConnected; };
        Metrics.DownloadRunning = [this] { return RefreshRuns; };
        // A change of generation marks a new connection: a public address fetched under the old
        // generation is dropped.
        Metrics.ConnectionGeneration = [this] { return Generation; };
        // As the controller subscribes it.
        FSubscription =
            Local->GetOnValueChanged().Add([this](IDynamicConfiguration* sender, const QString& key) {
                // Forwards every local change, so a write of PublicIP by any code becomes a
                // notification, which OnlyAWriteOfPublicIPItselfIsSent checks.
                Metrics.LocalConfigValueChanged(sender, key);
            });
    }

    // The subscription is removed in the destructor body, before members such as Metrics are
    // destroyed, so no later change of Local reaches a destroyed unit.
    ~ServerMetricsTest() override { Local->GetOnValueChanged().Remove(FSubscription); }

    // One entry per fetch the logger saw; any fetch run on the owner thread fails the test.
    void TearDown() override {
        for (const bool onMain : Log->CallsOnMainThread())
            EXPECT_FALSE(onMain) << "a fetch ran on the owner thread";
    }

    // Runs an operation that takes a completion and serves the owner thread until it has been called.
    template <class Op> void RunToCompletion(Op op) {
        // The completion only sets the flag; the owner thread's events must be processed for a
        // completion queued from a task to run.
        bool done = false;
        op([&done] { done = true; });
        // ASSERT returns from this helper only, yet still marks the test failed; Seen prints the
        // log and the provider's requests on a timeout.
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; })) << Seen();
    }
    // Keeps the order in which the fake service received them.
    TNotes Notes(std::int32_t code) const {
        TNotes notes;
        for (const auto& n : Svc->Notifications())
            if (n.Code == code) notes.emplace_back(n.Code, n.Msg);
        return notes;
    }
    QString Key(const QString& key) const { return Local->GetValue(key).ToString(); }
    // The Usr property holds the server's load.
    std::int32_t Load(const QString& name) { return Catalogue.Listed(name)->GetProperties().Usr; }
    std::string Seen() const {
        return ("log:\n" + Log->Lines().join(u'\n') + "\nprovider:\n" + Provider.Log()).toStdString();
    }

    // Declared first because Cfg, Local and Servers are initialised from it, and members are
    // initialised in declaration order.
    TCatalogueFixture Catalogue;
    TFakeProvider Provider;
    // Notes, for each "HttpGetText" call, whether it ran on the main thread.
    const std::shared_ptr<TThreadNotingLogger> Log = std::make_shared<TThreadNotingLogger>("HttpGetText");
    const IWritableConfigurationPtr Cfg = Catalogue.Config;
    const IObservableDynamicConfigurationPtr Local =
        Catalogue.Container().Resolve<IObservableDynamicConfiguration>();
    const TOpenVPNServersProviderPtr Servers = Catalogue.Catalogue();
    const std::shared_ptr<TFakeQuelmarService> Svc = std::make_shared<TFakeQuelmarService>();
    const std::shared_ptr<std::mutex> FileOp = std::make_shared<std::mutex>();
    bool IsConnected = false;
    bool RefreshRuns = false;
    // Starts at 1; a test increments it to simulate a new connection.
    std::uint64_t Generation = 1;
    TServerMetrics Metrics;
    // Zero until the constructor subscribes.
    INotifyEvent::Token FSubscription = 0;
};

// ---- Public address ------------------------------------------------------------------------------------

TEST_F(ServerMetricsTest, PublicAddressAnswers) {
    // CR LF line breaks inside the page show up as '?' in the error line, and the quoted text is
    // cut: from "<html>" through "Please si" is 64 characters.
    const QByteArray portal = "<html>\r\n<head><title>Hotel Wi-Fi</title></head>\r\n<body>Please sign in to "
                              "continue browsing</body></html>";
    struct TCase {
        const char* Name;
        QByteArray Answer; // null: the endpoint fails
        bool Connected;
        QString PublicBefore, LocalBefore, PublicAfter, LocalAfter;
        bool Sends35;
        QString Error;
    };
    const TCase cases[] = {
        {"new while down", "198.18.0.7", false, "", "198.18.0.2", "198.18.0.7", "198.18.0.7", true, ""},
        {"new while up", "198.18.0.9", true, "198.18.0.7", "198.18.0.7", "198.18.0.9", "198.18.0.7", true,
         ""},
        {"same again", "198.18.0.7", false, "198.18.0.7", "198.18.0.2", "198.18.0.7", "198.18.0.2", false,
         ""},
        {"captive portal", portal, false, "198.18.0.7", "198.18.0.7", "198.18.0.7", "198.18.0.7", false,
         "IP address not valid: <html>?"
         "?<head><title>Hotel Wi-Fi</title></head>?"
         "?<body>Please si"},
        {"failing endpoint", {}, false, "198.18.0.7", "198.18.0.7", "198.18.0.7", "198.18.0.7", false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Local->SetValue("PublicIP", Variant(c.PublicBefore));
        Local->SetValue("LocalIP", Variant(c.LocalBefore));
        IsConnected = c.Connected;
        // Answer("") clears an earlier failure mode before the body is served.
        if (c.Answer.isNull()) {
            Provider.Answer("ip.txt", "status 500");
        } else {
            Provider.Answer("ip.txt", "");
            Provider.Put("ip.txt", c.Answer);
        }
        // Only notifications sent during this row are compared.
        const std::size_t before = Svc->Notifications().size();
        // Cleared so the error filter below sees this row's lines only.
        Log->Clear();

        RunToCompletion([&](auto done) { Metrics.UpdatePublicIP(done); });
        EXPECT_EQ(Key("PublicIP"), c.PublicAfter) << Seen();
        EXPECT_EQ(Key("LocalIP"), c.LocalAfter);
        TNotes sent;
        for (std::size_t i = before; i < Svc->Notifications().size(); ++i)
            sent.emplace_back(Svc->Notifications()[i].Code, Svc->Notifications()[i].Msg);
        // At most one address change per row, carrying the new address.
        const TNotes expected = c.Sends35 ? TNotes{{rcEventPublicIPChanged, c.PublicAfter}} : TNotes{};
        EXPECT_EQ(sent, expected);
        // Only the portal row logs an "IP address" error; a failing endpoint logs none.
        EXPECT_EQ(Log->Lines(TLogLevel::Error).filter("IP address"),
                  c.Error.isEmpty() ? QStringList() : QStringList{c.Error});
    }
}

// This endpoint answers with the address the request came from, which is loopback here; not
// connected, so LocalIP takes it too.
TEST_F(ServerMetricsTest, TheProvidersOwnAnswerIsTheCallersAddress) {
    Cfg->SetValue(TConfigItemID::PublicIPProviders,
                  Variant(Provider.Url(TProviderPort::Http, "ipdist/ipshow.php")));
    RunToCompletion([&](auto done) { Metrics.UpdatePublicIP(done); });
    EXPECT_EQ(Key("PublicIP"), "127.0.0.1") << Seen();
    EXPECT_EQ(Key("LocalIP"), "127.0.0.1");
    // The transfer ran on a task, not on the owner thread.
    EXPECT_EQ(Log->CallsOnMainThread(), std::vector<bool>{false});
}

TEST_F(ServerMetricsTest, RequestsDuringOneFetchJoinItAndAChangedConnectionDropsItsAnswer) {
    Provider.Put("ip.txt", "198.18.0.7");
    // The answer is held: the second request comes while it is on its way.
    Provider.Answer("ip.txt", "hold");
    // Both calls complete, but the provider sees one request.
    int completions = 0;
    Metrics.UpdatePublicIP([&] { ++completions; });
    Metrics.UpdatePublicIP([&] { ++completions; });
    // Releases the held answer, which then serves both callers.
    Provider.Answer("ip.txt", "");
    ASSERT_TRUE(ProcessEventsUntil([&] { return completions == 2; })) << Seen();
    EXPECT_EQ(Provider.RequestedPaths(), QStringList{"ip.txt"});
    EXPECT_EQ(Key("PublicIP"), "198.18.0.7");

    // The tunnel comes up while the address is fetched: that answer is not the tunnel's address. The
    // request made for the new connection fetches again once the stale answer is in.
    Provider.Put("ip.txt", "198.18.0.8");
    Provider.Answer("ip.txt", "hold");
    bool stale = false, fresh = false;
    Metrics.UpdatePublicIP([&] { stale = true; });
    // Waits until the second fetch is in flight before the connection changes under it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Provider.RequestedPaths().size() == 2; })) << Seen();
    // Generation 2 and connected: the fetch still in flight belongs to generation 1.
    ++Generation;
    IsConnected = true;
    Provider.Put("ip.txt", "198.18.0.9");
    // Made under the new generation, this call does not take the stale answer.
    Metrics.UpdatePublicIP([&] { fresh = true; });
    Provider.Answer("ip.txt", "");
    ASSERT_TRUE(ProcessEventsUntil([&] { return stale; })) << Seen();
    EXPECT_FALSE(fresh);
    EXPECT_EQ(Key("PublicIP"), "198.18.0.7");
    EXPECT_TRUE(Log->Contains("Public IP answer dropped: the connection changed while it was fetched"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return fresh; })) << Seen();
    EXPECT_EQ(Provider.RequestedPaths().size(), 3);
    EXPECT_EQ(Key("PublicIP"), "198.18.0.9");
    EXPECT_EQ(Key("LocalIP"), "198.18.0.7");
}

// Key matching is case-sensitive: "publicip" is a different key and sends nothing.
TEST_F(ServerMetricsTest, OnlyAWriteOfPublicIPItselfIsSent) {
    const std::pair<const char*, bool> cases[] = {
        {"PublicIP", true}, {"LocalIP", false}, {"publicip", false}};
    for (const auto& [key, sent] : cases) {
        SCOPED_TRACE(key);
        const auto before = Notes(rcEventPublicIPChanged).size();
        Local->SetValue(key, Variant(QStringLiteral("198.18.1.%1").arg(before + 10)));
        const TNotes notes = Notes(rcEventPublicIPChanged);
        ASSERT_EQ(notes.size(), before + (sent ? 1 : 0));
        if (sent) {
            EXPECT_EQ(notes.back().second, Key("PublicIP"));
        }
    }
}

// ---- Server loads --------------------------------------------------------------------------------------

TEST_F(ServerMetricsTest, LoadsFromTheListReachEveryServerOfTheAddressAndTheCache) {
    // Lines are split at "<br>" and spaces around the colon are allowed; lines without a colon or
    // with a non-numeric load are skipped, and an address that no server uses adds nothing.
    Provider.Put("connections.php",
                 "10.0.0.10 : 7<br>no colon here<br>10.1.0.5:many<br>10.3.0.8:12<br>198.18.9.9:3<br>");
    // Kept to show that the skipped lines leave this server's load unchanged.
    const std::int32_t amsterdam = Load("Netherlands-Amsterdam");
    RunToCompletion([&](auto done) { Metrics.DoUpdateServersLoad(done); });

    const TNotes notes = Notes(rcEventVPNServersUpdated);
    ASSERT_EQ(notes.size(), 1u) << Seen();
    // The objects are compared as a set, so their order does not matter here; dump gives their
    // compact text.
    const auto payload = nlohmann::ordered_json::parse(notes[0].second.toStdString());
    std::set<std::string> objects;
    for (const auto& object : payload)
        objects.insert(object.dump());
    EXPECT_EQ(objects, (std::set<std::string>{R"({"Name":"Germany-Berlin","Ping":-1,"Usr":7})",
                                              R"({"Name":"Germany-Frankfurt","Ping":-1,"Usr":7})",
                                              R"({"Name":"Quote\"%1Name","Ping":-1,"Usr":12})"}));
    // The payload is written without spaces.
    EXPECT_FALSE(notes[0].second.contains(u' '));
    EXPECT_EQ(Load("Germany-Frankfurt"), 7);
    EXPECT_EQ(Load("Germany-Berlin"), 7);
    EXPECT_EQ(Load("Netherlands-Amsterdam"), amsterdam);

    // Saved: a catalogue of another program reads the loads from the cache file.
    auto other = std::make_shared<TOpenVPNServersProvider>();
    other->FCfg = Cfg;
    other->FPrvLocations = Catalogue.Container().Resolve<ILocationProvider>();
    other->FLocalCfg = Local;
    // Initialize must come before GetServers.
    other->Initialize();
    other->GetServers();
    EXPECT_EQ(
        std::dynamic_pointer_cast<TBoundVPNServer>(other->GetByName("Quote\"%1Name"))->GetProperties().Usr, 12);
    EXPECT_EQ(
        std::dynamic_pointer_cast<TBoundVPNServer>(other->GetByName("Germany-Berlin"))->GetProperties().Usr,
        7);
}

TEST_F(ServerMetricsTest, ListsWithoutUsableLinesAndFailedDownloads) {
    // The first run fails with nothing served and sends an empty message; the second sends "[]"
    // because none of its lines can be used.
    RunToCompletion([&](auto done) { Metrics.DoUpdateServersLoad(done); }); // nothing served yet: 404
    Provider.Put("connections.php", "10.0.0.10 - 7<br>10.0.0.10:seven<br>10.0.0.x:7<br>");
    RunToCompletion([&](auto done) { Metrics.DoUpdateServersLoad(done); });
    EXPECT_EQ(Notes(rcEventVPNServersUpdated),
              (TNotes{{rcEventVPNServersUpdated, ""}, {rcEventVPNServersUpdated, "[]"}}))
        << Seen();

    // The profile refresh hands its own list over; a failed one keeps every load.
    Metrics.ApplyServersLoad({"10.0.0.10:5"});
    // An empty list sends an empty message and keeps Frankfurt's load of 5.
    Metrics.ApplyServersLoad({});
    EXPECT_EQ(Load("Germany-Frankfurt"), 5);
    EXPECT_EQ(Notes(rcEventVPNServersUpdated).back(),
              std::make_pair(std::int32_t(rcEventVPNServersUpdated), QString()));
}

TEST_F(ServerMetricsTest, UpdateServersLoadPreconditions) {
    // CR LF line breaks separate entries as well.
    Provider.Put("connections.php", "10.0.0.10:9\r\n");
    struct TCase {
        const char* Name;
        QString LocalIP;
        bool Refresh;
        bool Applies;
    };
    const TCase cases[] = {
        {"network unreachable", "", false, false},
        {"refresh runs", "198.18.0.2", true, false},
        {"free", "198.18.0.2", false, true},
    };
    // Rows run in order: the first two leave Frankfurt at -1, and only "free" stores 9. Every
    // row's completion is still called.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Local->SetValue("LocalIP", Variant(c.LocalIP));
        RefreshRuns = c.Refresh;
        const auto requests = Provider.RequestedPaths().size();
        const auto sent = Notes(rcEventVPNServersUpdated).size();
        RunToCompletion([&](auto done) { Metrics.UpdateServersLoad(done); });
        EXPECT_EQ(Provider.RequestedPaths().size(), requests + (c.Applies ? 1 : 0));
        EXPECT_EQ(Notes(rcEventVPNServersUpdated).size(), sent + (c.Applies ? 1 : 0)) << Seen();
        EXPECT_EQ(Load("Germany-Frankfurt"), c.Applies ? 9 : -1);
    }
}

TEST_F(ServerMetricsTest, AnUpdateWaitsForTheSwapOffTheOwnerThreadAndThenReachesTheNewCatalogue) {
    Provider.Put("connections.php", "10.0.0.10:9\r\n10.4.0.1:4\r\n");
    // The update downloads its list but cannot apply it while this lock is held.
    THeldLock swap(*FileOp); // a profile swap
    bool done = false;
    // Nothing holds the owner thread: the wait happens on a task.
    Metrics.UpdateServersLoad([&] { done = true; });
    ASSERT_TRUE(ProcessEventsUntil([&] { return Provider.RequestedPaths().size() == 1; })) << Seen();
    // The owner thread is free meanwhile: a ping result reaches the servers of its address.
    Metrics.PingReceived(IPv4("10.0.0.10"), 33);
    EXPECT_EQ(Catalogue.Listed("Germany-Frankfurt")->GetPing(), 33);
    // The swap brings a profile in; the catalogue the update reloads after it holds the new server.
    Catalogue.WriteProfile("Lab-New", {"proto udp", "remote 10.4.0.1 1194"});
    EXPECT_FALSE(done);

    swap.Release();
    ASSERT_TRUE(ProcessEventsUntil([&] { return done; })) << Seen();
    EXPECT_EQ(Load("Germany-Frankfurt"), 9);
    EXPECT_EQ(Load("Germany-Berlin"), 9);
    EXPECT_EQ(Load("Lab-New"), 4);
    const TNotes notes = Notes(rcEventVPNServersUpdated);
    ASSERT_EQ(notes.size(), 2u) << Seen();
    // Here the payload is compared as exact text, objects in this order.
    EXPECT_EQ(notes[1].second, R"([{"Name":"Germany-Berlin","Ping":-1,"Usr":9},)"
                               R"({"Name":"Germany-Frankfurt","Ping":-1,"Usr":9},)"
                               R"({"Name":"Lab-New","Ping":-1,"Usr":4}])");
}

// Calls made while an update runs are answered by the next one, which they share: no call gets loads
// fetched before it was made, and calls in a loop cost one download per update, not one per call.
TEST_F(ServerMetricsTest, CallsDuringAnUpdateWaitForTheNextOneAndShareIt) {
    Provider.Put("connections.php", "10.0.0.10:9\r\n");
    // Holds the first download so that the later calls arrive while it runs.
    Provider.Answer("connections.php", "hold");
    // For each call, how many 37 records had gone out when it was answered.
    using TAnswered = std::vector<std::optional<std::size_t>>;
    TAnswered answered(4);
    const auto call = [&](std::size_t i) {
        // Records how many 37 records had gone out when this call was answered.
        Metrics.UpdateServersLoad([&, i] { answered[i] = Notes(rcEventVPNServersUpdated).size(); });
    };
    call(0);
    // Calls 1 to 3 are made only once the first download is in flight.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Provider.RequestedPaths().size() == 1; })) << Seen();
    for (std::size_t i = 1; i < answered.size(); ++i)
        call(i);
    Provider.Answer("connections.php", "");
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return std::all_of(answered.begin(), answered.end(), [](const auto& a) { return a.has_value(); });
    })) << Seen();
    EXPECT_EQ(Provider.RequestedPaths(), QStringList(2, "connections.php"));
    EXPECT_EQ(Notes(rcEventVPNServersUpdated).size(), 2u);
    // Call 0 is answered after the first notification; calls 1 to 3 all wait for the second update
    // and are answered after the second notification.
    EXPECT_EQ(answered, (TAnswered{1u, 2u, 2u, 2u}));
    // Each 37 is traced inside the scope of the update that sent it.
    QStringList trail;
    // Each update logs "DoUpdateServersLoad" before and after its notification, which gives the
    // scope, 37, scope pattern.
    for (const QString& line : Log->Lines())
        if (line == "DoUpdateServersLoad")
            trail << "scope";
        else if (line.startsWith("Notification: VPN servers updated"))
            trail << "37";
    EXPECT_EQ(trail, (QStringList{"scope", "37", "scope", "scope", "37", "scope"})) << Seen();
}

// Loads stored on a task and ping results on the owner thread meet on the same servers: each merges its
// own value only, so neither undoes the other, whatever the order.
TEST_F(ServerMetricsTest, LoadsAndPingsOfTheSameServersFromTwoThreadsKeepBoth) {
    // 200 rounds of the owner thread against a pinging thread that never pauses.
    constexpr int Rounds = 200;
    // Ended and joined at the end of the test, also when an assertion ends it early.
    const std::jthread pings([&](const std::stop_token& stop) {
        // rtt runs from 1 to 1000 and wraps: 1000 % 1000 + 1 is 1.
        for (std::int32_t rtt = 1; !stop.stop_requested(); rtt = rtt % 1000 + 1)
            Metrics.PingReceived(IPv4("10.0.0.10"), rtt);
    });
    for (int round = 1; round <= Rounds; ++round) {
        // 5000 + round lies outside the other thread's range, so the check below can tell the two
        // apart.
        Metrics.PingReceived(IPv4("10.0.0.10"), 5000 + round);
        Metrics.ApplyServersLoad({QStringLiteral("10.0.0.10:%1").arg(round)});
        // Only this thread writes loads, and the other only pings: the load stays as stored, and the
        // ping is this thread's unless the other has stored one since (1 to 1000).
        ASSERT_EQ(Load("Germany-Frankfurt"), round);
        const std::int32_t ping = Catalogue.Listed("Germany-Frankfurt")->GetPing();
        ASSERT_TRUE(ping == 5000 + round || (ping >= 1 && ping <= 1000)) << ping;
    }
}

TEST_F(ServerMetricsTest, TheStopEndsAnUpdateWaitingForTheSwap) {
    Provider.Put("connections.php", "10.0.0.10:9\r\n");
    // Held so the update stays stuck on the swap when the stop comes.
    THeldLock swap(*FileOp); // a profile swap
    bool done = false;
    Metrics.UpdateServersLoad([&] { done = true; });
    ASSERT_TRUE(ProcessEventsUntil([&] { return Provider.RequestedPaths().size() == 1; })) << Seen();
    {
        const TDeadlockGuard guard("CancelDownloads");
        // Cancelling succeeds while the update waits on the lock.
        EXPECT_TRUE(Metrics.CancelDownloads(Guard));
    }
    swap.Release();
    // The task has ended: whatever it left queued runs now, and does nothing.
    ProcessEventsFor(50);
    EXPECT_FALSE(done);
    EXPECT_TRUE(Notes(rcEventVPNServersUpdated).empty());
    // The downloaded list is never applied.
    EXPECT_EQ(Load("Germany-Frankfurt"), -1);
}

// ---- Version check -------------------------------------------------------------------------------------

TEST_F(ServerMetricsTest, VersionCheckAgainstTheRunningVersion) {
    struct TCase {
        const char* Name;
        QByteArray File; // null: the download fails
        bool Result;
        QString Next;
        bool Sends38;
        bool Stamped;
        QString Error; // part of the error line
    };
    const TCase cases[] = {
        {"newer", "Name=Quelmar\r\nVersion=2.2.1\r\n", true, "2.2.1", true, true, ""},
        {"older, any case", "version= 2.2 <br>Version=9.9", true, "2.2", false, true, ""},
        {"five parts", "Version=1.2.3.4.5", false, "1.2.3.4.5", false, true, "CheckForUpdates"},
        {"not a number", "Version=2.a", false, "2.a", false, true, "CheckForUpdates"},
        {"no version", "Build=2.3\r\nVersions=3.0", false, "", false, false, "Failed to get version info"},
        {"download fails", {}, false, "", false, false, "Failed to check updates"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.File.isNull()) {
            Provider.Answer("version.txt", "status 500");
        } else {
            Provider.Answer("version.txt", "");
            Provider.Put("version.txt", c.File);
        }
        // Reset to 0 so each row shows whether it stamped the time.
        Cfg->SetValue(TConfigItemID::UpdateCheckTimestamp, Variant(0));
        Log->Clear();
        const auto sent = Notes(rcEventNewVersionAvailable).size();
        // Same units as the stamp, so the stamp must fall between this value and the value taken
        // after the call.
        const auto before = DateTimeToMilliseconds(QDateTime::currentDateTime());

        // Starts at the wrong value, so a callback that never set it fails the check.
        bool result = !c.Result;
        QString current, next;
        bool done = false;
        Metrics.CheckForUpdates([&](bool r, const QString& cur, const QString& nxt) {
            result = r, current = cur, next = nxt, done = true;
        });
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; })) << Seen();

        EXPECT_EQ(result, c.Result) << Seen();
        EXPECT_EQ(current, "2.2.0.308");
        EXPECT_EQ(next, c.Next);
        // The first Info line appears even when the download fails.
        EXPECT_EQ(Log->Lines(TLogLevel::Info).first(), "Checking for software updates");
        EXPECT_EQ(Log->Contains("Current version: 2.2.0.308; last version: " + c.Next), c.Result);
        EXPECT_EQ(Notes(rcEventNewVersionAvailable).size(), sent + (c.Sends38 ? 1 : 0));
        if (c.Sends38) {
            EXPECT_EQ(Notes(rcEventNewVersionAvailable).back().second, c.Next);
        }
        const std::int64_t stamp = Cfg->GetValue(TConfigItemID::UpdateCheckTimestamp).ToInt64();
        if (c.Stamped) {
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, DateTimeToMilliseconds(QDateTime::currentDateTime()));
        } else {
            EXPECT_EQ(stamp, 0);
        }
        const QStringList errors = Log->Lines(TLogLevel::Error);
        if (c.Error.isEmpty())
            EXPECT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
        else
            EXPECT_EQ(errors.filter(c.Error).size(), 1) << errors.join(u'\n').toStdString();
    }
}

TEST(VersionTest, ComparisonWithPartsLeftOut) {
    struct TCase {
        const char* Lower;
        const char* Higher;
    };
    const TCase ordered[] = {
        {"2.2", "2.2.0"},      {"2.2.0", "2.2.0.0"}, {"2.2.0.308", "2.2.1"}, {"2.2.9.9", "2.3"},
        {"1.99.99.99", "2.0"}, {"2.2.0", "2.2.0.1"}, {"2.10", "10.2"},       {"2.2", "2.10"},
    };
    for (const TCase& c : ordered) {
        SCOPED_TRACE(std::string(c.Lower) + " < " + c.Higher);
        EXPECT_LT(TVersion::Parse(c.Lower), TVersion::Parse(c.Higher));
        EXPECT_GT(TVersion::Parse(c.Higher), TVersion::Parse(c.Lower));
    }
    for (const char* same : {"2.2", "2.2.0", "2.2.0.308", "02.2"})
        EXPECT_EQ(TVersion::Parse(same), TVersion::Parse(same));
    // Leading zeros are ignored.
    EXPECT_EQ(TVersion::Parse("02.2"), TVersion::Parse("2.2"));
    // ToString keeps the number of parts it was given.
    EXPECT_EQ(TVersion::Parse("2.2.0.308").ToString(), "2.2.0.308");
    EXPECT_EQ(TVersion::Parse("2.2").ToString(), "2.2");

    // Fewer than two or more than four parts throw EArgumentException.
    for (const char* count : {"2", "1.2.3.4.5", ""})
        EXPECT_THROW(TVersion::Parse(count), EArgumentException) << count;
    // Parts that are not plain non-negative integers throw EConvertError.
    for (const char* part : {"2.a", "2..1", "2.-1", "2. 1", "2.1x"})
        EXPECT_THROW(TVersion::Parse(part), EConvertError) << part;
    // The answer's text reaches the log through the message: cut, without control characters.
    try {
        // The 100 nines and the newline are cut to 64 nines in the message.
        TVersion::Parse("2." + QString(100, u'9') + "\n");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'" + QString(64, u'9') + "' is not a valid integer value");
    }
    try {
        // The carriage return becomes '?'.
        TVersion::Parse("2.1\r");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'1?' is not a valid integer value");
    }
}

TEST(MillisecondClockTest, DaysFromTheFirstOfJanuaryOfYearOneAndTheTimeOfDay) {
    const QTimeZone local = QTimeZone::systemTimeZone();
    // 1 January of year 1 counts as day 1, so midnight gives one day of milliseconds.
    EXPECT_EQ(DateTimeToMilliseconds(QDateTime(QDate(1, 1, 1), QTime(0, 0), local)), 86400000);
    // 1999 years of 365 days and 484 leap days lie before 1 January 2000, which is day 730120.
    EXPECT_EQ(DateTimeToMilliseconds(QDateTime(QDate(2000, 1, 1), QTime(12, 0, 0, 500), local)),
              730120LL * 86400000 + 12 * 3600000 + 500);
    // The same moment given in another zone counts in local time.
    const QDateTime utc(QDate(2000, 1, 1), QTime(12, 0, 0, 500), QTimeZone::utc());
    // The UTC moment is converted to local time before counting.
    EXPECT_EQ(DateTimeToMilliseconds(utc), DateTimeToMilliseconds(utc.toLocalTime()));
}

} // namespace

int main(int argc, char** argv) {
    // The application object provides the event processing that the tests run on the owner thread.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
