// The user's main job end to end: the real manager and tray in a private desktop session as a throw-away
// user, the real service activated on the private system bus, real OpenVPN against the lab's server. Only
// the desktop hosts and the provider's web endpoints are stand-ins. Each step of the journey leaves a
// screenshot under test-artifacts/<suite>.<test>/, and pictures of what the tray shows there: its icon
// with its hint, its menu, and the balloons of the step.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "DesktopEntryReader.h"
#include "HostReaders.h"
#include "JourneySession.h"
#include "ProbeClient.h"
#include "Quelmar.IPC.Core.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

const QString Frankfurt = TJourneySession::Frankfurt;
const QString Amsterdam = TJourneySession::Amsterdam;
const QString NewYork = TJourneySession::NewYork;
const QString ArtworkFolder = QStringLiteral(QUELMAR_SOURCE_DIR "/tray/images");
const QString Program = QStringLiteral(QUELMAR_BINARY_DIR "/bin/Quelmar");
// A start under load may take this long before the window has settled (the sanitised programs, the
// service's activation).
constexpr int StartMs = 120000;
// A connection against the lab, from the click to connected, with room for a loaded machine.
constexpr int ConnectMs = 120000;

// What dbus-monitor prints about one bus: the method calls to the service, or the launcher's signals.
class TBusMonitor {
public:
    TBusMonitor(TDesktopSession& desktop, const QString& address, const QString& rule)
        : FProcess({"dbus-monitor", "--address", address, "--monitor", rule}, desktop.Environment(),
                   desktop.Folder() + QStringLiteral("/dbus-monitor.log")) {}
    // Everything printed so far.
    const QString& Text() {
        for (QString line = FProcess.ReadLine(50); !line.isNull(); line = FProcess.ReadLine(50))
            FText += line + QLatin1Char('\n');
        return FText;
    }
    // The members of the method calls printed from the offset on.
    QStringList Members(qsizetype from = 0) {
        QStringList members;
        static const QRegularExpression call(QStringLiteral("^method call .*member=(\\w+)"),
                                             QRegularExpression::MultilineOption);
        for (const auto& m : call.globalMatch(Text().mid(from)))
            members << m.captured(1);
        return members;
    }

private:
    TSessionProcess FProcess;
    QString FText;
};

struct TBalloon {
    QString Body;
    bool Warning;
};

// ---- The tray's side of a step, drawn from what the stand-in hosts hold --------------------------------

constexpr int PictureMargin = 12;

// A picture of rows of text under an optional image, on the light grey of a notification area.
QImage TextPicture(const QImage& image, const QStringList& rows, const QString& empty) {
    const QFont font(QStringLiteral("DejaVu Sans"), 11);
    const QFontMetrics metrics(font);
    const QStringList shown = rows.isEmpty() ? QStringList(empty) : rows;
    int width = image.width();
    for (const QString& row : shown)
        width = std::max(width, metrics.horizontalAdvance(row));
    const int imageHeight = image.isNull() ? 0 : image.height() + PictureMargin;
    QImage picture(width + 2 * PictureMargin,
                   imageHeight + static_cast<int>(shown.size()) * metrics.lineSpacing() + 2 * PictureMargin,
                   QImage::Format_RGB32);
    picture.fill(QColor(0xee, 0xee, 0xee));
    QPainter painter(&picture);
    painter.setFont(font);
    painter.setPen(Qt::black);
    if (!image.isNull()) painter.drawImage(PictureMargin, PictureMargin, image);
    int y = PictureMargin + imageHeight + metrics.ascent();
    for (const QString& row : shown) {
        painter.drawText(PictureMargin, y, row);
        y += metrics.lineSpacing();
    }
    return picture;
}

// The menu's entries as the host lists them: labels, separators as a rule, disabled ones in brackets.
void MenuRows(const json& node, QStringList& rows) {
    for (const json& child : node.value("children", json::array())) {
        const json properties = child.value("properties", json::object());
        if (!properties.value("visible", true)) continue;
        if (properties.value("type", "") == "separator") {
            rows << QStringLiteral("\u2500\u2500\u2500\u2500\u2500\u2500");
            continue;
        }
        QString label = QString::fromStdString(properties.value("label", "")).remove(u'_');
        if (!properties.value("enabled", true)) label = QLatin1Char('(') + label + QLatin1Char(')');
        rows << label;
        MenuRows(child, rows);
    }
}

// One set-up for the program, made before any thread starts (the harness enters the lab's namespace).
std::unique_ptr<TJourneySession> GJourney;
QString GProblem;
QString GFailure;

class TJourneyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;
        try {
            GJourney = std::make_unique<TJourneySession>();
        } catch (const ELabUnavailable& e) {
            GProblem = e.Message();
        } catch (const Exception& e) {
            GFailure = e.Message();
        }
    }
    void TearDown() override { GJourney.reset(); }
};
[[maybe_unused]] ::testing::Environment* const JourneyEnvironment =
    ::testing::AddGlobalTestEnvironment(new TJourneyEnvironment);

class JourneyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lab, the service and another user";
        if (!GProblem.isEmpty()) GTEST_SKIP() << GProblem.toStdString();
        ASSERT_TRUE(GJourney) << GFailure.toStdString();
        Artifacts = QStringLiteral(QUELMAR_BINARY_DIR "/test-artifacts/%1.%2")
                        .arg(::testing::UnitTest::GetInstance()->current_test_suite()->name(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir(Artifacts).removeRecursively();
        Journey().WriteProfiles();
    }
    void TearDown() override {
        if (!GJourney) return;
        if (HasFailure()) {
            std::fprintf(stderr, "service log:\n%s\nmanager:\n%s\ntray:\n%s\n",
                         qPrintable(Journey().Service().LogText()), qPrintable(Desktop->ErrorLog("Quelmar")),
                         qPrintable(Desktop->ErrorLog("QuelmarTray")));
            // The programs' own log files tell what they did with each record.
            const QDir logs(Desktop->Folder() + QStringLiteral("/state/Quelmar/Logs"));
            for (const QString& file : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
                std::fprintf(stderr, "%s:\n%s\n", qPrintable(file),
                             ReadFile(logs.filePath(file)).constData());
        }
        Lab().SetAuthDelay(std::chrono::milliseconds(0));
        Probe.reset();
        FSessionBus.reset();
        Desktop.reset();
        EXPECT_TRUE(Journey().Service().StopService());
        for (const pid_t pid : Journey().Running(QStringLiteral("QuelmarTray")))
            ::kill(pid, SIGKILL);
    }

    static TJourneySession& Journey() { return *GJourney; }
    static TLab& Lab() { return GJourney->Lab(); }

    void NewDesktop() {
        Desktop = GJourney->NewDesktop();
        FBalloonsDrawn = 0;
        ASSERT_TRUE(Desktop->IsRunning());
    }

    // Starts the manager and waits until its start has ended: shown, its page chosen, the overlay gone, and
    // the tray too connected to the service's pipe (a record sent before would reach only the manager).
    TSessionProcess& StartManager(const QStringList& args = {}) {
        const auto pipeClients = [&] {
            return Journey().Service().LogText().count(QStringLiteral("] Client connected"));
        };
        const QString logBefore = Journey().Service().LogFile();
        const qsizetype clientsBefore = pipeClients();
        TSessionProcess& manager = Desktop->Start(QStringLiteral("Quelmar"), args, true);
        Probe = std::make_unique<TProbeClient>(*Desktop, manager, "manager");
        EXPECT_TRUE(
            WaitFor([&] { return Visible("fmMain") && !Visible("pnlTopHover") && State() != ""; }, StartMs))
            << Desktop->ErrorLog("Quelmar").toStdString();
        EXPECT_TRUE(WaitFor(
            [&] {
                const qsizetype before = Journey().Service().LogFile() == logBefore ? clientsBefore : 0;
                return pipeClients() - before >= 2;
            },
            StartMs))
            << Journey().Service().LogText().toStdString();
        return manager;
    }

    // The screen as the user sees it, kept under the test's artifacts, with the tray's side: the manager's
    // window is all the screen shows, the tray lives in the stand-in notification area.
    void Shot(const QString& step) {
        QDir().mkpath(Artifacts);
        const QString prefix = Artifacts + QStringLiteral("/step-") + step;
        WriteFile(prefix + QStringLiteral(".png"), Probe->Png());
        ShotTray(prefix);
    }
    // The tray's icon with its hint, its menu as the host reads it over D-Bus, and each balloon that the
    // notification stand-in received since the last step.
    void ShotTray(const QString& prefix) {
        const QStringList items = Desktop->HostControl("Items").toStringList();
        const QString item = items.isEmpty() ? QString() : items.first();
        QImage icon;
        QStringList hint;
        QStringList menu;
        if (!item.isEmpty()) {
            const QImage largest = LargestPicture(
                ReadPixmaps(ItemProperty(SessionBus(), item, "IconPixmap").value<QDBusArgument>()));
            if (!largest.isNull())
                icon = largest.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            const TToolTip tip = ReadToolTip(SessionBus(), item);
            for (const QString& text : {tip.Title, tip.Text})
                if (!text.isEmpty()) hint << text;
            MenuRows(json::parse(Desktop->HostControl("MenuLayout", {item}).toString().toStdString(), nullptr,
                                 false),
                     menu);
        }
        const QString none = item.isEmpty() ? QStringLiteral("(no tray icon)") : QStringLiteral("(no hint)");
        EXPECT_TRUE(TextPicture(icon, hint, none).save(prefix + QStringLiteral("-tray.png")));
        EXPECT_TRUE(TextPicture({}, menu, QStringLiteral("(no tray menu)"))
                        .save(prefix + QStringLiteral("-tray-menu.png")));
        const json notes = CallsOf(*Desktop, "Notify");
        QStringList balloons;
        for (size_t i = FBalloonsDrawn; i < notes.size(); ++i) {
            const json& args = notes[i]["args"];
            if (!balloons.isEmpty()) balloons << QString();
            balloons << QString::fromStdString(args[3].get<std::string>())
                     << QString::fromStdString(args[4].get<std::string>()).split(u'\n');
        }
        if (!balloons.isEmpty()) {
            EXPECT_TRUE(TextPicture({}, balloons, QString()).save(prefix + QStringLiteral("-balloons.png")));
        }
        FBalloonsDrawn = notes.size();
    }

    bool Visible(const QString& name) { return Probe->Find(name).value("visible", false); }
    QString Text(const QString& name) { return Probe->Text(name); }
    QString Style(const QString& name) { return Probe->Style(name); }
    std::string Store(const char* key) {
        return Probe->Request({{"action", "store"}, {"key", key}}).value("value", "");
    }
    std::string State() { return Store("ConnectionState"); }
    QString Focus() { return QString::fromStdString(Probe->Act("focus", "fmMain").value("focus", "")); }
    void Type(const QString& edit, const QString& text) {
        Probe->Act("type", edit, {{"text", text.toStdString()}});
    }
    json Rows() { return Probe->Act("cells", "grdServers").value("rows", json::array()); }
    QStringList Names() {
        QStringList names;
        for (const json& row : Rows())
            names << QString::fromStdString(row[1].get<std::string>());
        return names;
    }
    bool Shows(const QStringList& names) {
        return WaitFor([&] { return Names() == names; });
    }
    // While the window is busy its overlay takes the mouse, and a click does nothing (a user sees the busy
    // cursor and waits): the user's clicks wait until it is gone.
    void WaitUntilIdle(const QString& target) {
        if (!Visible("pnlTopHover")) return;
        std::fprintf(stderr, "the window is busy: the click on %s waits\n", qPrintable(target));
        EXPECT_TRUE(WaitFor([&] { return !Visible("pnlTopHover"); }, StartMs));
    }
    void Click(const QString& name) {
        WaitUntilIdle(name);
        Probe->Act("click", name);
    }
    void DoubleClick(const QString& server) {
        WaitUntilIdle(server);
        const qsizetype row = Names().indexOf(server);
        ASSERT_GE(row, 0) << Names().join(u',').toStdString();
        Probe->Act("doubleClick", "grdServers", {{"row", row}, {"column", 1}});
    }
    json Modal() { return Probe->Request({{"action", "modal"}}); }

    // The tray's status-notifier item, once it has one.
    QString Item() {
        if (FItem.isEmpty())
            WaitFor([&] {
                const QStringList items = Desktop->HostControl("Items").toStringList();
                if (!items.isEmpty()) FItem = items.first();
                return !FItem.isEmpty();
            });
        return FItem;
    }
    // One connection to the session bus for the test's reads: the bus limits a user's connections.
    QDBusConnection& SessionBus() {
        if (!FSessionBus) FSessionBus = Desktop->SessionBus().Connect();
        return *FSessionBus;
    }
    QString Hint() {
        const TToolTip tip = ReadToolTip(SessionBus(), Item());
        return tip.Title.isEmpty() ? tip.Text : tip.Title;
    }
    int TrayImage() {
        return ClosestTrayArtwork(
            ReadPixmaps(ItemProperty(SessionBus(), Item(), "IconPixmap").value<QDBusArgument>()),
            ArtworkFolder);
    }
    std::vector<TBalloon> Balloons() {
        std::vector<TBalloon> seen;
        for (const json& call : CallsOf(*Desktop, "Notify"))
            seen.push_back({QString::fromStdString(call["args"][4].get<std::string>()),
                            call["args"][2] == "dialog-warning"});
        return seen;
    }
    bool BalloonShown(const QString& body, size_t from = 0) {
        return WaitFor([&] {
            const auto all = Balloons();
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].Body == body) return true;
            return false;
        });
    }
    void ClickTrayMenu(const std::string& label) {
        const json layout = json::parse(Desktop->HostControl("MenuLayout", {Item()}).toString().toStdString(),
                                        nullptr, false);
        const int id = MenuId(layout, label);
        ASSERT_GE(id, 0) << layout.dump();
        ASSERT_TRUE(Desktop->HostControl("ClickMenuItem", {Item(), id}).toBool());
    }
    void ClickTrayIcon() {
        const QDBusMessage reply =
            SessionBus().call(QDBusMessage::createMethodCall(Item().section('/', 0, 0), "/StatusNotifierItem",
                                                             "org.kde.StatusNotifierItem", "Activate")
                                  << 10 << 10,
                              QDBus::Block, Guard);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    }

    // The icon the manager's window gives the desktop (_NET_WM_ICON), as a digest; empty when none.
    QByteArray WindowIcon(pid_t manager) {
        const QString window =
            Desktop->Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(manager)})
                .section(u'\n', 0, 0);
        if (window.isEmpty()) return {};
        const QString icon = Desktop->Run("xprop", {"-id", window, "_NET_WM_ICON"});
        if (!icon.contains(u'=')) return {};
        return QCryptographicHash::hash(icon.toUtf8(), QCryptographicHash::Sha1).toHex();
    }

    bool Reaches() { return Lab().CanReach(Lab().TunnelServerAddress(TLabPath::Udp), TLabProtocol::Icmp); }
    bool OpenVPNGone() {
        return WaitFor([&] { return Journey().Running(QStringLiteral("openvpn")).isEmpty(); }, ConnectMs);
    }
    // Connects to the server from the list and waits for the manager to show it connected.
    void ConnectFromList(const QString& server) {
        ASSERT_TRUE(WaitFor([&] { return Visible("grdServers") && Names().contains(server); }));
        ASSERT_NO_FATAL_FAILURE(DoubleClick(server));
        ASSERT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Connected"; }, ConnectMs))
            << Text("lblConnectionVPNValue").toStdString();
    }

    QString Artifacts;
    std::unique_ptr<TDesktopSession> Desktop;
    std::unique_ptr<TProbeClient> Probe;
    QString FItem;
    std::optional<QDBusConnection> FSessionBus;
    // Notifications already drawn for an earlier step.
    size_t FBalloonsDrawn = 0;
};

TEST_F(JourneyTest, TheUsersMainJobFromSignInToTheNextStart) {
    Journey().WriteSettings(false);
    ASSERT_NO_FATAL_FAILURE(NewDesktop());
    ASSERT_EQ(Journey().Service().ServicePid(), 0);
    TBusMonitor calls(*Desktop, Journey().Service().BusAddress(),
                      QStringLiteral("type='method_call',destination='com.tamsbury.QuelmarSvc'"));
    TBusMonitor launcher(*Desktop, Desktop->SessionBus().Address(),
                         QStringLiteral("type='signal',interface='com.canonical.Unity.LauncherEntry'"));

    // 1. The first start: the service is activated by the manager's first call, the sign-in page shows.
    {
        SCOPED_TRACE("1 sign-in");
        TSessionProcess& manager = StartManager();
        ASSERT_TRUE(Visible("fLogin"));
        EXPECT_GT(Journey().Service().ServicePid(), 0);
        ASSERT_FALSE(calls.Members().isEmpty());
        EXPECT_EQ(calls.Members().first(), "CheckAlive");
        EXPECT_TRUE(WaitFor([&] { return Focus() == "edtCredUsername"; })) << Focus().toStdString();
        ASSERT_FALSE(Item().isEmpty()) << Desktop->ErrorLog("QuelmarTray").toStdString();
        EXPECT_TRUE(WaitFor([&] { return Hint() == "Quelmar (not connected)"; })) << Hint().toStdString();
        Shot("1-sign-in");
        Q_UNUSED(manager);
    }
    const pid_t managerPid = Journey().Running(QStringLiteral("Quelmar")).value(0);
    const QByteArray plainIcon = WindowIcon(managerPid);

    // 2. Signed in with the credentials saved: the list of the three servers, with flags and distances.
    {
        SCOPED_TRACE("2 servers list");
        Type("fLogin/edtCredUsername", Lab().User());
        Type("fLogin/edtCredPassword", Lab().Password());
        Click("fLogin/chkCredSave");
        Click("fLogin/btnServerList");
        ASSERT_TRUE(WaitFor([&] { return Visible("grdServers") && Names().size() == 3; }))
            << Names().join(u',').toStdString();
        QStringList sorted = Names();
        sorted.sort();
        EXPECT_EQ(sorted, QStringList({Frankfurt, Amsterdam, NewYork}));
        // A flag for each (248 is the unknown one), and a distance once the public address placed the client.
        EXPECT_TRUE(WaitFor([&] {
            for (const json& row : Rows())
                if (row[0] == "-1" || row[0] == "248" ||
                    !QString::fromStdString(row[3].get<std::string>()).endsWith(" km."))
                    return false;
            return true;
        })) << Rows().dump();
        // Nothing chosen before and nothing connected: the nearest server is selected.
        EXPECT_EQ(Probe->SelectedCell("grdServers", 1), Amsterdam) << Rows().dump();
        EXPECT_EQ(Text("btnConnect"), Amsterdam);
        EXPECT_TRUE(WaitFor([&] {
            TRegistryEx r;
            r.SetRootKey(HKEY_LOCAL_MACHINE);
            return r.OpenKey("Software\\Quelmar", false) && r.ValueExists("Credentials") &&
                   r.ReadBool("SaveCredentials");
        }));
        // The password is sealed wherever it is kept.
        const QByteArray password = Lab().Password().toUtf8();
        for (const QString& top : {Journey().Service().Root(), Desktop->Folder()}) {
            QDirIterator files(top, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = files.next();
                if (file.endsWith(".log") && file.startsWith(Desktop->Folder() + "/dbus-monitor")) continue;
                EXPECT_FALSE(ReadFile(file).contains(password)) << file.toStdString();
            }
        }
        Shot("2-servers-list");
    }

    // 3. The search box filters, Escape clears it, the distance order puts the nearest first.
    {
        SCOPED_TRACE("3 search and order");
        Click("btnSearch");
        // The search matches anywhere in the name: "Ne" finds New York too, "Neth" only Amsterdam.
        Type("edtSearchServers", "Ne");
        EXPECT_TRUE(WaitFor([&] {
            QStringList names = Names();
            names.sort();
            return names == QStringList({Amsterdam, NewYork});
        })) << Names().join(u',').toStdString();
        Type("edtSearchServers", "th");
        EXPECT_TRUE(Shows({Amsterdam})) << Names().join(u',').toStdString();
        Shot("3-search");
        Probe->Act("key", "edtSearchServers", {{"key", "Escape"}});
        EXPECT_TRUE(WaitFor([&] { return Names().size() == 3; }));
        // The search box slides shut: only its button is left at the bar's right end.
        EXPECT_TRUE(WaitFor([&] {
            const json button = Probe->Find("btnSearch")["geometry"];
            const json bar = Probe->Find("lNavSearch")["geometry"];
            return button.size() == 4 && bar.size() == 4 &&
                   button[0].get<int>() + button[2].get<int>() == bar[0].get<int>() + bar[2].get<int>();
        }));
        Click("lblConnectionSortByDistance");
        // From Paris: Amsterdam, Frankfurt, New York.
        EXPECT_TRUE(Shows({Amsterdam, Frankfurt, NewYork})) << Names().join(u',').toStdString();
        Shot("3-by-distance");
    }

    // 4. A double-click connects through the real service and OpenVPN.
    const size_t balloonsBefore = Balloons().size();
    {
        SCOPED_TRACE("4 connect");
        const qsizetype launcherBefore = launcher.Text().size();
        // The lab would connect within a few hundred milliseconds: its check of the credentials holds the
        // connection in its connecting state long enough to be read.
        Lab().SetAuthDelay(std::chrono::seconds(3));
        ASSERT_NO_FATAL_FAILURE(DoubleClick(Frankfurt));
        EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "connectingbuttonstyle"; }, 5000))
            << Style("btnConnect").toStdString();
        Shot("4-connecting");
        EXPECT_TRUE(WaitFor([&] { return Hint() == "Quelmar (connecting)"; }, 5000)) << Hint().toStdString();
        EXPECT_TRUE(
            WaitFor([&] { return launcher.Text().mid(launcherBefore).contains("\"progress\""); }, 5000))
            << launcher.Text().toStdString();
        EXPECT_TRUE(BalloonShown("Connecting " + Frankfurt, balloonsBefore));

        const bool connected =
            WaitFor([&] { return Style("btnConnect") == "disconnectbuttonstyle"; }, ConnectMs);
        Lab().SetAuthDelay(std::chrono::milliseconds(0));
        ASSERT_TRUE(connected) << Style("btnConnect").toStdString()
                               << Journey().Service().LogText().toStdString();
        EXPECT_EQ(Text("btnConnect"), Frankfurt);
        EXPECT_EQ(Text("lblConnectionVPNTitle"), "VPN status:");
        EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Connected"; }));
        EXPECT_EQ(Text("lblConnectionIPTitle"), "My IP address:");
        EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionIPValue") == TJourneySession::PublicAddress; }))
            << Text("lblConnectionIPValue").toStdString();
        EXPECT_TRUE(WaitFor([&] { return TrayImage() == 1; })) << TrayImage();
        EXPECT_TRUE(WaitFor([&] { return Hint() == "Quelmar (connected to " + Frankfurt + ")"; }))
            << Hint().toStdString();
        EXPECT_TRUE(BalloonShown("Connected to " + Frankfurt, balloonsBefore));
        EXPECT_TRUE(WaitFor([&] {
            const QByteArray icon = WindowIcon(managerPid);
            return !icon.isEmpty() && icon != plainIcon;
        })) << "the window icon carries no flag";
        // The connection log holds the service's lines.
        EXPECT_TRUE(WaitFor([&] { return Text("mmoLog").contains("Initialization Sequence Completed"); }))
            << Text("mmoLog").toStdString();
        EXPECT_TRUE(Reaches());
        Shot("4-connected");

        Click("btnTopServersFavorites");
        EXPECT_TRUE(Shows({Frankfurt}))
            << Names().join(u',').toStdString() << "; the favourites button: "
            << Probe->Act("find", "btnTopServersFavorites", {{"properties", {"checked"}}}).dump();
        Shot("4-favourites");
        Click("btnTopServersAll");
        EXPECT_TRUE(WaitFor([&] { return Names().size() == 3; }));
    }

    // 5. Hidden and brought back from the tray: still connected, and the service only asked if alive.
    {
        SCOPED_TRACE("5 hide and show");
        Click("btnHide");
        ASSERT_TRUE(WaitFor([&] { return !Visible("fmMain"); }));
        const qsizetype mark = calls.Text().size();
        ASSERT_NO_FATAL_FAILURE(ClickTrayIcon());
        ASSERT_TRUE(WaitFor([&] { return Visible("fmMain"); }));
        EXPECT_EQ(Text("lblConnectionVPNValue"), "Connected");
        EXPECT_EQ(Style("btnConnect"), "disconnectbuttonstyle");
        // Whatever the show asks has been asked once the window answers again.
        EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));
        for (const QString& member : calls.Members(mark))
            EXPECT_EQ(member, "CheckAlive");
        Shot("5-shown-again");
    }

    // 6. The connect button disconnects; the sound plays; no OpenVPN is left.
    {
        SCOPED_TRACE("6 disconnect");
        const qsizetype sounds = Desktop->SoundFiles().size();
        const size_t from = Balloons().size();
        Click("btnConnect");
        EXPECT_TRUE(WaitFor([&] { return Style("btnConnect") == "disconnectingbuttonstyle"; }, 5000))
            << Style("btnConnect").toStdString();
        Shot("6-disconnecting");
        EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Not Connected"; }, ConnectMs));
        EXPECT_TRUE(BalloonShown("Disconnected from " + Frankfurt, from));
        EXPECT_TRUE(WaitFor([&] { return Desktop->SoundFiles().size() > sounds; }));
        EXPECT_TRUE(OpenVPNGone());
        EXPECT_TRUE(WaitFor([&] { return WindowIcon(managerPid) == plainIcon; }));
        Shot("6-not-connected");
    }

    // 7. A wrong password: the service's reason in the error box, warnings in the tray, not connected.
    {
        SCOPED_TRACE("7 wrong password");
        Click("lBottomContextBtn/btnSettings");
        ASSERT_TRUE(WaitFor([&] {
            return Visible("fSettings") && Probe->Find("fSettings/edtCredPassword").value("enabled", false);
        }));
        Probe->Act("key", "fSettings/edtCredPassword", {{"key", "Ctrl+A"}});
        Type("fSettings/edtCredPassword", "not-the-password");
        Shot("7-settings");
        Click("lBottomContextBtn/btnServerList");
        ASSERT_TRUE(WaitFor([&] { return Visible("grdServers"); }));
        const size_t from = Balloons().size();
        ASSERT_NO_FATAL_FAILURE(DoubleClick(Frankfurt));
        const QString reason = "Authentication error, please check Username and Password.";
        EXPECT_TRUE(WaitFor(
            [&] {
                const json modal = Modal();
                return modal.value("modal", json()) == "dlgServiceError" &&
                       modal["texts"].dump().find(reason.toStdString()) != std::string::npos;
            },
            ConnectMs))
            << Modal().dump();
        // The tray's warning comes with the box: the step's pictures show both.
        EXPECT_TRUE(BalloonShown("Connection Error", from));
        Shot("7-authentication-error");
        Probe->Act("click", "btnOk");
        EXPECT_TRUE(WaitFor([&] { return State() == "11"; }, ConnectMs)) << State();
        EXPECT_TRUE(WaitFor([&] { return Modal()["modal"].is_null(); }));
        const auto balloons = Balloons();
        bool sawError = false;
        for (size_t i = from; i < balloons.size(); ++i) {
            sawError = sawError || balloons[i].Body == "Connection Error";
            if (sawError) {
                EXPECT_TRUE(balloons[i].Warning) << balloons[i].Body.toStdString();
            }
        }
        EXPECT_TRUE(sawError);
        EXPECT_TRUE(OpenVPNGone());
    }

    // 8. Exit from the tray: the manager saves and ends, the tray ends after it.
    {
        SCOPED_TRACE("8 exit");
        Shot("8-before-exit");
        ASSERT_NO_FATAL_FAILURE(ClickTrayMenu("Exit..."));
        EXPECT_TRUE(WaitFor([&] { return Journey().Running(QStringLiteral("Quelmar")).isEmpty(); }, StartMs));
        EXPECT_TRUE(
            WaitFor([&] { return Journey().Running(QStringLiteral("QuelmarTray")).isEmpty(); }, StartMs));
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", false));
        EXPECT_EQ(reg.ReadString("LastConnectedServer"), Frankfurt);
        EXPECT_TRUE(reg.ReadString("FavoriteServers").contains(Frankfurt));
        EXPECT_TRUE(reg.ValueExists("Coord.fmMain"));
    }

    // 9. The next start goes straight to the list, the last server chosen.
    {
        SCOPED_TRACE("9 next start");
        Probe.reset();
        FItem.clear();
        StartManager();
        EXPECT_FALSE(Visible("fLogin"));
        EXPECT_TRUE(WaitFor([&] { return Visible("grdServers"); }));
        EXPECT_TRUE(WaitFor([&] { return Text("btnConnect") == Frankfurt; }))
            << Text("btnConnect").toStdString();
        Shot("9-next-start");
    }
}

// ---- What the user may meet on the way -----------------------------------------------------------------

class JourneyFailureTest : public JourneyTest {
protected:
    void SetUp() override {
        JourneyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Journey().WriteSettings(true);
        ASSERT_NO_FATAL_FAILURE(NewDesktop());
    }
    // The manager's pid, by its file name under the session's root.
    pid_t ManagerPid() { return Journey().Running(QStringLiteral("Quelmar")).value(0); }
};

TEST_F(JourneyFailureTest, TheServiceKilledWhileConnectedIsStartedAgainByTheNextConnect) {
    StartManager();
    ASSERT_NO_FATAL_FAILURE(ConnectFromList(Frankfurt));
    ASSERT_TRUE(WaitFor([&] { return Hint() == "Quelmar (connected to " + Frankfurt + ")"; }));
    const pid_t service = Journey().Service().ServicePid();
    ASSERT_GT(service, 0);
    ::kill(service, SIGKILL);

    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Not Connected"; }, ConnectMs));
    EXPECT_TRUE(Modal()["modal"].is_null()) << Modal().dump();
    EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));
    // The tray keeps what it showed until a state message comes.
    EXPECT_EQ(Hint(), "Quelmar (connected to " + Frankfurt + ")");
    Shot("service-killed");

    // The next connect starts the service again, which leaves one OpenVPN: the killed service's own outlived
    // it.
    ASSERT_NO_FATAL_FAILURE(ConnectFromList(Frankfurt));
    EXPECT_EQ(Journey().Running(QStringLiteral("openvpn")).size(), 1);
    EXPECT_GT(Journey().Service().ServicePid(), 0);
    EXPECT_NE(Journey().Service().ServicePid(), service);
    EXPECT_TRUE(Reaches());
    Shot("connected-again");
    Click("btnConnect");
    EXPECT_TRUE(WaitFor([&] { return Hint() == "Quelmar (not connected)"; }, ConnectMs))
        << Hint().toStdString();
    EXPECT_TRUE(OpenVPNGone());
}

TEST_F(JourneyFailureTest, ASecondStartWithConnectHandsTheServerToTheFirst) {
    StartManager();
    TBusMonitor calls(*Desktop, Journey().Service().BusAddress(),
                      QStringLiteral("type='method_call',destination='com.tamsbury.QuelmarSvc'"));
    TSessionProcess& second = Desktop->Start(QStringLiteral("Quelmar"), {"/Connect", Amsterdam});
    const std::optional<int> status = second.Wait(StartMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Connected"; }, ConnectMs));
    EXPECT_EQ(Text("btnConnect"), Amsterdam);
    EXPECT_EQ(calls.Members().count("Connect"), 1) << calls.Members().join(u',').toStdString();
    Shot("connected-by-hand-over");

    Click("btnHide");
    ASSERT_TRUE(WaitFor([&] { return !Visible("fmMain"); }));
    ASSERT_NO_FATAL_FAILURE(ClickTrayIcon());
    ASSERT_TRUE(WaitFor([&] { return Visible("fmMain"); }));
    EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));
    EXPECT_EQ(calls.Members().count("Connect"), 1) << calls.Members().join(u',').toStdString();
    EXPECT_EQ(Text("lblConnectionVPNValue"), "Connected");
}

TEST_F(JourneyFailureTest, TheInstalledDisconnectActionEndsTheConnection) {
    StartManager();
    ASSERT_NO_FATAL_FAILURE(ConnectFromList(Frankfurt));
    const QString entry = QStringLiteral(QUELMAR_BINARY_DIR "/share/applications/Tamsbury.Quelmar.desktop");
    const QStringList argv =
        ExecArguments(EntryValue(ReadDesktopEntry(entry), "Desktop Action disconnect", "Exec"));
    ASSERT_EQ(argv, QStringList({Program, "/Disconnect"})) << ReadFile(entry).toStdString();
    TSessionProcess& action = Desktop->Start(argv[0], argv.mid(1));
    EXPECT_TRUE(action.Wait(StartMs).has_value());
    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Not Connected"; }, ConnectMs));
    EXPECT_TRUE(OpenVPNGone());
    EXPECT_FALSE(Reaches());
    Shot("disconnected-by-the-action");
}

TEST_F(JourneyFailureTest, ACtrlCloseWhileConnectedLeavesTheTunnelToTheService) {
    StartManager();
    ASSERT_NO_FATAL_FAILURE(ConnectFromList(Frankfurt));
    ASSERT_FALSE(Item().isEmpty());
    Desktop->Run("xdotool", {"keydown", "ctrl"});
    Probe->Act("close", "fmMain");
    EXPECT_TRUE(WaitFor([&] { return Journey().Running(QStringLiteral("Quelmar")).isEmpty(); }, StartMs));
    Desktop->Run("xdotool", {"keyup", "ctrl"});
    EXPECT_TRUE(WaitFor([&] { return Journey().Running(QStringLiteral("QuelmarTray")).isEmpty(); }, StartMs));
    EXPECT_TRUE(Reaches());
    EXPECT_FALSE(Journey().Running(QStringLiteral("openvpn")).isEmpty());

    Probe.reset();
    FItem.clear();
    StartManager();
    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Connected"; }));
    EXPECT_EQ(Text("btnConnect"), Frankfurt);
    // The new tray was not on the pipe when the connection came up: it shows what the service reports.
    EXPECT_TRUE(WaitFor([&] { return Hint() == "Quelmar (connected to " + Frankfurt + ")"; }))
        << Hint().toStdString();
    Shot("connected-after-restart");
    Click("btnConnect");
    EXPECT_TRUE(WaitFor([&] { return Text("lblConnectionVPNValue") == "Not Connected"; }, ConnectMs));
    EXPECT_TRUE(OpenVPNGone());
}

// A server name with markup stays text wherever the user reads it.
TEST_F(JourneyFailureTest, AServerNameWithMarkupStaysText) {
    const QString odd = QStringLiteral("<b>Lab-1");
    Journey().WriteProfiles({{odd, QString(TLab::ServerAddress)}});
    // The notification server reads markup: the balloon's body comes escaped.
    Desktop->HostControl("SetBodyMarkup", {true});
    StartManager();
    ASSERT_NO_FATAL_FAILURE(ConnectFromList(odd));
    EXPECT_EQ(Text("btnConnect"), odd);
    EXPECT_TRUE(Names().contains(odd)) << Names().join(u',').toStdString();
    EXPECT_TRUE(WaitFor([&] { return Hint() == "Quelmar (connected to &lt;b&gt;Lab-1)"; }))
        << Hint().toStdString();
    EXPECT_TRUE(BalloonShown("Connected to &lt;b&gt;Lab-1"));
    const QString entry = Desktop->DataHome() + "/applications/Tamsbury.Quelmar.desktop";
    EXPECT_TRUE(WaitFor([&] {
        return EntryValue(ReadDesktopEntry(entry), "Desktop Action recent1", "Name") == odd;
    })) << ReadFile(entry).toStdString();
    ChildProcess validate(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(validate.ReadLine(Guard), QString()) << ReadFile(entry).toStdString();
    EXPECT_EQ(validate.Wait(), 0);
    Shot("markup-as-text");
    Click("btnConnect");
    EXPECT_TRUE(OpenVPNGone());
}

} // namespace
