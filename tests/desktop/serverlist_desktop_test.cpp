// The server list in the real manager with the fake service, in a private desktop session: the search box
// and the user's path from a double-click to connected and back.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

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

const QStringList Profiles = {"Germany-Frankfurt", "Netherlands-Amsterdam", "UK-London",
                              "US-NFLX",           "US-NewYork-P2P",        "Zprivate-Home"};
const QStringList AllPublic = {"Germany-Frankfurt", "Netherlands-Amsterdam", "UK-London", "US-NFLX",
                               "US-NewYork-P2P"};

class ServerListDesktopTest : private TOwnPrograms, public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Copied);
        ASSERT_TRUE(Session.IsRunning());
        ASSERT_TRUE(Service.Start());
        Runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", Session.RuntimeFolder());
        const QString folder = TShell::GetKnownPath(FOLDERID_ProgramData) + "/Quelmar/Configs";
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString& name : Profiles)
            WriteFile(folder + "/" + name + ".ovpn", "client\r\nproto udp\r\nremote 198.18.0.9 1194\r\n");
        // Signed in before: the server list comes first.
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        reg.WriteBool("SaveCredentials", true);
        reg.WriteString("Credentials", "user-secret");
        reg.WriteBool("UpdateServersOnAppStart", false);
    }

    void StartManager() {
        Manager = &Session.Start("Quelmar", {}, true);
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] { return Probe->Find("grdServers").value("visible", false); }))
            << Session.ErrorLog("Quelmar").toStdString();
    }
    QStringList Names() {
        QStringList names;
        const json reply = Probe->Act("cells", "grdServers");
        for (const json& row : reply.value("rows", json::array()))
            names << QString::fromStdString(row[1].get<std::string>());
        return names;
    }
    bool ShowsNames(const QStringList& names) {
        return WaitFor([&] { return Names() == names; });
    }
    QString Text(const QString& name) { return Probe->Text(name); }
    QString Style(const QString& name) { return Probe->Style(name); }
    bool Pressed(const QString& button) {
        const json found = Probe->Act("find", button, {{"properties", json::array({"checked"})}});
        return found["properties"].value("checked", false);
    }
    void Type(const QString& text) { Probe->Act("type", "edtSearchServers", {{"text", text.toStdString()}}); }
    void Key(const char* key) { Probe->Act("key", "edtSearchServers", {{"key", key}}); }
    std::vector<TFakeService::TCall> CallsOf(const QString& method) {
        std::vector<TFakeService::TCall> calls;
        for (const TFakeService::TCall& c : Service.Calls())
            if (c.Method == method) calls.push_back(c);
        return calls;
    }

    TDesktopSession Session{Options()};
    TFakeService Service{Session.SystemBus()};
    std::unique_ptr<ScopedEnv> Runtime;
    TSessionProcess* Manager = nullptr;
    std::unique_ptr<TProbeClient> Probe;
};

TEST_F(ServerListDesktopTest, SearchBoxFiltersFromTheSecondCharacterAndEscapeClearsIt) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(ShowsNames(AllPublic));
    // From another server context: typing switches to all servers.
    Probe->Act("click", "btnTopServersP2P");
    ASSERT_TRUE(ShowsNames({"US-NewYork-P2P"}));
    Probe->Act("click", "btnSearch");
    ASSERT_TRUE(WaitFor(
        [&] { return Probe->Act("focus", "edtSearchServers").value("focus", "") == "edtSearchServers"; }));
    Type("N");
    // One character filters nothing.
    QThread::msleep(300);
    EXPECT_EQ(Names(), QStringList({"US-NewYork-P2P"}));
    Type("e");
    EXPECT_TRUE(ShowsNames({"Netherlands-Amsterdam", "US-NewYork-P2P"}));
    EXPECT_TRUE(Pressed("btnTopServersAll"));
    Key("Backspace");
    Key("Backspace");
    EXPECT_TRUE(ShowsNames(AllPublic));
    Type("uk");
    EXPECT_TRUE(ShowsNames({"UK-London"}));
    Key("Escape");
    EXPECT_TRUE(ShowsNames(AllPublic));
    EXPECT_TRUE(WaitFor([&] { return Text("edtSearchServers").isEmpty(); }));
    EXPECT_NE(Probe->Act("focus", "edtSearchServers").value("focus", ""), "edtSearchServers");

    // Between server contexts the page stays and is sorted and filtered anew.
    Probe->Act("click", "btnTopServersDedicated");
    EXPECT_TRUE(ShowsNames({"Zprivate-Home"}));
    EXPECT_TRUE(WaitFor([&] { return Probe->Find("btnAdd").value("visible", false); }));
    Probe->Act("click", "btnTopServersAll");
    EXPECT_TRUE(ShowsNames(AllPublic));
    EXPECT_FALSE(Probe->Find("btnAdd").value("visible", true));
}

TEST_F(ServerListDesktopTest, FromADoubleClickToConnectedAndBack) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(ShowsNames(AllPublic));
    ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    EXPECT_EQ(Style("btnConnect"), "connectbuttonstyle");
    EXPECT_EQ(Text("lblConnectionVPNValue"), "Not Connected");

    // The catalogue found the flags: Germany's picture in the first row.
    const json cells = Probe->Act("cells", "grdServers");
    ASSERT_FALSE(cells.value("rows", json::array()).empty());
    EXPECT_EQ(cells["rows"][0][0], "11") << cells.dump();

    // The service's answers are played by the test, so that every step can be seen.
    Probe->Act("doubleClick", "grdServers", {{"row", 2}, {"column", 1}});
    EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "connectingbuttonstyle"; }))
        << Style("btnConnect").toStdString();
    EXPECT_EQ(Text("btnConnect"), "UK-London");
    EXPECT_TRUE(Probe->Find("btnConnect").value("enabled", false));
    ASSERT_TRUE(WaitFor([&] { return CallsOf("Connect").size() == 1; }));
    EXPECT_EQ(CallsOf("Connect")[0].Args, QStringList({"UK-London", "user-secret"}));
    Service.Broadcast(12, "UK-London");
    Service.Broadcast(10, "UK-London");
    Service.Broadcast(35, "198.18.0.77");
    Service.Broadcast(30, "UK-London");
    EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "disconnectbuttonstyle"; }))
        << Style("btnConnect").toStdString();
    EXPECT_EQ(Text("btnConnect"), "UK-London");
    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Connected"; }));
    EXPECT_EQ(Style("lblConnectionVPNValue"), "goodlabelstyle");
    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionIPValue") == "198.18.0.77"; }));

    Probe->Act("click", "btnConnect");
    EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "disconnectingbuttonstyle"; }))
        << Style("btnConnect").toStdString();
    EXPECT_FALSE(Probe->Find("btnConnect").value("enabled", true));
    EXPECT_TRUE(WaitFor([&] { return CallsOf("Disconnect").size() == 1; }));
    Service.Broadcast(13, "UK-London");
    Service.Broadcast(11, "UK-London");
    EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "connectbuttonstyle"; }))
        << Style("btnConnect").toStdString();
    EXPECT_TRUE(Probe->Find("btnConnect").value("enabled", false));
    EXPECT_EQ(Text("lblConnectionVPNValue"), "Not Connected");
    EXPECT_EQ(Style("lblConnectionVPNValue"), "badlabelstyle");
}

TEST_F(ServerListDesktopTest, AServiceDyingWhileConnectingLeavesTheButtonReadyToConnect) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(ShowsNames(AllPublic));
    Service.AbortAtNextCall("Connect");
    Probe->Act("doubleClick", "grdServers", {{"row", 0}, {"column", 1}});
    // The pipe goes with the service: not connected again.
    EXPECT_TRUE(WaitFor([&] {
        return Probe->Request({{"action", "store"}, {"key", "ConnectionState"}}).value("value", "") == "11";
    }));
    EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "connectbuttonstyle"; }));
    EXPECT_TRUE(Probe->Find("btnConnect").value("enabled", false));
}

TEST_F(ServerListDesktopTest, ARefreshReportThatIsNoBooleanWordIsLoggedAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(ShowsNames(AllPublic));
    ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    Service.Broadcast(14, "maybe");
    const QString logFolder = Session.Folder() + "/state/Quelmar/Logs";
    const auto log = [&] {
        QString text;
        for (const QString& f : QDir(logFolder).entryList(QDir::Files))
            text += QString::fromUtf8(ReadFile(logFolder + "/" + f));
        return text;
    };
    EXPECT_TRUE(WaitFor([&] { return log().contains("Unhandled exception EConvertError"); }))
        << log().toStdString();
    // No refresh started: no box, no reload asked for, the window goes on.
    EXPECT_TRUE(Probe->Request({{"action", "modal"}})["modal"].is_null());
    EXPECT_TRUE(CallsOf("ReloadServers").empty());
    EXPECT_TRUE(ShowsNames(AllPublic));
}

} // namespace
