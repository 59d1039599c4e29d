/*
 * Runs the tray program in a private desktop session against the fake service and checks what it
 * shows. TrayTest starts one tray at a time and records the Notify calls made from that point on.
 * Records broadcast on the service's pipe are checked through the item's icon and tooltip over the
 * session bus, through Notify calls, sound files and the probe's modal and store. Barrier is
 * called after each sequence so that every earlier record has been handled before anything is
 * checked. TrayProcessTest puts the tray beside fake_window copies named Quelmar to test the
 * single instance and opening and exiting the manager.
 */
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DesktopSession.h"
#include "FakeService.h"
#include "HostReaders.h"
#include "ProbeClient.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "Variant.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

// The image index expected when no record has changed the icon.
constexpr int AppIcon = TrayAppIcon;
// The artwork the tray shows, from the sources.
const QString ArtworkFolder = QStringLiteral(QUELMAR_SOURCE_DIR "/tray/images");
// The tray's wait for a manager that accepted the exit.
constexpr qint64 ExitWaitMs = 5000;

// The text form of true as Variant writes it, so Store results can be compared with it as strings.
const QString True = Variant(true).ToString();

// One broadcast: the record's code and its text.
struct TRecord {
    int Code;
    QString Text;
};

// What a balloon shows: its body, and whether its icon is dialog-warning. The printer lets gtest
// show both fields when vectors differ.
struct TBalloonSeen {
    std::string Body;
    bool Warning;
    friend bool operator==(const TBalloonSeen&, const TBalloonSeen&) = default;
    friend std::ostream& operator<<(std::ostream& os, const TBalloonSeen& b) {
        return os << "{" << b.Body << (b.Warning ? ", warning}" : "}");
    }
};

class TrayTest : public ::testing::Test {
protected:
    // TrayTest itself uses default options; TrayProcessTest passes options that carry its own
    // program folder.
    explicit TrayTest(const TDesktopSession::TOptions& options = {}) : Session(options) {}

    // The two sounds are added so that the session's sound sink has files for the tray's connected
    // and disconnected events.
    void SetUp() override {
        ASSERT_TRUE(Session.IsRunning());
        ASSERT_TRUE(Service.Start());
        Session.AddSound("Quelmar.Connected");
        Session.AddSound("Quelmar.Disconnected");
    }

    // Each table row sets this before StartTray, so every new tray starts with the row's sound
    // setting already stored.
    void SetSounds(bool on) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        reg.WriteBool("SoundNotifications", on);
    }

    // Starts the tray and waits for its item and, with the service's pipe open, until the service has taken
    // the tray's pipe in: records sent before are not the tray's.
    void StartTray(const QStringList& environment = {}, bool pipeOpen = true) {
        // The items present before this tray let the loop below pick out the new one. The Notify
        // count taken here becomes NotifyOffset, so Notifications ignores balloons of earlier
        // trays.
        const QStringList before = Session.HostControl("Items").toStringList();
        NotifyOffset = CallsOf(Session, "Notify").size();
        Tray = &Session.Start("QuelmarTray", {}, true, environment);
        Probe = std::make_unique<TProbeClient>(Session, *Tray, "tray");
        Item.clear();
        ASSERT_TRUE(WaitFor([&] {
            for (const QString& item : Session.HostControl("Items").toStringList())
                if (!before.contains(item)) Item = item;
            return !Item.isEmpty();
        })) << TrayLog();
        // ThePipeIsFoundLateAndAgainAfterItBreaks passes false, because its pipe is closed at
        // start and no client can appear.
        if (pipeOpen) {
            ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; })) << TrayLog();
        }
    }

    void StopTray() {
        // The probe goes before the tray is ended. The item must then leave the host and the pipe
        // client count must fall to zero.
        Probe.reset();
        Tray->Terminate();
        Tray->Wait();
        ASSERT_TRUE(WaitFor([&] { return !Session.HostControl("Items").toStringList().contains(Item); }));
        // The next tray's pipe is then told from this one's.
        ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() == 0; }));
    }

    std::string TrayLog() { return Session.ErrorLog("QuelmarTray").toStdString(); }

    // A reply without "value" gives an empty string, which matches neither "10" nor True.
    QString Store(const QString& key) {
        return QString::fromStdString(
            Probe->Request({{"action", "store"}, {"key", key.toStdString()}}).value("value", std::string()));
    }

    // Every record sent before has been handled: the two kill-switch flags are flipped one after the other,
    // and the second flip is seen only after the first message, which follows every earlier record.
    void Barrier() {
        // Example: after the Firewall record, FW is True and NIC is not; after the NIC record, NIC
        // is True and FW is not. Each wait needs the tray to have handled that record, and so
        // every record broadcast before it.
        for (const char* mode : {"Firewall", "NIC"}) {
            Service.Broadcast(rcEventKillSwitchActivated, mode);
            const bool nic = QLatin1String(mode) == "NIC";
            ASSERT_TRUE(WaitFor([&] {
                return (Store("KillSwitchNICActive") == True) == nic &&
                       (Store("KillSwitchFWActive") == True) != nic;
            })) << TrayLog();
        }
    }

    // Slices off the calls made before StartTray, using the index saved there.
    json Notifications() {
        json all = CallsOf(Session, "Notify");
        json ours = json::array();
        for (size_t i = NotifyOffset; i < all.size(); ++i)
            ours.push_back(all[i]);
        return ours;
    }

    std::vector<TBalloonSeen> Balloons(size_t expected) {
        json calls;
        // The wait result is ignored. If fewer calls come within 5000 ms, the vector comes back
        // short and the comparison in the caller fails with the calls dumped.
        WaitFor([&] { return (calls = Notifications()).size() >= expected; }, 5000);
        std::vector<TBalloonSeen> seen;
        for (const json& call : calls) {
            const json& args = call["args"];
            // Notify arguments follow the notification spec: index 2 is the icon name and index 4
            // is the body.
            seen.push_back({args[4].get<std::string>(), args[2] == "dialog-warning"});
        }
        return seen;
    }

    // Reads the item's IconPixmap over a new session bus connection and returns the index of the
    // closest picture in ArtworkFolder. That index is what the table rows give as Image.
    int Image() {
        QDBusConnection bus = Session.SessionBus().Connect();
        const std::vector<TPixmap> pixmaps =
            ReadPixmaps(ItemProperty(bus, Item, "IconPixmap").value<QDBusArgument>());
        return ClosestTrayArtwork(pixmaps, ArtworkFolder);
    }

    QString Hint() {
        QDBusConnection bus = Session.SessionBus().Connect();
        const TToolTip tip = ReadToolTip(bus, Item);
        // The tooltip's title when it has one, otherwise its text.
        return tip.Title.isEmpty() ? tip.Text : tip.Title;
    }

    bool AlertShown() {
        const json modal = Probe->Request({{"action", "modal"}});
        // A string in "modal" means a dialog is open; any other value counts as none.
        return modal.value("modal", json()).is_string();
    }

    TDesktopSession Session;
    // Declared after Session because it is built from Session.SystemBus().
    TFakeService Service{Session.SystemBus()};
    TSessionProcess* Tray = nullptr;
    std::unique_ptr<TProbeClient> Probe;
    QString Item;
    // The number of Notify calls in the session before the current tray started.
    size_t NotifyOffset = 0;
};

TEST_F(TrayTest, RecordSequencesShowTheirImageHintBalloonsSoundsAndAlert) {
    const QString X = "X";
    // One case: the records sent, then the expected icon, hint, balloons, new sound files, and
    // whether the alert is open. SoundsOn is the sound setting written before the tray starts.
    struct Row {
        const char* Name;
        std::vector<TRecord> Records;
        int Image;
        QString Hint;
        std::vector<TBalloonSeen> Balloons;
        int Sounds;
        bool Alert = false;
        bool SoundsOn = true;
    };
    const Row rows[] = {
        {"12", {{12, X}}, 2, "Quelmar (connecting)", {{"Connecting X", false}}, 0},
        {"12 again is shown again",
         {{12, X}, {12, X}},
         2,
         "Quelmar (connecting)",
         {{"Connecting X", false}, {"Connecting X", false}},
         0},
        {"13", {{13, X}}, 3, "Quelmar (disconnecting)", {{"Disconnecting X", false}}, 0},
        {"30", {{30, X}}, 1, "Quelmar (connected to X)", {{"Connected to X", false}}, 1},
        {"32", {{32, "reason"}}, 3, "Quelmar (connection error)", {{"Connection Error", true}}, 0},
        {"first 31; a second shows nothing",
         {{31, X}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Disconnected from X", false}},
         1},
        {"30 while connected clears the flags",
         {{34, "NIC"}, {30, X}, {30, X}, {32, "r"}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connected to X", false}, {"Connection Error", true}, {"Disconnected from X", true}},
         2},
        {"NIC",
         {{34, "NIC"}, {32, "r"}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connection Error", true}, {"Disconnected from X", true}},
         1,
         true},
        {"nic",
         {{34, "nic"}, {32, "r"}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connection Error", true}, {"Disconnected from X", true}},
         1,
         true},
        {"Firewall",
         {{34, "Firewall"}, {32, "r"}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connection Error", true}, {"Disconnected from X", true}},
         1,
         true},
        {"no kill switch",
         {{32, "r"}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connection Error", true}, {"Disconnected from X", true}},
         1},
        {"empty 34",
         {{34, "NIC"}, {34, ""}, {32, "r"}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connection Error", true}, {"Disconnected from X", true}},
         1},
        {"warnings from 32 until 30",
         {{32, "r"}, {12, X}, {13, X}, {31, X}, {30, X}, {12, X}},
         2,
         "Quelmar (connecting)",
         {{"Connection Error", true},
          {"Connecting X", true},
          {"Disconnecting X", true},
          {"Disconnected from X", true},
          {"Connected to X", false},
          {"Connecting X", false}},
         2},
        {"sounds off",
         {{30, X}, {31, X}},
         0,
         "Quelmar (not connected)",
         {{"Connected to X", false}, {"Disconnected from X", false}},
         0,
         false,
         false},
        {"codes that change nothing",
         {{10, X},
          {11, X},
          {14, X},
          {23, X},
          {24, X},
          {25, X},
          {35, X},
          {37, X},
          {38, X},
          {131, X},
          {254, X},
          {99, X}},
         AppIcon,
         "Quelmar (not connected)",
         {},
         0},
    };
    // Every row gets a new tray and counts only the sound files added since the row began. For
    // example, "first 31; a second shows nothing" sends two 31 records and expects one balloon and
    // one file.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        SetSounds(row.SoundsOn);
        const int soundsBefore = Session.SoundFiles().size();
        StartTray();
        for (const TRecord& r : row.Records)
            Service.Broadcast(r.Code, r.Text);
        // The Barrier's own kill-switch records come after the row's records, so they cannot
        // change the balloons or sounds the row expects before that point.
        Barrier();
        EXPECT_EQ(Image(), row.Image);
        EXPECT_EQ(Hint(), row.Hint);
        EXPECT_EQ(AlertShown(), row.Alert);
        if (row.Alert) {
            // The alert is closed before the balloons are read and before StopTray, so the next
            // row's tray starts with no dialog left open.
            EXPECT_EQ(Probe->Act("click", "btnClose").value("ok", false), true);
            EXPECT_TRUE(WaitFor([&] { return !AlertShown(); }));
        }
        EXPECT_EQ(Balloons(row.Balloons.size()), row.Balloons) << Notifications().dump();
        // Waits up to 5000 ms for at least the expected count; the exact check after it then also
        // catches extra files.
        WaitFor([&] { return Session.SoundFiles().size() >= soundsBefore + row.Sounds; }, 5000);
        EXPECT_EQ(Session.SoundFiles().size(), soundsBefore + row.Sounds);
        StopTray();
    }
}

// The pipe repeats nothing: a tray started, or back on the pipe, shows the state the service reports, as
// the display alone. The records that follow behave as if the tray had seen the connection come up.
TEST_F(TrayTest, ATrayOnANewPipeShowsTheServicesStateWithoutBalloonOrSound) {
    SetSounds(true);
    const auto reportState = [&](std::int32_t code, const QString& server) {
        TSystemState state;
        state.ConnectionSate = code;
        state.ConnectedServer = server;
        Service.SetReply("GetSystemState", {rcOK, QString(), Variant(state.ToJson())});
    };
    // The service reports connected before the tray starts, so the tray learns the state only from
    // GetSystemState. The name contains markup, which the hint must escape.
    reportState(rcStateConnected, "<b>Lab-1");
    const int soundsBefore = Session.SoundFiles().size();
    StartTray();
    ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") == "10"; })) << TrayLog();
    EXPECT_EQ(Image(), 1);
    EXPECT_EQ(Hint(), "Quelmar (connected to &lt;b&gt;Lab-1)");
    // The connected record that comes late is no news either.
    Service.Broadcast(30, "<b>Lab-1");
    Barrier();
    EXPECT_EQ(Notifications(), json::array());
    EXPECT_EQ(Session.SoundFiles().size(), soundsBefore);

    // The service restarted meanwhile, with no connection: the tray back on its pipe shows none.
    reportState(rcStateNotConnected, QString());
    Service.ClosePipe();
    ASSERT_TRUE(Service.OpenPipe());
    ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") == "11"; }, Guard)) << TrayLog();
    EXPECT_EQ(Image(), 0);
    EXPECT_EQ(Hint(), "Quelmar (not connected)");
    EXPECT_EQ(Notifications(), json::array());
    EXPECT_EQ(Session.SoundFiles().size(), soundsBefore);
}

// Three records give three Notify calls. The first two carry image-data and no icon name; the
// third, from the 32 record, carries the dialog-warning icon name instead. Every call asks for no
// sound.
TEST_F(TrayTest, BalloonsAreSilentCarryTheirIconAndReplaceTheLastOne) {
    StartTray();
    Service.Broadcast(12, "X");
    Service.Broadcast(30, "X");
    Service.Broadcast(32, "r");
    Barrier();
    ASSERT_EQ(Balloons(3).size(), 3u);
    const json calls = Notifications();
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const json& args = calls[i]["args"];
        EXPECT_EQ(args[0], "Quelmar");
        // Each replaces the one before; the fake server keeps the id it replaced.
        EXPECT_EQ(args[1].get<unsigned>(), i == 0 ? 0u : 1u);
        EXPECT_EQ(args[3], "Quelmar");
        EXPECT_EQ(args[6].value("suppress-sound", false), true) << args[6].dump();
        EXPECT_EQ(args[6].contains("image-data"), i < 2) << args[6].dump();
        EXPECT_EQ(args[2], i < 2 ? "" : "dialog-warning");
    }
}

TEST_F(TrayTest, TheKillSwitchAlertAndItsBox) {
    StartTray();
    // Round 0 ticks the box and closes the alert, then sends 30. In round 1 the same three records
    // must not open the alert.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Service.Broadcast(34, "NIC");
        Service.Broadcast(32, "r");
        Service.Broadcast(31, "X");
        Barrier();
        if (round == 1) {
            EXPECT_FALSE(AlertShown());
            break;
        }
        const json modal = Probe->Request({{"action", "modal"}});
        ASSERT_EQ(modal.value("modal", json()), "dlgTask") << modal.dump();
        EXPECT_EQ(modal["title"], "Quelmar");
        const json texts = modal["texts"];
        const auto has = [&](const std::string& text) {
            return std::find(texts.begin(), texts.end(), text) != texts.end();
        };
        EXPECT_TRUE(has("KillSwitch has been executed")) << texts.dump();
        EXPECT_TRUE(has("Internet has been stopped. To get Internet back do one of the following:\r\n\r\n1) "
                        "Reconnect Quelmar\r\n2) Disable Killswitch from Settings\r\n3) Exit Quelmar with "
                        "right-click from tray icon\r\n"))
            << texts.dump();
        EXPECT_TRUE(has("Do not show this message again")) << texts.dump();
        // The box must start unticked; otherwise the click below would clear the setting instead
        // of setting it.
        const json check = Probe->Act("find", "chkVerification", {{"properties", json::array({"checked"})}});
        EXPECT_EQ(check["properties"].value("checked", json()), false) << check.dump();
        for (const char* absent : {"btnOK", "btnCancel", "btnCustom0"})
            EXPECT_FALSE(Probe->Find(absent).value("ok", false)) << absent;
        Probe->Act("click", "chkVerification");
        Probe->Act("click", "btnClose");
        ASSERT_TRUE(WaitFor([&] { return !AlertShown(); }));
        EXPECT_EQ(Store("DismissKillSwitchAlert"), True);
        // A connected record follows so that round 1's records start again from connected.
        Service.Broadcast(30, "X");
    }
    // A new tray shows the alert again.
    StopTray();
    StartTray();
    Service.Broadcast(34, "NIC");
    Service.Broadcast(32, "r");
    Service.Broadcast(31, "X");
    Barrier();
    EXPECT_TRUE(AlertShown());
}

TEST_F(TrayTest, ServerNamesInTheHintAreEscapedAndTheMenuIsOpenExit) {
    StartTray();
    Service.Broadcast(30, "<b>x");
    Barrier();
    // The hint escapes the markup, while the balloon body keeps it as sent, because the
    // notification host reads no markup here.
    EXPECT_EQ(Hint(), "Quelmar (connected to &lt;b&gt;x)");
    EXPECT_EQ(Balloons(1).at(0).Body, "Connected to <b>x");

    // Each child of the menu becomes its label, or "-" for a separator. The menu must hold exactly
    // the two entries with a separator between them.
    const json layout =
        json::parse(Session.HostControl("MenuLayout", {Item}).toString().toStdString(), nullptr, false);
    std::vector<std::string> entries;
    for (const json& child : layout.value("children", json::array())) {
        const json props = child.value("properties", json::object());
        entries.push_back(props.value("type", "") == "separator" ? "-" : props.value("label", ""));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"Open VPN Manager", "-", "Exit..."})) << layout.dump();
}

TEST_F(TrayTest, BodiesAreEscapedForServersThatReadMarkup) {
    // Turned on before StartTray, so the host reads body markup from this tray's first Notify
    // onward.
    Session.HostControl("SetBodyMarkup", {true});
    StartTray();
    Service.Broadcast(12, "<b>x&");
    Barrier();
    // Both the angle brackets and the ampersand are escaped in the body.
    EXPECT_EQ(Balloons(1).at(0).Body, "Connecting &lt;b&gt;x&amp;");
}

// The pipe is closed before the tray starts. StartTray is told not to wait for a pipe client,
// because none can appear yet.
TEST_F(TrayTest, ThePipeIsFoundLateAndAgainAfterItBreaks) {
    Service.ClosePipe();
    StartTray({}, false);
    ASSERT_TRUE(Service.OpenPipe());
    // The tray's timer finds the pipe within its interval.
    ASSERT_TRUE(WaitFor([&] {
        // Broadcast again on every poll: a record sent before the tray is on the pipe is lost.
        Service.Broadcast(12, "late");
        return !Notifications().empty();
    }));
    Barrier();
    EXPECT_EQ(Hint(), "Quelmar (connecting)");

    Service.ClosePipe();
    ASSERT_TRUE(Service.OpenPipe());
    // Reopening the pipe leaves the hint as it was until a new record arrives.
    EXPECT_EQ(Hint(), "Quelmar (connecting)");
    ASSERT_TRUE(WaitFor([&] {
        Service.Broadcast(30, "again");
        return Store("ConnectionState") == "10";
    })) << TrayLog();
    EXPECT_EQ(Hint(), "Quelmar (connected to again)");
}

TEST_F(TrayTest, BadRecordsAreDroppedAndTheNextOneIsHandled) {
    StartTray();
    // Header and terminator, no text, code 0.
    const QByteArray empty(10, '\0');
    // The header's code and the announced text length are set by hand, but far fewer bytes follow
    // than announced.
    QByteArray half(8, '\0');
    half[0] = 12;
    half[4] = 100; // 100 bytes announced, 4 sent
    half += "abcd";
    // A record whose text is no UTF-16: an odd length and lone surrogates.
    Service.BroadcastRaw(QByteArray("\x0d\0\0\0\x05\0\0\0\x00\xd8\xff\xdf\x41\0\0", 15));
    // The malformed records come first and are followed by one valid 13 record. A hint of
    // "disconnecting" shows that the tray dropped the bad ones and read the next record cleanly.
    Service.BroadcastRaw(empty);
    Service.BroadcastOversized(12);
    Service.Broadcast(13, "ok");
    Barrier();
    EXPECT_EQ(Hint(), "Quelmar (disconnecting)") << TrayLog();

    // Half a record, then the service dies: the tray goes on with the next service's pipe.
    Service.BroadcastRaw(half);
    ::kill(static_cast<pid_t>(Service.Pid()), SIGKILL);
    // Broadcast is repeated until the tray reports 10, so it makes no difference when the tray
    // reconnects.
    ASSERT_TRUE(WaitFor([&] {
        Service.Broadcast(30, "next");
        return Store("ConnectionState") == "10";
    })) << TrayLog();
    EXPECT_EQ(Hint(), "Quelmar (connected to next)");
    // Wait(0) with no value means the tray process is still running.
    EXPECT_FALSE(Tray->Wait(0).has_value());
}

TEST_F(TrayTest, MalformedWindowRequestsGetZeroAndNothingElse) {
    StartTray();
    // Points UserWindowChannel at the session's runtime folder, where the tray's window can be
    // reached.
    ScopedEnv runtime("XDG_RUNTIME_DIR", Session.RuntimeFolder());
    EXPECT_EQ(UserWindowChannel::SendMessage("TfmTray", 38247), 0);
    EXPECT_EQ(UserWindowChannel::SendCopyData("TfmTray", 1, "/Connect"), 0);
    // Each request is malformed in a different way, and each must get 0. The 12 record after them
    // shows that the tray goes on handling records.
    for (const QByteArray& bytes : {QByteArray("XXXX"), QByteArray("QWC1\x10\0\0\0", 8), QByteArray(20, 'Q'),
                                    QByteArray("QWC1\x10\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 20)})
        EXPECT_EQ(UserWindowChannel::SendRaw("TfmTray", bytes), 0) << bytes.toHex().toStdString();
    Service.Broadcast(12, "still");
    Barrier();
    EXPECT_EQ(Hint(), "Quelmar (connecting)");
    EXPECT_FALSE(Tray->Wait(0).has_value());
}

TEST(TrayWithoutHostsTest, WithoutANotificationAreaTheTrayStillRuns) {
    TDesktopSession::TOptions options;
    // The session runs without desktop hosts, so no notification area exists. The tray must still
    // take records, open the kill-switch dialog and keep its window.
    options.DesktopHosts = false;
    TDesktopSession session(options);
    ASSERT_TRUE(session.IsRunning());
    TFakeService service(session.SystemBus());
    ASSERT_TRUE(service.Start());
    TSessionProcess& tray = session.Start("QuelmarTray", {}, true);
    TProbeClient probe(session, tray, "tray");
    const auto store = [&](const char* key) {
        return probe.Request({{"action", "store"}, {"key", key}}).value("value", std::string());
    };
    // Broadcast on every poll, because the tray's first pipe connection comes at a time the test
    // cannot know.
    ASSERT_TRUE(WaitFor([&] {
        service.Broadcast(30, "X");
        return store("ConnectionState") == "10";
    })) << session.ErrorLog("QuelmarTray").toStdString();
    service.Broadcast(34, "NIC");
    service.Broadcast(32, "r");
    service.Broadcast(31, "X");
    ASSERT_TRUE(WaitFor([&] {
        return probe.Request({{"action", "modal"}}).value("modal", json()) == "dlgTask";
    }));
    ScopedEnv runtime("XDG_RUNTIME_DIR", session.RuntimeFolder());
    EXPECT_TRUE(UserWindowChannel::WindowExists("TfmTray"));
    EXPECT_FALSE(tray.Wait(0).has_value());
}

// The tray and its manager in a program folder of their own, with a decoy "Quelmar" elsewhere and a
// "QuelmarX" beside it.
struct TProgramFolders {
    // Two temporary folders that live as long as the fixture.
    QTemporaryDir Programs;
    QTemporaryDir Decoys;
};

// TProgramFolders comes before TrayTest among the bases, so Programs exists when the constructor
// passes Programs.path() on to TrayTest's Session.
class TrayProcessTest : private TProgramFolders, public TrayTest {
protected:
    static TDesktopSession::TOptions Options(const QString& folder) {
        TDesktopSession::TOptions options;
        options.ProgramFolder = folder;
        return options;
    }
    TrayProcessTest() : TrayTest(Options(Programs.path())) {}

    // TrayTest::SetUp comes first, so the session and service are up before the copies are made
    // and the fake_window processes are started.
    void SetUp() override {
        TrayTest::SetUp();
        // The session's user runs the decoy.
        ASSERT_TRUE(QFile(Decoys.path()).setPermissions(QFile(Programs.path()).permissions()));
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUELMAR_BINARY_DIR "/bin/QuelmarTray"),
                                Programs.path() + "/QuelmarTray"));
        // The same fake_window binary is copied three times: the program folder's Quelmar,
        // QuelmarX beside it, and a Quelmar in the other folder.
        for (const QString& copy :
             {Programs.path() + "/Quelmar", Programs.path() + "/QuelmarX", Decoys.path() + "/Quelmar"})
            ASSERT_TRUE(QFile::copy(TestBinFolder() + "/fake_window", copy));
        // Decoy and Beside must both print "listening" before any test runs. TearDown then checks
        // that the tray has ended neither of them.
        Decoy = &Session.Start(Decoys.path() + "/Quelmar", {"FMTfmDecoy"});
        Beside = &Session.Start("QuelmarX", {"FMTfmBeside"});
        for (TSessionProcess* p : {Decoy, Beside})
            ASSERT_EQ(p->ReadLine(), "listening");
        // Kept for the fixture's whole life, so every UserWindowChannel call in these tests goes
        // to the session's runtime folder.
        Runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", Session.RuntimeFolder());
    }

    void TearDown() override {
        for (TSessionProcess* p : {Decoy, Beside})
            if (p) {
                // A process that is still running has Wait(0) with no value; any exit status here
                // means the tray ended a process it should have left alone.
                EXPECT_FALSE(p->Wait(0).has_value()) << "a process that is not our manager was ended";
            }
    }

    // Our manager processes now: the program folder's "Quelmar".
    std::vector<pid_t> Managers() {
        std::vector<pid_t> pids;
        // Matches the exact path, so Decoy and QuelmarX are never counted.
        const QString manager = Programs.path() + "/Quelmar";
        for (const TProcessEntry& e : TShell::GetProcessList())
            if (e.ExePath == manager) pids.push_back(static_cast<pid_t>(e.PID));
        return pids;
    }

    void ClickMenu(const std::string& label) {
        const json layout =
            json::parse(Session.HostControl("MenuLayout", {Item}).toString().toStdString(), nullptr, false);
        const int id = MenuId(layout, label);
        // An id below zero means the label was not found, and the layout is printed.
        ASSERT_GE(id, 0) << layout.dump();
        ASSERT_TRUE(Session.HostControl("ClickMenuItem", {Item, id}).toBool());
    }

    void Activate() {
        QDBusConnection bus = Session.SessionBus().Connect();
        // The bus service name is the part of Item before the first '/'.
        const QString service = Item.section('/', 0, 0);
        const QDBusMessage reply =
            bus.call(QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                    "org.kde.StatusNotifierItem", "Activate")
                         << 10 << 10,
                     QDBus::Block, Guard);
        // Anything other than a normal reply, such as an error, fails here.
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    }

    TSessionProcess* Decoy = nullptr;
    TSessionProcess* Beside = nullptr;
    std::unique_ptr<ScopedEnv> Runtime;
};

TEST_F(TrayProcessTest, ASecondTrayEndsAtOnce) {
    StartTray();
    TSessionProcess& second = Session.Start("QuelmarTray");
    const std::optional<int> status = second.Wait();
    ASSERT_TRUE(status.has_value());
    // The second tray exits with status 0, the first stays up, and only one item was registered.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(CallsOf(Session, "RegisterStatusNotifierItem").size(), 1u);
    EXPECT_FALSE(Tray->Wait(0).has_value());
}

TEST_F(TrayProcessTest, ATrayStartedWhileTheLastOneEndsTakesOverWhenItHasGone) {
    // The user quits and starts again at once: the new manager's tray waits for the old one's end.
    TSessionProcess& manager = Session.Start("Quelmar", {"FMTfmMain", "38246=1"});
    ASSERT_EQ(manager.ReadLine(), "listening");
    StartTray();
    TSessionProcess& old = *Tray;
    ClickMenu("Exit...");
    EXPECT_EQ(manager.ReadLine(), "request 38246 0 0 ");
    TSessionProcess& next = Session.Start("QuelmarTray");
    // The next tray stays running, without registering, for at least 1000 ms while the old one
    // waits.
    EXPECT_FALSE(next.Wait(1000).has_value());
    EXPECT_TRUE(UserWindowChannel::WindowExists("TfmTray")); // the old one, still in its wait
    ASSERT_TRUE(old.Wait().has_value());
    // The second registration comes only after the old tray has ended.
    ASSERT_TRUE(WaitFor([&] { return CallsOf(Session, "RegisterStatusNotifierItem").size() == 2; }))
        << TrayLog();
    EXPECT_TRUE(WaitFor([] { return UserWindowChannel::WindowExists("TfmTray"); }));
    EXPECT_FALSE(next.Wait(0).has_value());
    manager.Wait();
    next.Terminate();
    next.Wait();
}

TEST_F(TrayProcessTest, OpeningTheManagerRestoresItOrStartsIt) {
    const struct {
        const char* Name;
        const char* Restore; // the stand-in's answer; null: no stand-in
        bool ByMenu;
        bool Starts;
    } cases[] = {{"answered 1", "1", false, false},
                 {"answered 1, by the menu", "1", true, false},
                 {"answered 0", "0", false, true},
                 {"no window", nullptr, true, true}};
    // FAKE_WINDOW_ARGS is set in the tray's environment for the program it starts. The manager
    // that opens "listening" on the tray's own output is the one started by the tray.
    StartTray({"FAKE_WINDOW_ARGS=FMTfmStarted"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSessionProcess* standIn = nullptr;
        if (c.Restore) {
            // A fake_window Quelmar is started with the case's 38247 answer. A null Restore means
            // no window is there to answer.
            standIn = &Session.Start("Quelmar", {"FMTfmMain", QStringLiteral("38247=") + c.Restore});
            ASSERT_EQ(standIn->ReadLine(), "listening");
        }
        if (c.ByMenu)
            ClickMenu("Open VPN Manager");
        else
            Activate();
        if (standIn) {
            EXPECT_EQ(standIn->ReadLine(), "request 38247 0 0 ");
        }
        if (c.Starts) {
            // The started manager speaks on the tray's own output.
            EXPECT_EQ(Tray->ReadLine(), "listening") << TrayLog();
            // Every manager the tray started must lead its own process group, and it is killed
            // before the next case.
            for (pid_t pid : Managers())
                if (!standIn || pid != standIn->Pid()) {
                    EXPECT_EQ(::getpgid(pid), pid);
                    ::kill(pid, SIGKILL);
                }
        } else {
            // The call only makes sure the tray has handled the click before the managers are
            // counted.
            Store("ConnectionState"); // the tray has done what the click asked
            EXPECT_EQ(Managers().size(), 1u);
        }
        if (standIn) {
            standIn->Terminate();
            standIn->Wait();
        }
    }
}

TEST_F(TrayProcessTest, ExitAsksTheManagerWaitsOnlyWhenItAcceptedAndKillsWhatIsLeft) {
    // The Exit text is passed to fake_window as the 38246 answer. Only the "1" case expects the
    // tray to wait.
    const struct {
        const char* Name;
        const char* Exit;
        bool ByMenu;
        bool Waits;
    } cases[] = {{"Exit... accepted", "1", true, true},
                 {"Exit... refused", "0", true, false},
                 {"WM_CLOSE from the manager", "0", false, false},
                 {"a manager that never answers", "never", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSessionProcess& manager = Session.Start("Quelmar", {"FMTfmMain", QStringLiteral("38246=") + c.Exit});
        ASSERT_EQ(manager.ReadLine(), "listening");
        StartTray();
        QElapsedTimer clock;
        clock.start();
        if (c.ByMenu)
            ClickMenu("Exit...");
        else
            EXPECT_EQ(UserWindowChannel::SendMessage("TfmTray", WM_CLOSE), 0);
        EXPECT_EQ(manager.ReadLine(), "request 38246 0 0 ");
        // A manager started while the tray ends is the user's next one: the tray leaves it alone.
        TSessionProcess* later = nullptr;
        if (c.Waits) {
            // Still there, and still answering, during its wait.
            EXPECT_FALSE(Tray->Wait(1000).has_value());
            EXPECT_EQ(UserWindowChannel::SendMessage("TfmTray", WM_CLOSE), 0);
            EXPECT_TRUE(UserWindowChannel::WindowExists("TfmTray"));
            // Started during the wait, so the tray's killing must leave this manager running.
            later = &Session.Start("Quelmar", {"FMTfmLater"});
            EXPECT_EQ(later->ReadLine(), "listening");
        }
        const std::optional<int> status = Tray->Wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        // Only the accepted exit waits at least ExitWaitMs. The others must end sooner, except
        // "never", whose timing is not checked.
        if (c.Waits) {
            EXPECT_GE(clock.elapsed(), ExitWaitMs);
        } else if (QLatin1String(c.Exit) != "never") {
            EXPECT_LT(clock.elapsed(), ExitWaitMs);
        }
        const std::optional<int> managerStatus = manager.Wait();
        ASSERT_TRUE(managerStatus.has_value());
        // In every case the tray ends the manager with SIGKILL.
        EXPECT_TRUE(WIFSIGNALED(*managerStatus) && WTERMSIG(*managerStatus) == SIGKILL) << *managerStatus;
        if (later) {
            EXPECT_FALSE(later->Wait(0).has_value());
            later->Terminate();
        }
    }
}

} // namespace
