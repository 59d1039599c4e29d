// The server list in the real manager with the fake service, in a private desktop session: the search box,
// the user's path from a double-click to connected and back, the nearest server selected at the first start,
// and the window's look with its style sheet (the sizes and fonts its controls are given, the pressed
// navigation button, the border icons, the column titles over their columns, the search box's buttons,
// background and rest positions).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QTemporaryDir>
#include <QThread>

#include "DesktopSession.h"
#include "FakeService.h"
#include "GeoTestSupport.h"
#include "OwnPrograms.h"
#include "ProbeClient.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

const QStringList Profiles = {"Germany-Frankfurt", "Netherlands-Amsterdam", "UK-London",
                              "US-NFLX",           "US-NewYork-P2P",        "Zprivate-Home"};
const QStringList AllPublic = {"Germany-Frankfurt", "Netherlands-Amsterdam", "UK-London", "US-NFLX",
                               "US-NewYork-P2P"};
const QStringList ServerButtons = {"btnTopServersAll", "btnTopServersRecommended", "btnTopServersFavorites",
                                   "btnTopServersP2P", "btnTopServersSpecial",     "btnTopServersDedicated"};
constexpr std::uint32_t WM_MANAGER_EXIT = 38246;
constexpr int MotifFunctionMaximize = 0x10;
constexpr int MotifDecorationMenu = 0x10;
constexpr int MotifDecorationMinimize = 0x20;
constexpr int MotifDecorationMaximize = 0x40;

int Distance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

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

    void StartManager(const QStringList& environment = {}) {
        Manager = &Session.Start("Quelmar", {}, true, environment);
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
    // The tray's exit request: the manager ends, so that the next start is a first instance again.
    void Exit() {
        EXPECT_EQ(UserWindowChannel::SendMessage(QStringLiteral("FMTfmMain"), WM_MANAGER_EXIT), 1);
        EXPECT_TRUE(Manager->Wait().has_value());
        Probe.reset();
    }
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

class LookTest : public ServerListDesktopTest {
protected:
    // Starts the manager and waits for its server list with the busy overlay gone.
    void StartSettled(const QStringList& environment = {}) {
        ASSERT_NO_FATAL_FAILURE(StartManager(environment));
        ASSERT_TRUE(WaitFor([&] { return !Visible("pnlTopHover"); }));
    }
    bool Visible(const QString& name) { return Probe->Find(name).value("visible", false); }
    // The widget's place in its window (logical pixels).
    QRect Geometry(const QString& name) {
        const json g = Probe->Find(name)["geometry"];
        if (!g.is_array() || g.size() != 4) return {};
        return QRect(g[0].get<int>(), g[1].get<int>(), g[2].get<int>(), g[3].get<int>());
    }
    QImage Window() { return QImage::fromData(Probe->Png("fmMain")).convertToFormat(QImage::Format_RGB32); }
    // Whether the button shows more than a plain fill: some of its pixels stand out from the fill beside
    // its edge.
    static bool Drawn(const QImage& image, const QRect& button) {
        const QRgb fill = image.pixel(button.left() + 2, button.center().y());
        int marks = 0;
        for (int y = button.top(); y <= button.bottom(); ++y)
            for (int x = button.left(); x <= button.right(); ++x)
                marks += Distance(image.pixel(x, y), fill) > 150;
        return marks >= 10;
    }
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

// With no server chosen before and none connected last, the first start selects the nearest server. The
// service's state, which brings the client's address, is held until the log page exists: a list loaded for
// that page would know no address yet. A later move of the client changes the distances, not the selection.
TEST_F(ServerListDesktopTest, TheFirstStartSelectsTheNearestServer) {
    const QString data = TShell::GetKnownPath(FOLDERID_ProgramData) + "/Quelmar";
    // Near Paris, London comes first, then Amsterdam and Frankfurt; from Berlin, Frankfurt.
    const std::pair<QString, const char*> addresses[] = {
        {"Germany-Frankfurt", "198.18.0.21"}, {"Netherlands-Amsterdam", "198.18.0.22"},
        {"UK-London", "198.18.0.23"},         {"US-NFLX", "198.18.0.24"},
        {"US-NewYork-P2P", "198.18.0.25"},    {"Zprivate-Home", "198.18.0.26"}};
    for (const auto& [name, address] : addresses)
        WriteFile(data + "/Configs/" + name + ".ovpn",
                  QStringLiteral("client\r\nproto udp\r\nremote %1 1194\r\n").arg(address).toUtf8());
    WriteFile(data + "/IP2LOCATION-LITE-DB5.BIN", BuildDatabase({{Addr("0.0.0.0"), "-", 0, 0},
                                                                 {Addr("198.18.0.21"), "de", 50.11f, 8.68f},
                                                                 {Addr("198.18.0.22"), "nl", 52.37f, 4.89f},
                                                                 {Addr("198.18.0.23"), "gb", 51.51f, -0.13f},
                                                                 {Addr("198.18.0.24"), "us", 40.71f, -74.01f},
                                                                 {Addr("198.18.0.26"), "-", 0, 0},
                                                                 {Addr("198.18.77.0"), "fr", 48.86f, 2.35f},
                                                                 {Addr("198.18.78.0"), "de", 52.52f, 13.40f},
                                                                 {Addr("198.18.79.0"), "-", 0, 0}},
                                                                true));
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
    reg.WriteString("IP2LocFilePath", data + "/IP2LOCATION-LITE-DB5.BIN");
    // The public address places the client: no local one stands before it.
    Service.SetReply(
        "GetSystemState",
        {rcOK, QString(),
         Variant(QStringLiteral(R"({"ConnectionSate":11,"ConnectedServer":"","PublicIP":"198.18.77.7",)"
                                R"("LocalIP":"","FirewallEnabled":false})"))});
    const auto distances = [&] {
        QMap<QString, QString> cells;
        for (const json& row : Probe->Act("cells", "grdServers").value("rows", json::array()))
            cells.insert(QString::fromStdString(row[1].get<std::string>()),
                         QString::fromStdString(row[3].get<std::string>()));
        return cells;
    };

    for (const bool signIn : {false, true}) {
        SCOPED_TRACE(signIn ? "signed in on the first page" : "credentials saved");
        reg.WriteBool("SaveCredentials", !signIn);
        Service.Hold("GetSystemState");
        Manager = &Session.Start("Quelmar", {}, true);
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] { return Probe->Find("fLog").value("ok", false); }))
            << Session.ErrorLog("Quelmar").toStdString();
        Service.Release("GetSystemState");
        if (signIn) {
            ASSERT_TRUE(WaitFor([&] {
                return Probe->Find("fLogin").value("visible", false) &&
                       !Probe->Find("pnlTopHover").value("visible", false);
            }));
            Probe->Act("click", "fLogin/btnServerList");
        }
        ASSERT_TRUE(WaitFor([&] {
            const QMap<QString, QString> cells = distances();
            if (QStringList(cells.keys()) != AllPublic) return false;
            for (const QString& d : cells)
                if (!d.endsWith(" km.")) return false;
            return true;
        })) << Probe->Act("cells", "grdServers").dump();
        QMap<QString, QString> cells = distances();
        const auto nearest =
            std::min_element(cells.begin(), cells.end(), [](const QString& a, const QString& b) {
                return a.section(u' ', 0, 0).toInt() < b.section(u' ', 0, 0).toInt();
            });
        EXPECT_EQ(nearest.key(), "UK-London") << Probe->Act("cells", "grdServers").dump();
        EXPECT_EQ(Probe->SelectedCell("grdServers", 1), nearest.key())
            << Probe->Act("cells", "grdServers").dump();
        EXPECT_EQ(Text("btnConnect"), nearest.key());

        // To Berlin: Frankfurt is nearest now, London stays selected.
        ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
        Service.Broadcast(rcEventPublicIPChanged, "198.18.78.7");
        ASSERT_TRUE(WaitFor([&] { return distances().value("UK-London") != cells.value("UK-London"); }))
            << Probe->Act("cells", "grdServers").dump();
        EXPECT_EQ(Probe->SelectedCell("grdServers", 1), "UK-London");
        Exit();
    }
}

// ---- The look ---------------------------------------------------------------------------------------

TEST_F(LookTest, SizedControlsKeepTheirSizesUnderTheStyleSheetAtEachScale) {
    struct TSized {
        const char* Name;
        int Width; // -1: any
        int Height;
    };
    const TSized mainWindow[] = {
        {"btnTopServersAll", 156, 36},
        {"btnTopServersDedicated", 156, 36},
        {"btnSearch", 24, 24},
        {"pnlHeader", -1, 28},
        {"pnlBottom", -1, 64},
        {"btnSettings", 208, 44},
        {"btnHide", 208, 44},
        {"btnConnect", 364, 64},
        {"aiBusy", 64, 64},
    };
    const TSized box[] = {
        {"dlgUpdateAvailable", 430, 189},
        {"dlgUpdateAvailable/lButtons", -1, 50},
        {"dlgUpdateAvailable/btnOk", 160, 36},
        {"dlgUpdateAvailable/btnCancel", 160, 36},
    };
    const auto check = [&](const TSized& c) {
        SCOPED_TRACE(c.Name);
        const QRect r = Geometry(c.Name);
        ASSERT_FALSE(r.isNull());
        if (c.Width >= 0) {
            EXPECT_EQ(r.width(), c.Width);
        }
        EXPECT_EQ(r.height(), c.Height);
    };
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        ASSERT_NO_FATAL_FAILURE(StartSettled({QStringLiteral("QT_SCALE_FACTOR=") + scale}));
        for (const TSized& c : mainWindow)
            check(c);
        // A box with both buttons: the service's news of an update.
        ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
        Service.Broadcast(38, QString());
        ASSERT_TRUE(WaitFor([&] { return Visible("dlgUpdateAvailable/btnCancel"); }));
        for (const TSized& c : box)
            check(c);
        Probe->Act("click", "dlgUpdateAvailable/btnCancel");
        ASSERT_TRUE(WaitFor([&] { return !Visible("dlgUpdateAvailable"); }));
        Exit();
    }
}

// The style sheet sets no font over the ones the controls are given: the grid (whose cells are drawn in the
// font the view hands its delegate) and the log, while a plain label shows the default typeface.
TEST_F(LookTest, ControlsShowTheFontsTheyAreGivenAtEachScale) {
    const auto face = [](const json& font) {
        return font.value("family", "") + " " + font.value("style", "") + " " +
               std::to_string(font.value("pixelSize", 0)) + "px" +
               (font.value("fixedPitch", false) ? " fixed" : "");
    };
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        ASSERT_NO_FATAL_FAILURE(StartSettled({QStringLiteral("QT_SCALE_FACTOR=") + scale}));
        EXPECT_EQ(face(Probe->Find("grdServers")["font"]), "Source Sans Pro Light Light 16px");
        EXPECT_EQ(face(Probe->Act("cells", "grdServers")["font"]), "Source Sans Pro Light Light 16px");
        EXPECT_EQ(face(Probe->Find("lblConnectionSortBy")["font"]), "Source Sans Pro Regular 13px");

        Probe->Act("click", "btnSettings");
        ASSERT_TRUE(WaitFor([&] { return Visible("btnTopSettingsLog"); }));
        Probe->Act("click", "btnTopSettingsLog");
        ASSERT_TRUE(WaitFor([&] { return Visible("mmoLog"); }));
        // Debian has no Consolas: a fixed-pitch face of the system's at the size given.
        const json log = Probe->Find("mmoLog")["font"];
        EXPECT_TRUE(log.value("fixedPitch", false)) << face(log);
        EXPECT_EQ(log.value("pixelSize", 0), 14) << face(log);
        EXPECT_EQ(log.value("family", "").rfind("Source Sans Pro", 0), std::string::npos) << face(log);
        Exit();
    }
}

TEST_F(LookTest, TheWindowAsTheUserSeesIt) {
    ASSERT_NO_FATAL_FAILURE(StartSettled());

    // Border icons: the system menu, minimize and close; no maximize, also for the window manager.
    {
        SCOPED_TRACE("border icons");
        const json window = Probe->Find("fmMain");
        const auto flags = Qt::WindowFlags::fromInt(window.value("windowFlags", 0));
        EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
        const QString hints =
            Session.Run("xprop", {"-id", QString::number(window.value("windowId", 0LL)), "_MOTIF_WM_HINTS"});
        // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = flags, functions, decorations, input mode, status"
        const QStringList values = hints.section(u'=', 1).split(u',', Qt::SkipEmptyParts);
        ASSERT_EQ(values.size(), 5) << hints.toStdString();
        bool ok = false;
        const int functions = values[1].trimmed().toInt(&ok, 0);
        ASSERT_TRUE(ok) << hints.toStdString();
        const int decorations = values[2].trimmed().toInt(&ok, 0);
        ASSERT_TRUE(ok) << hints.toStdString();
        EXPECT_EQ(functions & MotifFunctionMaximize, 0) << hints.toStdString();
        EXPECT_EQ(decorations & MotifDecorationMaximize, 0) << hints.toStdString();
        EXPECT_NE(decorations & MotifDecorationMinimize, 0) << hints.toStdString();
        EXPECT_NE(decorations & MotifDecorationMenu, 0) << hints.toStdString();
    }

    // The pressed button of each context stands out; every corner of every button shows the bar.
    for (const QString& chosen : ServerButtons) {
        SCOPED_TRACE(chosen.toStdString());
        Probe->Act("click", chosen);
        ASSERT_TRUE(WaitFor([&] { return Pressed(chosen) && !Visible("pnlTopHover"); }));
        const QImage image = Window();
        ASSERT_FALSE(image.isNull());
        const QRect bar = Geometry("lNavBar");
        const QRgb barColour = image.pixel(bar.left() + 2, bar.top() + 2);
        QRgb pressedFill = 0;
        QList<QRgb> others;
        for (const QString& name : ServerButtons) {
            const QRect r = Geometry(name);
            ASSERT_TRUE(bar.contains(r)) << name.toStdString();
            EXPECT_FALSE(r.contains(bar.left() + 2, bar.top() + 2));
            const QRgb fill = image.pixel(r.left() + 8, r.center().y());
            (name == chosen ? pressedFill : others.emplace_back()) = fill;
            for (const QPoint corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
                EXPECT_EQ(image.pixel(corner), barColour)
                    << name.toStdString() << " at " << corner.x() << "," << corner.y();
        }
        for (const QRgb other : others)
            EXPECT_GT(Distance(pressedFill, other), 30) << std::hex << pressedFill << " " << other;
    }
    Probe->Act("click", "btnTopServersAll");
    ASSERT_TRUE(WaitFor([&] { return Pressed("btnTopServersAll") && !Visible("pnlTopHover"); }));

    // Each column title stands over its column of the grid.
    {
        SCOPED_TRACE("column titles");
        const json columns = Probe->Act("cells", "grdServers")["columns"];
        ASSERT_EQ(columns.size(), 5u) << columns.dump();
        const std::pair<const char*, int> titles[] = {
            {"lblGridHeaderLoad", 2}, {"lblGridHeaderDistance", 3}, {"lblGridHeaderPing", 4}};
        for (const auto& [name, column] : titles) {
            SCOPED_TRACE(name);
            const QRect title = Geometry(name);
            ASSERT_FALSE(title.isNull());
            EXPECT_TRUE(Visible(name));
            EXPECT_EQ(title.left(), columns[column][0].get<int>()) << columns.dump();
            EXPECT_EQ(title.width(), columns[column][1].get<int>()) << columns.dump();
        }
    }

    // The search button, closed, shows whole at the window's right edge and is drawn; opened, so is the
    // clear button.
    const QRect window = Geometry("fmMain");
    const QRect search = Geometry("btnSearch");
    EXPECT_EQ(search.size(), QSize(24, 24));
    EXPECT_TRUE(QRect(QPoint(), window.size()).contains(search)) << search.x() << "," << search.y();
    EXPECT_TRUE(Drawn(Window(), search));
    const QRect bar = Geometry("lNavBar");
    const QRgb barColour = Window().pixel(bar.left() + 2, bar.top() + 2);
    Probe->Act("click", "btnSearch");
    ASSERT_TRUE(WaitFor([&] { return Geometry("pnlNavSearch").x() == 0; }));
    // Open, the panel hides the pressed button beneath it: the bar's fill above and below the field.
    {
        SCOPED_TRACE("open search panel");
        const QRect pressed = Geometry("btnTopServersAll");
        const QRect field = Geometry("edtSearchServers");
        ASSERT_TRUE(Pressed("btnTopServersAll"));
        ASSERT_GT(field.top(), pressed.top());
        ASSERT_LT(field.bottom(), pressed.bottom());
        const QImage image = Window();
        int shown = 0;
        for (int x = std::max(pressed.left(), field.left()); x <= std::min(pressed.right(), field.right());
             ++x)
            for (int y = pressed.top(); y <= pressed.bottom(); ++y)
                shown += (y < field.top() || y > field.bottom()) && image.pixel(x, y) != barColour;
        EXPECT_EQ(shown, 0) << std::hex << barColour;
    }
    EXPECT_TRUE(Drawn(Window(), Geometry("btnSearch")));
    const QRect clear = Geometry("btnSearchClear");
    EXPECT_TRUE(QRect(QPoint(), window.size()).contains(clear)) << clear.x() << "," << clear.y();
    EXPECT_TRUE(Drawn(Window(), clear));

    // Escape closes the panel fully, also when the window grows while it slides: it rests with only the
    // search button showing at the bar's new right end.
    Probe->Act("type", "edtSearchServers", {{"text", "uk"}});
    Probe->Act("key", "edtSearchServers", {{"key", "Escape"}});
    const QString windowId = QString::number(Probe->Find("fmMain").value("windowId", 0LL));
    Session.Run("xdotool", {"windowsize", windowId, QString::number(window.width() + 100),
                            QString::number(window.height())});
    ASSERT_TRUE(WaitFor([&] { return Geometry("lNavSearch").width() == window.width() + 100; }));
    EXPECT_TRUE(WaitFor([&] {
        const QRect layer = Geometry("lNavSearch");
        return Geometry("btnSearch").right() == layer.right();
    })) << Geometry("btnSearch").right() << " " << Geometry("lNavSearch").right();

    // There the buttons wrap and the last of the first row reaches into the search button's column: at rest
    // the panel's fill hides nothing of it above the search button.
    {
        SCOPED_TRACE("collapsed search panel");
        Probe->Act("click", "btnTopServersP2P");
        ASSERT_TRUE(WaitFor([&] { return Pressed("btnTopServersP2P") && !Visible("pnlTopHover"); }));
        const QRect pressed = Geometry("btnTopServersP2P");
        const QRect search = Geometry("btnSearch");
        ASSERT_LT(search.left(), pressed.right() - 4);
        ASSERT_LT(pressed.top() + 4, search.top());
        const QImage image = Window();
        const QRgb fill = image.pixel(pressed.left() + 8, pressed.center().y());
        int hidden = 0;
        for (int x = search.left(); x <= pressed.right() - 4; ++x)
            for (int y = pressed.top() + 4; y < std::min(search.top(), pressed.bottom() - 4); ++y)
                hidden += image.pixel(x, y) != fill;
        EXPECT_EQ(hidden, 0) << std::hex << fill;
    }
    Exit();
}

} // namespace
