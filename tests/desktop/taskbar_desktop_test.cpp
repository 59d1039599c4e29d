// The manager's favourites and launcher actions in a private desktop session with the fake service: the
// connections make the list that the next save sends and that the server list's favourites show, and the
// actions of the per-user desktop entry, run as a launcher runs them, hand their command over.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "DesktopEntryReader.h"
#include "DesktopSession.h"
#include "FakeService.h"
#include "OwnPrograms.h"
#include "ProbeClient.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

// TOwnPrograms is a base, and bases are built before members, so it is ready before Session is
// built from Options() and before SetUp checks Copied.
class TaskBarDesktopTest : private TOwnPrograms, public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Copied);
        ASSERT_TRUE(Session.IsRunning());
        ASSERT_TRUE(Service.Start());
        // These registry values are written before StartManager, so they are in place when the
        // manager starts. The stored credentials value is what the Connect call from the recent
        // action must carry as its second argument.
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        reg.WriteBool("SaveCredentials", true);
        reg.WriteString("Credentials", "user-secret");
        reg.WriteBool("UpdateServersOnAppStart", false);
        const QString folder = TShell::GetKnownPath(FOLDERID_ProgramData) + "/Quelmar/Configs";
        ASSERT_TRUE(QDir().mkpath(folder));
        // Four server configs with the same body. The fourth name has spaces and double quotes, so
        // an action Exec line that names it must quote it so that it survives splitting into
        // arguments.
        for (const char* name : {"A", "B", "C", "Wide \"quoted\" name"})
            WriteFile(folder + "/" + name + ".ovpn", "client\r\nproto udp\r\nremote 198.18.0.9 1194\r\n");
    }

    // The window is visible before the pipe client is counted, and Broadcast is only useful once
    // the service has a pipe client. Every test calls this before it sends records.
    void StartManager() {
        Manager = &Session.Start("Quelmar", {}, true);
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] { return Probe->Find("fmMain").value("visible", false); }))
            << Session.ErrorLog("Quelmar").toStdString();
        ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    }
    // One full connection, sent as a connecting record (12) and then a connected record (10). The
    // wait on both store keys makes sure the manager has handled the pair before the next server
    // is sent. For example, A, B, A leaves LastConnectedServer at A.
    void ConnectedTo(const QString& server) {
        Service.Broadcast(12, server);
        Service.Broadcast(10, server);
        ASSERT_TRUE(WaitFor([&] {
            return Probe->Request({{"action", "store"}, {"key", "LastConnectedServer"}})["value"] ==
                       server.toStdString() &&
                   Probe->Request({{"action", "store"}, {"key", "ConnectionState"}})["value"] == "10";
        }));
    }
    // Copies the calls in the order Service.Calls() gives them, so back() is the latest call of
    // that method.
    std::vector<TFakeService::TCall> CallsOf(const QString& method) {
        std::vector<TFakeService::TCall> calls;
        for (const TFakeService::TCall& c : Service.Calls())
            if (c.Method == method) calls.push_back(c);
        return calls;
    }
    // The names the server list shows in the favourites context.
    QStringList FavoritesShown() {
        // Each call clicks the button again, so the list is read afresh on every poll inside a
        // WaitFor.
        Probe->Act("click", "btnTopServersFavorites");
        QStringList names;
        // A grid that never shows returns "no list". That list cannot equal any list a test
        // expects, so the comparison fails and the dump shows why.
        if (!WaitFor([&] { return Probe->Find("grdServers").value("visible", false); })) return {"no list"};
        for (const json& row : Probe->Act("cells", "grdServers").value("rows", json::array()))
            names << QString::fromStdString(row[1].get<std::string>());
        // Sorted so that a test compares the names without caring about row order.
        names.sort();
        return names;
    }
    QString EntryPath() { return Session.DataHome() + "/applications/Tamsbury.Quelmar.desktop"; }
    // Runs an action of the entry the way a launcher does: its Exec split into arguments, no shell.
    void RunAction(const QString& id) {
        // Reads the Exec value of the "Desktop Action <id>" group and splits it into arguments. An
        // empty result means the group or its Exec is missing, and the file's text is printed.
        const QStringList argv =
            ExecArguments(EntryValue(ReadDesktopEntry(EntryPath()), "Desktop Action " + id, "Exec"));
        ASSERT_FALSE(argv.isEmpty()) << ReadFile(EntryPath()).toStdString();
        // The action must point at the program folder's copy, which is the one whose running
        // manager can take the command.
        EXPECT_EQ(argv[0], Programs.path() + "/Quelmar");
        TSessionProcess& second = Session.Start(argv[0], argv.mid(1));
        // The second instance hands over and ends.
        EXPECT_TRUE(second.Wait().has_value());
    }

    // Members are built in declaration order: Service uses Session.SystemBus(), so it must stay
    // below Session.
    TDesktopSession Session{Options()};
    TFakeService Service{Session.SystemBus()};
    TSessionProcess* Manager = nullptr;
    std::unique_ptr<TProbeClient> Probe;
};

// After A, B, A, the most recent server comes first among the actions (recent1 = A, recent2 = B).
// The favourites hold each server once. Closing the window leads to a SaveConfiguration call whose
// first argument carries the same list.
TEST_F(TaskBarDesktopTest, ConnectionsMakeTheFavouritesThatTheNextSaveSends) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    for (const char* server : {"A", "B", "A"})
        ASSERT_NO_FATAL_FAILURE(ConnectedTo(server));
    const auto recent = [&](const char* id) { return EntryValue(ReadDesktopEntry(EntryPath()), id, "Name"); };
    EXPECT_TRUE(WaitFor([&] { return recent("Desktop Action recent1") == "A"; }));
    EXPECT_EQ(recent("Desktop Action recent2"), "B");

    EXPECT_TRUE(WaitFor([&] {
        return FavoritesShown() == QStringList({"A", "B"});
    })) << FavoritesShown().join(',').toStdString();

    Probe->Act("close", "fmMain");
    ASSERT_TRUE(WaitFor([&] { return !CallsOf("SaveConfiguration").empty(); }));
    // Parsed without exceptions, so a malformed argument cannot throw inside the test; found stays
    // false and the dump is printed.
    const json changes =
        json::parse(CallsOf("SaveConfiguration").back().Args.value(0).toStdString(), nullptr, false);
    bool found = false;
    for (const json& change : changes)
        if (change.value("FID", "") == "FavoriteServers") {
            found = true;
            // The list is CRLF-joined with a trailing CRLF after each name, in the order A then B.
            EXPECT_EQ(change.value("FValue", ""), "A\r\nB\r\n") << change.dump();
        }
    EXPECT_TRUE(found) << changes.dump();
}

TEST_F(TaskBarDesktopTest, WithTheExtensionsOffConnectingMakesNoFavouriteAndNoEntry) {
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
    // Written before StartManager, so the setting is in place from the manager's start-up.
    reg.WriteBool("EnableTaskbarExtensions", false);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(ConnectedTo("A"));
    // The list may still show every server when first read after the click; a favourite made would stay.
    EXPECT_TRUE(WaitFor([&] { return FavoritesShown().isEmpty(); }))
        << FavoritesShown().join(',').toStdString();
    // With the extensions off, no desktop entry file may be written either.
    EXPECT_FALSE(QFileInfo::exists(EntryPath()));
}

TEST_F(TaskBarDesktopTest, RecentAndDisconnectActionsHandTheirCommandsToTheRunningManager) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    const QString odd = QStringLiteral("Wide \"quoted\" name");
    // The quoted name checks that the entry's Exec keeps it as one argument all the way to the
    // Connect call.
    ASSERT_NO_FATAL_FAILURE(ConnectedTo(odd));
    ASSERT_TRUE(WaitFor(
        [&] { return EntryValue(ReadDesktopEntry(EntryPath()), "Desktop Action recent1", "Name") == odd; }));
    // The manager is told that it is disconnected before the action runs.
    Service.Broadcast(11, odd);

    ASSERT_NO_FATAL_FAILURE(RunAction("recent1"));
    ASSERT_TRUE(WaitFor([&] { return CallsOf("Connect").size() == 1; }))
        << Session.ErrorLog("Quelmar").toStdString();
    // The action's server name arrives unchanged, followed by the credentials written in SetUp.
    EXPECT_EQ(CallsOf("Connect")[0].Args, QStringList({odd, "user-secret"}));

    ASSERT_NO_FATAL_FAILURE(RunAction("disconnect"));
    EXPECT_TRUE(WaitFor([&] { return CallsOf("Disconnect").size() == 1; }));
}

} // namespace
