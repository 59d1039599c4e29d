// The manager program in a private desktop session, with the fake service and the real tray: its start-up
// and log file, the single instance and the hand-over, hiding and the real exit, and its window messages.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "DesktopSession.h"
#include "FakeService.h"
#include "HostReaders.h"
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

// Window classes looked up on the channel; the tray class's presence is how these tests tell
// whether the tray side is still up.
const QString MainClass = QStringLiteral("FMTfmMain");
const QString TrayClass = QStringLiteral("TfmTray");
// Custom messages the main window answers: exit replies 1 the first time and 0 after that, and
// restore shows a hidden window without activating it.
constexpr std::uint32_t WM_MANAGER_EXIT = 38246;
constexpr std::uint32_t WM_MANAGER_RESTORE = 38247;
// The longest a real close waits for the service, and what the test allows beyond it.
constexpr int CallsWaitMs = 5000;
// Used as CallsWaitMs + Slack, so an exit blocked by the service must end within 15000 ms;
// ReconnectMs + Slack gives a lost pipe 20000 ms to come back.
constexpr int Slack = 10000;
// How often the manager tries a lost pipe.
constexpr int ReconnectMs = 10000;

// Builds a raw channel frame: four magic bytes, then message, two zero words and the length as
// 32-bit values in host byte order, then the data. Request("QWC1", 74, 3, "abc") is 4 + 16 + 3 =
// 23 bytes. The length is written as given, so a frame can claim a size its data does not match.
QByteArray Request(const char* magic, std::uint32_t message, std::uint32_t length, const QByteArray& data) {
    QByteArray bytes(magic, 4);
    for (std::uint32_t v : {message, 0u, 0u, length})
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    return bytes + data;
}

// Each test gets a fresh session, fake service and runtime variable through these members. SetUp
// ends the test early if Copied is false or if the session or the service did not start.
class ManagerTest : private TOwnPrograms, public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Copied);
        ASSERT_TRUE(Session.IsRunning());
        ASSERT_TRUE(Service.Start());
        // The test speaks on the session user's window channel.
        Runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", Session.RuntimeFolder());
    }

    // Writes one value under HKEY_LOCAL_MACHINE\Software\Quelmar: a bool when a flag is given,
    // otherwise the text, and callers pass {} as the text for the bool form. The ASSERT inside
    // returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    static void WriteSetting(const QString& name, const QString& text, std::optional<bool> flag = {}) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        if (flag)
            reg.WriteBool(name, *flag);
        else
            reg.WriteString(name, text);
    }

    // Starts the manager and waits until its window has started up: shown, its first page chosen and the
    // busy overlay, which takes every click meanwhile, gone.
    // A box shown during the start holds it: then only the window is waited for.
    void StartManager(const QStringList& args = {}, bool settled = true) {
        Manager = &Session.Start("Quelmar", args, true);
        // The probe is bound to one started process, so each start makes a new one and tests reset
        // it before the next start.
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] {
            // ConnectionState stays empty until the start has read the service state, so a
            // non-empty value marks the end of the start.
            return Visible() && (!settled || (!Busy() && Store("ConnectionState") != ""));
        })) << Errors();
    }
    bool Visible() { return Probe->Find("fmMain").value("visible", false); }
    // The busy overlay is visible while the start or a wait for the service is still going.
    bool Busy() { return Probe->Find("pnlTopHover").value("visible", false); }
    std::string Store(const char* key) {
        return Probe->Request({{"action", "store"}, {"key", key}}).value("value", "");
    }
    bool Active() { return Probe->Act("focus", "fmMain").value("active", false); }
    // The probe's description of the current modal window; a null "modal" field means that none is
    // up.
    json Modal() { return Probe->Request({{"action", "modal"}}); }
    // Whether a message box is up and shows the text.
    bool ModalShows(const QString& text) {
        const json modal = Modal();
        // Only a TMessageBox counts, and a text must equal the wanted text whole rather than
        // contain it, so ModalShows(value) in the hand-over test also proves that the long value
        // was not cut.
        if (modal.value("class", "") != "Quelmar::TMessageBox") return false;
        for (const json& t : modal["texts"])
            if (QString::fromStdString(t.get<std::string>()) == text) return true;
        return false;
    }
    std::string Errors() { return Session.ErrorLog("Quelmar").toStdString(); }
    // Ended(p, 0) is used to check that the process is still running right after an action.
    bool Ended(TSessionProcess& p, int ms = Guard) { return p.Wait(ms).has_value(); }

    QString LogFolder() const { return Session.Folder() + QStringLiteral("/state/Quelmar/Logs"); }
    QStringList LogFiles() const { return QDir(LogFolder()).entryList(QDir::Files); }
    // Gives an empty string unless exactly one log file exists, so a second log file also makes
    // every contains check on the log fail.
    QString LogText() {
        const QStringList files = LogFiles();
        if (files.size() != 1) return QString();
        QFile file(LogFolder() + QLatin1Char('/') + files[0]);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The change texts of every SaveConfiguration the service got.
    QStringList Saves() {
        QStringList saves;
        for (const TFakeService::TCall& call : Service.Calls())
            if (call.Method == QLatin1String("SaveConfiguration")) saves.append(call.Args.value(0));
        return saves;
    }
    // A save whose change text names Coord.fmMain is the one that carries the window rectangle.
    bool SavedRectangle() {
        for (const QString& s : Saves())
            if (s.contains(QLatin1String("Coord.fmMain"))) return true;
        return false;
    }

    // Session is declared before Service because Service is built from Session.SystemBus(), and
    // members are constructed in declaration order.
    TDesktopSession Session{Options()};
    TFakeService Service{Session.SystemBus()};
    // Held in a pointer so that it can be made in SetUp, once the session's runtime folder is
    // known, and kept until the fixture is destroyed.
    std::unique_ptr<ScopedEnv> Runtime;
    // Set from the reference that Session.Start returns; it is reassigned on every start.
    TSessionProcess* Manager = nullptr;
    std::unique_ptr<TProbeClient> Probe;
};

// ---- Start-up ----------------------------------------------------------------------------------------

TEST_F(ManagerTest, LogsByTheDebugSettingAndPausesBeforeTheWindow) {
    // One pass runs with Debug off and one with it on; the log folder is cleared first so that
    // each pass sees only its own file.
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        QDir(LogFolder()).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(WriteSetting("Debug", {}, debug));
        // Started directly rather than through StartManager, because the log file's time has to be
        // caught before the window is seen.
        Manager = &Session.Start("Quelmar", {}, true);
        // The file's time against the moment the window is seen mapped.
        QDateTime created;
        ASSERT_TRUE(WaitFor(
            [&] {
                const QStringList files = LogFiles();
                // The file's modification time is taken on the same poll that first finds the
                // file.
                if (!files.isEmpty()) created = QFileInfo(LogFolder() + "/" + files[0]).lastModified();
                return !files.isEmpty();
            },
            Guard))
            << Errors();
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] { return Visible(); })) << Errors();
        // The window must appear at least 1000 ms after the log file was last written, which shows
        // the pause before the window.
        EXPECT_GE(created.msecsTo(QDateTime::currentDateTime()), 1000);
        // The start goes on after the show: it has ended when the page is chosen.
        ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") != ""; })) << Errors();

        const QStringList files = LogFiles();
        ASSERT_EQ(files.size(), 1);
        // The name is Quelmar, a dot, two groups of six digits joined by an underscore, and .log.
        EXPECT_TRUE(QRegularExpression("^Quelmar\\.\\d{6}_\\d{6}\\.log$").match(files[0]).hasMatch())
            << files[0].toStdString();
        const QString log = LogText();
        // The entry and exit trace lines and the TRACE level appear only with Debug on; note the
        // two blanks after "<<<".
        EXPECT_EQ(log.contains(" >>> TfmMain.Initialize"), debug) << log.toStdString();
        EXPECT_EQ(log.contains("<<<  TfmMain.Initialize"), debug) << log.toStdString();
        EXPECT_EQ(log.contains("[TRACE]"), debug) << log.toStdString();

        // Exit goes through the channel so that the next pass starts with no instance running.
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        ASSERT_TRUE(Ended(*Manager));
        Probe.reset();
    }
}

TEST_F(ManagerTest, ALogFolderThatCannotBeMadeEndsTheProgramWithoutAWindow) {
    // A regular file where a parent folder should be: root ignores file modes, not ENOTDIR.
    ASSERT_TRUE(QDir().mkpath(Session.Folder() + "/state"));
    QFile blocker(Session.Folder() + "/state/Quelmar");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // With the log folder blocked by a file, the process must exit with status 1 and no main
    // window may ever exist.
    TSessionProcess& manager = Session.Start("Quelmar");
    const std::optional<int> status = manager.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_FALSE(UserWindowChannel::WindowExists(MainClass));
    EXPECT_TRUE(Session.ErrorLog("Quelmar").contains("Unable to create directory")) << Errors();
}

// ---- Single instance and hand-over --------------------------------------------------------------------

TEST_F(ManagerTest, ASecondStartHandsOverShowsTheWindowWithoutActivatingItAndEnds) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // The control case: the first start's own show activates.
    EXPECT_TRUE(WaitFor([&] { return Active(); }));
    // Hiding first gives the second start a hidden window to bring back.
    Probe->Act("click", "btnHide");
    ASSERT_TRUE(WaitFor([&] { return !Visible(); }));

    // The second process must end by itself with status 0, the first instance must become visible
    // but not active, and no second log file may appear.
    TSessionProcess& second = Session.Start("Quelmar");
    const std::optional<int> status = second.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << Errors();
    EXPECT_TRUE(WaitFor([&] { return Visible(); }));
    EXPECT_FALSE(Active());
    EXPECT_EQ(LogFiles().size(), 1u);
}

TEST_F(ManagerTest, AHandedOverMessageIsShownOnceAndWhole) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // The handle is not kept: the second process ends by itself after the hand-over.
    Session.Start("Quelmar", {"/Message", "hello"});
    ASSERT_TRUE(WaitFor([&] { return ModalShows("hello"); })) << Modal().dump();
    Probe->Act("click", "btnOk");
    ASSERT_TRUE(WaitFor([&] { return Modal()["modal"].is_null(); }));

    // Hidden and shown again: the message stays handled. The next hand-over's box is the first to come.
    Probe->Act("click", "btnHide");
    ASSERT_TRUE(WaitFor([&] { return !Visible(); }));
    // Restore brings the window back without a new hand-over, so no box may reappear before the
    // next one.
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_RESTORE), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));
    // The longest command line: blanks, quotes and letters beyond Latin, as one value.
    const QString head = QStringLiteral("/opt/quelmar/Quelmar /Message '");
    // Letters a to z are appended, each picked by the value's current length modulo 26 (length 30
    // gives 30 % 26 = 4, an 'e'), until head, value and the closing quote come to 32767
    // characters; truncate holds that length.
    QString value = QStringLiteral("a \"quoted\" word, \u0416\u0438\u0432\u0438 \u6f22\u5b57 ");
    while (head.size() + value.size() + 1 < 32767)
        value += QChar(char16_t(u'a' + value.size() % 26));
    value.truncate(32767 - head.size() - 1);
    const QString line = head + value + QLatin1Char('\'');
    ASSERT_EQ(line.size(), 32767);
    // The whole line goes as one copy-data message, and the manager answers 1 when it takes it.
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, line), 1);
    ASSERT_TRUE(WaitFor([&] { return !Modal()["modal"].is_null(); }));
    // The dump is cut to 300 characters because the value alone is over 32000.
    EXPECT_TRUE(ModalShows(value)) << Modal().dump().substr(0, 300);
}

TEST_F(ManagerTest, ARefusedHandOverStartsAFullInstanceWithoutAChannel) {
    TSessionProcess& standIn = Session.Start(TestBinFolder() + "/fake_window", {MainClass, "74=0"});
    ASSERT_EQ(standIn.ReadLine(), "listening");
    // settled is false because a box shown during the start holds it, and /Message may show one.
    ASSERT_NO_FATAL_FAILURE(StartManager({"/Message", "x"}, false));
    EXPECT_TRUE(standIn.ReadLine().startsWith("request 74 0 1 "));
    EXPECT_TRUE(WaitFor([&] {
        return LogText().contains("Running without the window channel of FMTfmMain");
    })) << LogText().toStdString();
}

// ---- Hiding and exit ---------------------------------------------------------------------------------

TEST_F(ManagerTest, CloseAndHideOnlyHideAndSendTheRectangle) {
    // The window's close and the hide button are each checked on a fresh start.
    for (const char* action : {"close", "click"}) {
        SCOPED_TRACE(action);
        ASSERT_NO_FATAL_FAILURE(StartManager());
        ASSERT_TRUE(WaitFor([&] { return UserWindowChannel::WindowExists(TrayClass); }));
        // Counting the saves before the action makes the check look only at saves that the hide
        // itself caused.
        const qsizetype before = Saves().size();
        Probe->Act(action, std::strcmp(action, "close") == 0 ? "fmMain" : "btnHide");
        ASSERT_TRUE(WaitFor([&] { return !Visible(); }));
        EXPECT_TRUE(
            WaitFor([&] { return Saves().size() > before && Saves().last().contains("Coord.fmMain"); }));
        // The manager must still be running right after hiding, and its tray must still be there.
        EXPECT_FALSE(Ended(*Manager, 0));
        EXPECT_TRUE(UserWindowChannel::WindowExists(TrayClass));
        // A new start: the service keeps no settings here, so the rectangle is a change again.
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        ASSERT_TRUE(Ended(*Manager));
        Probe.reset();
        // The tray window must be gone before the next pass, or the WindowExists wait at the top
        // of the loop would see the old one.
        ASSERT_TRUE(WaitFor([&] { return !UserWindowChannel::WindowExists(TrayClass); }));
    }
}

TEST_F(ManagerTest, CloseWithCtrlHeldEndsTheManagerAndTheTrayAfterTheLastSave) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return UserWindowChannel::WindowExists(TrayClass); }));
    // The service answers late: the manager must still be there when it does.
    Service.SetDelay("SaveConfiguration", 1500);
    // Ctrl is held down on the X server while the close is sent, and released only after the
    // manager has ended.
    Session.Run("xdotool", {"keydown", "ctrl"});
    QElapsedTimer clock;
    clock.start();
    Probe->Act("close", "fmMain");
    ASSERT_TRUE(Ended(*Manager));
    // The close must take at least the 1500 ms delay of the last save, so the manager waited for
    // the save's answer.
    EXPECT_GE(clock.elapsed(), 1500);
    Session.Run("xdotool", {"keyup", "ctrl"});
    EXPECT_TRUE(SavedRectangle());
    EXPECT_TRUE(WaitFor([&] { return !UserWindowChannel::WindowExists(TrayClass); }));
}

TEST_F(ManagerTest, ExitTwiceAnswersOneThenZeroAndEnds) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
    // The second exit gets 0, and the process still ends with status 0 after saving its rectangle.
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 0);
    const std::optional<int> status = Manager->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << Errors();
    EXPECT_TRUE(SavedRectangle());
}

TEST_F(ManagerTest, ExitFromTheTrayEndsBothAfterTheLastSave) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    QString item;
    // The item's bus name is polled from the host, as in the tray host test.
    ASSERT_TRUE(WaitFor([&] {
        const QStringList items = Session.HostControl("Items").toStringList();
        if (!items.isEmpty()) item = items.first();
        return !item.isEmpty();
    }));
    // The delayed save makes the exit wait for it, which SavedRectangle then confirms.
    Service.SetDelay("SaveConfiguration", 1000);
    const json layout =
        json::parse(Session.HostControl("MenuLayout", {item}).toString().toStdString(), nullptr, false);
    const int id = MenuId(layout, "Exit...");
    ASSERT_GE(id, 0) << layout.dump();
    ASSERT_TRUE(Session.HostControl("ClickMenuItem", {item, id}).toBool());
    const std::optional<int> status = Manager->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << Errors();
    EXPECT_TRUE(SavedRectangle());
    // The item leaves the host's list once the tray side has ended.
    EXPECT_TRUE(WaitFor([&] { return !Session.HostControl("Items").toStringList().contains(item); }));
}

TEST_F(ManagerTest, AServiceThatHoldsOrDiesInTheLastSaveDelaysTheExitOnlyBriefly) {
    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies);
        ASSERT_NO_FATAL_FAILURE(StartManager());
        ASSERT_TRUE(WaitFor([&] { return UserWindowChannel::WindowExists(TrayClass); }));
        // One pass makes the service die at the save and the other holds the save unanswered;
        // either way the exit must finish within CallsWaitMs + Slack, which is 15000 ms.
        if (dies)
            Service.AbortAtNextCall("SaveConfiguration");
        else
            Service.Hold("SaveConfiguration");
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        EXPECT_TRUE(Ended(*Manager, CallsWaitMs + Slack)) << Errors();
        EXPECT_TRUE(WaitFor([&] { return !UserWindowChannel::WindowExists(TrayClass); }));
        Probe.reset();
        // The service is started again and the held call released, so that the next pass begins
        // with a working service.
        ASSERT_TRUE(Service.Start());
        Service.Release("SaveConfiguration");
    }
}

// ---- Window messages ---------------------------------------------------------------------------------

TEST_F(ManagerTest, RestoreShowsAHiddenWindowWithoutActivatingIt) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    Probe->Act("click", "btnHide");
    ASSERT_TRUE(WaitFor([&] { return !Visible(); }));
    // Other data of a WM_COPYDATA: refused, nothing done.
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 2, "/Message x"), 0);
    EXPECT_FALSE(Visible());
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_RESTORE), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));
    // Restore shows the window without activating it and opens no box, so the refused copy data
    // with 2 left nothing behind.
    EXPECT_FALSE(Active());
    EXPECT_TRUE(Modal()["modal"].is_null());
}

TEST_F(ManagerTest, MalformedRequestsGetZeroAndTheWindowGoesOn) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // Each bad frame must get 0, and a proper restore right after must still get 1, which proves
    // the channel is still up; the oversized case claims 65537 bytes, one over 65536.
    const struct {
        const char* Name;
        QByteArray Bytes;
    } cases[] = {
        {"wrong magic", Request("QWC2", WM_MANAGER_RESTORE, 0, {})},
        {"short", QByteArray("QWC1\x67\x95", 6)},
        {"data over 64 KiB", Request("QWC1", 74, 65537, QByteArray(65537, 'a'))},
        {"unknown message", Request("QWC1", 12345, 0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(UserWindowChannel::SendRaw(MainClass, c.Bytes), 0);
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_RESTORE), 1);
    }
    EXPECT_TRUE(Visible());
}

// ---- The window --------------------------------------------------------------------------------------

TEST_F(ManagerTest, TheSavedRectanglePlacesTheWindowInsideTheScreen) {
    // The saved text is left,top,right,bottom: 100,80,700,800 gives 700 - 100 = 600 wide and 800 -
    // 80 = 720 high. 1000,900,1600,1620 is the same size, moved so that it ends at the screen's
    // edges: 1280 - 600 = 680 and 800 - 720 = 80.
    const struct {
        const char* Name;
        const char* Saved;
        QRect Expected; // on the session's screen of 1280 x 800
    } cases[] = {
        {"inside", "100,80,700,800", QRect(100, 80, 600, 720)},
        {"beyond the bottom right", "1000,900,1600,1620", QRect(680, 80, 600, 720)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The setting is written before each start, so each pass reads its own rectangle.
        ASSERT_NO_FATAL_FAILURE(WriteSetting("Coord.fmMain", QString::fromLatin1(c.Saved)));
        ASSERT_NO_FATAL_FAILURE(StartManager());
        const json g = Probe->Find("fmMain")["globalGeometry"];
        EXPECT_EQ(QRect(g[0], g[1], g[2], g[3]), c.Expected) << g.dump();
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        ASSERT_TRUE(Ended(*Manager));
        Probe.reset();
    }
    // The smallest size: the width at creation, and 570 high.
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // With a properties list, find returns those properties of the widget by name.
    const json limits =
        Probe->Act("find", "fmMain", {{"properties", json::array({"minimumWidth", "minimumHeight"})}});
    EXPECT_EQ(limits["properties"]["minimumWidth"], 536) << limits.dump();
    EXPECT_EQ(limits["properties"]["minimumHeight"], 570) << limits.dump();
}

TEST_F(ManagerTest, AnExceptionInAHandlerIsLoggedAndTheProgramGoesOn) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // The request makes the probe throw in a handler, and the log must then name
    // EProbeTestException with its class and its message.
    EXPECT_TRUE(Probe->Request({{"action", "raise"}}).value("ok", false));
    EXPECT_TRUE(WaitFor([&] {
        return LogText().contains("Unhandled exception EProbeTestException in class ") &&
               LogText().contains(": Probe test exception");
    })) << LogText().toStdString();
    EXPECT_TRUE(Visible());
    // A restore that still gets 1 shows the window's message handling survived the exception.
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_RESTORE), 1);
}

} // namespace

// ---- The service and the pages -------------------------------------------------------------------------

class MainWindowTest : public ManagerTest {
protected:
    // Sets the fake service's GetSystemState reply: rcOK, an empty text and the state as a JSON
    // string in a variant.
    void SetState(const char* json) {
        Service.SetReply("GetSystemState", {rcOK, QString(), Variant(QString::fromUtf8(json))});
    }
    bool Shown(const char* name) { return Probe->Find(name).value("visible", false); }
    int Height(const char* name) { return Probe->Find(name)["geometry"][3].get<int>(); }
    // The tray asks for the state too: a caller's name counts only that program's calls.
    int CallsOf(const QString& method, const QString& caller = {}) {
        int n = 0;
        for (const TFakeService::TCall& call : Service.Calls())
            n += call.Method == method && (caller.isEmpty() || call.Caller == caller);
        return n;
    }
    bool Called(const TFakeService::TCall& wanted) {
        for (const TFakeService::TCall& call : Service.Calls())
            if (call == wanted) return true;
        return false;
    }
    void Broadcast(std::int32_t code, const QString& text) {
        // A broadcast is sent only once some client holds the pipe, so it is never sent into an
        // empty pipe.
        ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
        Service.Broadcast(code, text);
    }
    void CloseBox() {
        Probe->Act("click", "btnOk");
        ASSERT_TRUE(WaitFor([&] { return Modal()["modal"].is_null(); }));
    }
};

TEST_F(MainWindowTest, TheStartShowsTheServerListOnlyWithSavedCredentialsAndTakesTheServiceState) {
    SetState(R"({"ConnectionSate":10,"ConnectedServer":"X","PublicIP":"198.18.0.7","LocalIP":"198.18.0.8",)"
             R"("FirewallEnabled":true})");
    struct TCase {
        bool Save;
        const char* Credentials;
        bool Servers;
    };
    // Only SaveCredentials true with non-empty credentials opens the server list; false, or empty
    // credentials, open the sign-in page.
    for (const TCase& c :
         {TCase{true, "user:pass", true}, TCase{false, "user:pass", false}, TCase{true, "", false}}) {
        SCOPED_TRACE(::testing::Message() << c.Save << " '" << c.Credentials << "'");
        ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", {}, c.Save));
        ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", c.Credentials));
        ASSERT_NO_FATAL_FAILURE(StartManager());
        ASSERT_TRUE(WaitFor([&] { return Shown(c.Servers ? "fServers" : "fLogin"); }));
        EXPECT_FALSE(Shown(c.Servers ? "fLogin" : "fServers"));
        EXPECT_EQ(Shown("lServerGridHeader"), c.Servers);
        EXPECT_EQ(Shown("lVersionHeader"), !c.Servers);
        EXPECT_EQ(Shown("btnTopServersDedicated"), c.Servers);
        EXPECT_TRUE(Shown("btnTopServersAll"));
        EXPECT_EQ(Shown("btnTopSettings"), !c.Servers);
        // Six buttons of 156 need two rows at 536 wide; the sign-in group's two fit one.
        EXPECT_EQ(Height("lNavBar"), c.Servers ? 72 : 36);
        // Each field of the state reply must reach the store, whichever page opened.
        EXPECT_EQ(Store("ConnectionState"), "10");
        EXPECT_EQ(Store("LastConnectedServer"), "X");
        EXPECT_EQ(Store("LocalIP"), "198.18.0.8");
        EXPECT_EQ(Store("PublicIP"), "198.18.0.7");
        // The store keeps booleans as True and False.
        EXPECT_EQ(Store("FirewallEnabled"), "True");
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        ASSERT_TRUE(Ended(*Manager));
        // Connected at the exit: the kill switch is left alone.
        EXPECT_EQ(CallsOf("KillSwitch"), 0);
        Probe.reset();
    }
}

TEST_F(MainWindowTest, AnAbsentServiceIsStartedAndWaitedForBehindTheOverlay) {
    // With the pipe closed, the manager has to start the service and wait for it behind the
    // overlay.
    Service.ClosePipe();
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Debug", {}, true));
    Manager = &Session.Start("Quelmar", {}, true);
    Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
    ASSERT_TRUE(WaitFor([&] { return Visible(); })) << Errors();
    ASSERT_TRUE(WaitFor([&] { return Busy(); }));
    QElapsedTimer late;
    late.start();
    // The window answers meanwhile.
    while (late.elapsed() < 3000)
        ASSERT_TRUE(Probe->Find("fmMain").value("ok", false));
    EXPECT_TRUE(Busy());
    EXPECT_EQ(Store("ConnectionState"), "");
    EXPECT_TRUE(LogText().contains("[INFO]  [")) << LogText().toStdString();
    // The connecting line appears once even though the wait keeps checking the service.
    EXPECT_EQ(LogText().count("Connecting to Quelmar Service"), 1) << LogText().toStdString();
    // CheckAlive calls show that the manager keeps probing the service while it waits.
    EXPECT_TRUE(WaitFor([&] { return CallsOf("CheckAlive") >= 1; }));
    ASSERT_TRUE(Service.OpenPipe());
    // Opening the pipe ends the wait: the overlay goes and the state is read.
    ASSERT_TRUE(WaitFor([&] { return !Busy() && Store("ConnectionState") != ""; }));
    EXPECT_TRUE(WaitFor([&] { return Shown("fLogin"); }));
}

TEST_F(MainWindowTest, ExitWhileWaitingForTheServiceOrForItsStateEndsTheProgram) {
    // The first pass has no pipe at all; the second has the pipe open but holds GetSystemState, so
    // the start waits on the answer.
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "GetSystemState held" : "pipe missing");
        if (pipe) {
            ASSERT_TRUE(Service.OpenPipe());
            Service.Hold("GetSystemState");
        } else {
            Service.ClosePipe();
        }
        Manager = &Session.Start("Quelmar", {}, true);
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] { return Visible() && Busy(); })) << Errors();
        if (pipe) {
            // The caller filter leaves out the tray's own state calls, so this waits until the
            // manager itself has asked.
            ASSERT_TRUE(WaitFor([&] { return CallsOf("GetSystemState", "Quelmar") > 0; }));
        }
        EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        // Exit must end the process within CallsWaitMs + Slack in both waits.
        EXPECT_TRUE(Ended(*Manager, CallsWaitMs + Slack)) << Errors();
        Probe.reset();
    }
}

TEST_F(MainWindowTest, AServiceKilledDuringTheStateCallLeavesStateZero) {
    Service.AbortAtNextCall("GetSystemState");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // A killed call leaves the state at "0" rather than empty, so the start still counts as ended
    // and the sign-in page shows.
    EXPECT_EQ(Store("ConnectionState"), "0");
    EXPECT_TRUE(LogText().contains("[ERROR]")) << LogText().toStdString();
    EXPECT_TRUE(WaitFor([&] { return Shown("fLogin"); }));
}

TEST_F(MainWindowTest, EachServiceMessageHasItsReaction) {
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Debug", {}, true));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // Each of these five codes shows its text in a box, and the text must equal the raw string,
    // tags included.
    for (const std::int32_t code :
         {rcEventAlert, rcEventError, rcEventFatal, rcEventConnectionError, rcErrorException}) {
        SCOPED_TRACE(code);
        const QString text = QStringLiteral("<b>not bold</b> %1").arg(code);
        ASSERT_NO_FATAL_FAILURE(Broadcast(code, text));
        ASSERT_TRUE(WaitFor([&] { return ModalShows(text); })) << Modal().dump();
        ASSERT_NO_FATAL_FAILURE(CloseBox());
    }
    // 30 and the next save; 31 and the load update; 35 and the public address.
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventAppConnected, "Y"));
    // The disconnected record must lead to exactly one UpdateServersLoad call, checked below.
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventAppDisconnected, ""));
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventPublicIPChanged, "198.18.0.9"));
    EXPECT_TRUE(WaitFor([&] { return Store("PublicIP") == "198.18.0.9"; }));
    EXPECT_TRUE(WaitFor([&] { return CallsOf("UpdateServersLoad") == 1; }));
    // Hiding makes a save, which must carry Y from the connected record.
    Probe->Act("click", "btnHide");
    ASSERT_TRUE(WaitFor([&] {
        return Saves().join("|").contains(R"("FID":"LastConnectedServer","FValue":"Y")");
    })) << Saves().join("|").toStdString();
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_RESTORE), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));

    // 131: the box with its check box; ticked, the setting is sent and the next 131 shows nothing.
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventTempCustomDNS, "dns"));
    ASSERT_TRUE(WaitFor([&] { return ModalShows("dns"); })) << Modal().dump();
    ASSERT_TRUE(ModalShows("Don't show this message again")) << Modal().dump();
    Probe->Act("click", "chkBox");
    ASSERT_NO_FATAL_FAILURE(CloseBox());
    EXPECT_TRUE(WaitFor([&] { return Saves().join("|").contains("TempCustomDNSMsgDoNotShow"); }));
    // This second 131 must show nothing; that is checked below, once the later records have been
    // handled.
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventTempCustomDNS, "dns again"));
    // 21 and 22 log; an unknown code logs its Debug line only.
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventLog, "log line 21"));
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventLogFile, "log line 22"));
    ASSERT_NO_FATAL_FAILURE(Broadcast(99, "unknown"));
    // Waiting for this last address change gives the earlier records time to be handled before the
    // box and the log are checked.
    ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventPublicIPChanged, "198.18.0.10"));
    ASSERT_TRUE(WaitFor([&] { return Store("PublicIP") == "198.18.0.10"; }));
    EXPECT_TRUE(Modal()["modal"].is_null()) << Modal().dump();
    const QString log = LogText();
    // The log codes have their Text line and no Debug line; the others their Debug line.
    EXPECT_EQ(log.count("log line 21"), 1) << log.toStdString();
    EXPECT_EQ(log.count("log line 22"), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("[TEXT]  [")) << log.toStdString();
    EXPECT_TRUE(log.contains(" ('unknown')")) << log.toStdString();
    EXPECT_TRUE(log.contains(" ('198.18.0.10')")) << log.toStdString();
}

TEST_F(MainWindowTest, ConnectionStatesGoToTheStoreAndDecideTheKillSwitchAtExit) {
    SetState(R"({"ConnectionSate":10,"ConnectedServer":"A"})");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    struct TCase {
        std::int32_t Code;
        const char* LastConnected;
        const char* LastTried;
    };
    // Connecting keeps A as last connected and sets S as last tried; connected and then not
    // connected leave S in both.
    for (const TCase& c : {TCase{rcStateConnecting, "A", "S"}, TCase{rcStateConnected, "S", "S"},
                           TCase{rcStateNotConnected, "S", "S"}}) {
        SCOPED_TRACE(c.Code);
        ASSERT_NO_FATAL_FAILURE(Broadcast(c.Code, "S"));
        ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") == std::to_string(c.Code); }));
        EXPECT_EQ(Store("LastConnectedServer"), c.LastConnected);
        EXPECT_EQ(Store("LastTriedServer"), c.LastTried);
    }
    // Connected to A at the start, then to S: in 10 and 12 the exit leaves the kill switch alone (the
    // start test's exits), in 11 it turns it off.
    EXPECT_EQ(CallsOf("KillSwitch"), 0);
    // The last state is 11, so this exit must turn the kill switch off.
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
    ASSERT_TRUE(Ended(*Manager));
    EXPECT_TRUE(Called({"KillSwitch", {"false"}}));
    // The last connected server and its time went to the service as pending settings.
    const QString saves = Saves().join("|");
    EXPECT_TRUE(saves.contains(R"("FID":"LastConnectedServer","FValue":"S")")) << saves.toStdString();
    // The time must be a plain number of milliseconds, captured as group 1.
    const QRegularExpressionMatch time =
        QRegularExpression(R"("FID":"LastConnectedTime","FValue":(\d+))").match(saves);
    ASSERT_TRUE(time.hasMatch()) << saves.toStdString();
    // Milliseconds since 1 January of year 1: 2000-01-01 is 63082368000000.
    EXPECT_GT(time.captured(1).toLongLong(), 63082368000000LL);
}

TEST_F(MainWindowTest, HandedOverConnectAndDisconnectCallTheService) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // Without credentials: the box, no call.
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /Connect"), 1);
    // The handed-over /Connect opens this box because no credentials are set.
    ASSERT_TRUE(WaitFor([&] { return ModalShows("Please specify valid credentials"); })) << Modal().dump();
    ASSERT_NO_FATAL_FAILURE(CloseBox());
    EXPECT_EQ(CallsOf("Connect"), 0);
    Probe->Act("click", "btnHide");
    ASSERT_TRUE(WaitFor([&] { return !Visible(); }));
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
    ASSERT_TRUE(Ended(*Manager));
    Probe.reset();

    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", "user:pass"));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // No server known: nothing is called.
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /connect"), 1);
    // /connect names no server and calls nothing; /CONNECT in upper case with a quoted name calls
    // Connect with the name whole, blank included.
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /CONNECT \"X Y\""), 1);
    ASSERT_TRUE(WaitFor([&] { return CallsOf("Connect") == 1; }));
    EXPECT_TRUE(Called({"Connect", {"X Y", "user:pass"}}));
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /disconnect"), 1);
    ASSERT_TRUE(WaitFor([&] { return CallsOf("Disconnect") == 1; }));
    // Hiding and showing the window repeats neither.
    Probe->Act("click", "btnHide");
    ASSERT_TRUE(WaitFor([&] { return !Visible(); }));
    EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_RESTORE), 1);
    // Waiting until the window is also not busy lets any repeat caused by the show have happened
    // before the counts are checked.
    ASSERT_TRUE(WaitFor([&] { return Visible() && !Busy(); }));
    EXPECT_EQ(CallsOf("Connect"), 1);
    EXPECT_EQ(CallsOf("Disconnect"), 1);
}

TEST_F(MainWindowTest, AHandedOverServerGoesToTheServiceAsNamedNeverAsTheListsRow) {
    const QString folder = TShell::GetKnownPath(FOLDERID_ProgramData) + "/Quelmar/Configs";
    // Two config files make the list Alpha and Beta; UpdateServersOnAppStart false keeps the start
    // from updating the list.
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* name : {"Alpha", "Beta"})
        WriteFile(folder + "/" + name + ".ovpn", "client\r\nproto udp\r\nremote 198.18.0.9 1194\r\n");
    ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", {}, true));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", "user:pass"));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("UpdateServersOnAppStart", {}, false));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // The list holds the catalogue, its first row selected.
    ASSERT_TRUE(WaitFor([&] { return Store("SelectedServer") != ""; })) << LogText().toStdString();

    // "beta" matches Beta and goes in the list's spelling with no warning; names not in the list
    // go to the service as typed, and the log shows their control characters as "?".
    const struct {
        const char* Line;
        const char* Connected;
        const char* Warned; // the name as the log shows it; none for a known server
    } cases[] = {
        {"Quelmar /Connect \"Gamma Delta\"", "Gamma Delta", "Gamma Delta"},
        {"Quelmar /Connect beta", "Beta", nullptr},
        {"Quelmar /Connect \"Eps\nilon\x1b[2K\"", "Eps\nilon\x1b[2K", "Eps?ilon?[2K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const int before = CallsOf("Connect");
        EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, c.Line), 1);
        ASSERT_TRUE(WaitFor([&] { return CallsOf("Connect") == before + 1; }));
        TFakeService::TCall last;
        for (const TFakeService::TCall& call : Service.Calls())
            if (call.Method == "Connect") last = call;
        EXPECT_EQ(last, (TFakeService::TCall{"Connect", {c.Connected, "user:pass"}}));
        if (c.Warned) {
            EXPECT_TRUE(WaitFor([&] {
                return LogText().contains(
                    QStringLiteral("Server '%1' is not in the server list").arg(QString::fromUtf8(c.Warned)));
            })) << LogText().toStdString();
        }
    }
    // Exactly two warnings: a known server never warns.
    EXPECT_EQ(LogText().count("is not in the server list"), 2) << LogText().toStdString();
    // No line of the log was started by a name.
    for (const QString& line : LogText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_FALSE(line.startsWith(QLatin1String("ilon"))) << line.toStdString();
}

TEST_F(MainWindowTest, ALostPipeIsTriedAgainInTheBackground) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    // Closing the pipe must set state 11 in the store.
    Service.ClosePipe();
    ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") == "11"; }));
    // The new state is set before the pipe opens, so the background reconnect reads it.
    SetState(R"({"ConnectionSate":10,"ConnectedServer":"X"})");
    ASSERT_TRUE(Service.OpenPipe());
    bool busySeen = false;
    EXPECT_TRUE(WaitFor(
        [&] {
            // busySeen latches if the overlay ever shows during the background retry, and it must
            // never show.
            busySeen = busySeen || Busy();
            return Store("ConnectionState") == "10" && Store("LastConnectedServer") == "X";
        },
        ReconnectMs + Slack));
    EXPECT_FALSE(busySeen);
}

// Records sent while the pipe was down are lost; whatever brings the pipe back reads the state again, before
// the call it was brought back for. A state record handled while that read is awaited is newer than its
// answer and stands.
TEST_F(MainWindowTest, APipeBackForACallTakesTheServiceStateUnlessARecordCameMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // Loses the pipe, waits until the manager marks state 11, and reopens the pipe with no
    // reconnect forced.
    const auto loseThePipe = [&] {
        ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
        Service.ClosePipe();
        ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") == "11"; }));
        ASSERT_TRUE(Service.OpenPipe());
    };
    ASSERT_NO_FATAL_FAILURE(loseThePipe());
    SetState(R"({"ConnectionSate":10,"ConnectedServer":"X"})");
    const size_t before = Service.Calls().size();
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /Disconnect"), 1);
    ASSERT_TRUE(WaitFor([&] { return CallsOf("Disconnect") == 1; }));
    const std::vector<TFakeService::TCall> calls = Service.Calls();
    QStringList order;
    // Only the manager's own state reads and disconnects after the pipe came back are kept, to
    // check that the state read came first.
    for (size_t i = before; i < calls.size(); ++i)
        if (calls[i].Caller == "Quelmar" && (calls[i].Method == "GetSystemState" || calls[i].Method == "Disconnect"))
            order << calls[i].Method;
    EXPECT_EQ(order, QStringList({"GetSystemState", "Disconnect"}));
    EXPECT_EQ(Store("ConnectionState"), "10");
    EXPECT_EQ(Store("LastConnectedServer"), "X");

    // The answer says connecting, but the record that it connected came while it was on its way.
    ASSERT_NO_FATAL_FAILURE(loseThePipe());
    SetState(R"({"ConnectionSate":12,"ConnectedServer":"Y"})");
    // The state answer is delayed 10000 ms, so connected (10) broadcast meanwhile is handled
    // before the answer's 12 arrives and must stand.
    Service.SetDelay("GetSystemState", 10000);
    const int states = CallsOf("GetSystemState", "Quelmar");
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /Disconnect"), 1);
    ASSERT_TRUE(WaitFor([&] { return CallsOf("GetSystemState", "Quelmar") > states; }));
    ASSERT_NO_FATAL_FAILURE(Broadcast(10, "Y"));
    ASSERT_TRUE(WaitFor([&] { return CallsOf("Disconnect") == 2; }));
    EXPECT_EQ(Store("ConnectionState"), "10");
}

// Escape while the search panel still slides open closes it all the same: left open, it would lie over the
// navigation buttons and take their clicks.
TEST_F(MainWindowTest, EscapeWhileTheSearchPanelOpensClosesIt) {
    ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", {}, true));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", "user:pass"));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Shown("fServers"); }));
    // The panel's x is positive when closed and 0 when fully open.
    const auto x = [&] { return Probe->Find("pnlNavSearch")["geometry"][0].get<int>(); };
    const int closed = x();
    ASSERT_GT(closed, 0);
    // The key follows the click at once: the panel's slide of 0.2 s has only begun.
    Probe->Act("click", "btnSearch");
    Probe->Act("key", "edtSearchServers", {{"key", "Escape"}});
    // 1000 ms is well past the 0.2 s slide, so a panel that kept sliding would have reached 0.
    QThread::msleep(1000);
    EXPECT_EQ(x(), closed);
    // A second click must still open the panel fully, so the button still takes clicks.
    Probe->Act("click", "btnSearch");
    EXPECT_TRUE(WaitFor([&] { return x() == 0; })) << x();
}

TEST_F(MainWindowTest, BadRecordsNeitherFreezeNorEndTheWindow) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    // A record of no known code whose text is lone surrogates and an odd byte, and an empty record.
    QByteArray garbage = QByteArray::fromHex("39300000"
                                             "05000000"
                                             "00d800dcff"
                                             "0000");
    Service.BroadcastRaw(garbage);
    Service.BroadcastRaw(QByteArray(10, '\0'));
    // An oversized record is sent between the bad ones and the good one.
    Service.BroadcastOversized(rcEventPublicIPChanged);
    // The good record after the bad ones must still reach the store, so the pipe reader kept
    // going.
    Service.Broadcast(rcEventPublicIPChanged, "198.18.0.11");
    EXPECT_TRUE(WaitFor([&] { return Store("PublicIP") == "198.18.0.11"; }));
    EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));
}

TEST_F(MainWindowTest, AnUpdateOpensTheDownloadPageOnlyWithOk) {
    // A stand-in for the desktop's opener records what it was asked to open.
    QTemporaryDir bin;
    // The session's user runs it and writes the record beside it.
    if (Session.Uid()) {
        // -1 keeps the group; only the owner becomes the session's user.
        ASSERT_EQ(::chown(QFile::encodeName(bin.path()).constData(), *Session.Uid(), -1), 0);
    }
    const QString record = bin.path() + "/opened";
    QFile opener(bin.path() + "/xdg-open");
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    // The script appends its arguments as one line to the record file.
    opener.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(record).toUtf8());
    opener.close();
    // Mode 755: everyone may read and run the script, and only the owner may write it.
    ASSERT_TRUE(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                      QFileDevice::ReadOther | QFileDevice::ExeOther));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("QuelmarDownloadPage", "https://198.18.0.1/download"));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Debug", {}, true));
    // The temporary folder comes first in PATH, so this xdg-open is the one found.
    Manager =
        &Session.Start("Quelmar", {}, true, {"PATH=" + bin.path() + ":" + qEnvironmentVariable("PATH")});
    Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
    ASSERT_TRUE(WaitFor([&] { return Visible() && !Busy() && Store("ConnectionState") != ""; })) << Errors();

    // Cancel comes first, then Ok: only the Ok click may open the page.
    for (const char* button : {"btnCancel", "btnOk"}) {
        SCOPED_TRACE(button);
        ASSERT_NO_FATAL_FAILURE(Broadcast(rcEventNewVersionAvailable, "ignored text"));
        ASSERT_TRUE(WaitFor([&] { return Modal().value("class", "") == "Quelmar::TMessageBox"; }))
            << Modal().dump();
        Probe->Act("click", button);
        ASSERT_TRUE(WaitFor([&] { return Modal()["modal"].is_null(); }));
    }
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(record); })) << LogText().toStdString() << Errors();
    // Time for a second opening, which must not come.
    QThread::msleep(500);
    QFile opened(record);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    // Exactly one line: the Cancel click opened nothing.
    EXPECT_EQ(opened.readAll(), "https://198.18.0.1/download\n");
}

TEST_F(MainWindowTest, AServiceDyingDuringConnectLeavesNoBoxAndThePipeComesBackByItself) {
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", "user:pass"));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    // The service dies at the Connect call itself.
    Service.AbortAtNextCall("Connect");
    EXPECT_EQ(UserWindowChannel::SendCopyData(MainClass, 1, "Quelmar /Connect X"), 1);
    // The stored text is no sealed pair, so the sign-in page logs an error of its own first.
    ASSERT_TRUE(WaitFor([&] {
        return LogText().contains("[ERROR]") && LogText().contains("Accessing Quelmar service");
    })) << LogText().toStdString();
    // The dead service leaves state 11 and no box, and the window still answers.
    ASSERT_TRUE(WaitFor([&] { return Store("ConnectionState") == "11"; }));
    EXPECT_TRUE(Modal()["modal"].is_null()) << Modal().dump();
    EXPECT_TRUE(Probe->Find("fmMain").value("ok", false));

    // Once the service is up again, the manager's background retry must reconnect within
    // ReconnectMs + Slack, which is 20000 ms.
    ASSERT_TRUE(Service.Start());
    EXPECT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }, ReconnectMs + Slack));
}
