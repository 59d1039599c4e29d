// The manager's sign-in page, connection log and private servers in a private desktop session, with the
// fake service and the real tray: where the focus starts, what signing in keeps and sends, the damaged and
// the missing key, the log lines and their copy on the X clipboard, and adding a private server.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "DesktopSession.h"
#include "FakeService.h"
#include "FileHelpers.h"
#include "Paths.h"
#include "ProbeClient.h"
#include "Quelmar.Security.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

// Runs the manager from a private copy of its programs in a private desktop session with a fake
// system service, and drives its pages through the probe client. SetUp checks the copy and the
// session, starts the service, points the window channel's runtime folder at the session and
// creates the machine key. Settings are written to the registry before StartManager so that the
// manager starts with them. What signing in keeps is checked in three places: the manager's store
// through the probe, the SaveConfiguration calls recorded by the fake service, and the sealed text
// as opened by the credentials tool. The log folder and the X clipboard are read directly.
const QString MainClass = QStringLiteral("FMTfmMain");
// The main form is expected to answer this message with 1 and then end, which ExitManager checks.
constexpr std::uint32_t WM_MANAGER_EXIT = 38246;

// The manager, the tray and the credentials tool from a folder of the test's own: the credentials text is
// bound to the program folder, and a tray that ends kills every manager of its folder.
struct TOwnPrograms {
    QTemporaryDir Programs;
    bool Copied = false;
    // Copied stays true only if all three copies succeed; the && skips the remaining copies after
    // the first failure.
    TOwnPrograms() {
        Copied = true;
        // Only the file name is kept at the destination, so "tests/credentials_tool" lands as
        // credentials_tool directly in the temporary folder.
        for (const char* program : {"bin/Quelmar", "bin/QuelmarTray", "tests/credentials_tool"})
            Copied = Copied && QFile::copy(QStringLiteral(QUELMAR_BINARY_DIR "/") + program,
                                           Programs.path() + "/" + QFileInfo(program).fileName());
    }
    TDesktopSession::TOptions Options() const {
        TDesktopSession::TOptions options;
        options.ProgramFolder = Programs.path();
        return options;
    }
};

// TOwnPrograms is the first base, so its folder is filled before the Session member is built from
// Options(). Base classes are constructed before members.
class SignInTest : private TOwnPrograms, public ::testing::Test {
protected:
    // Each step is a fatal check, so a test never runs against a half-made environment. The
    // machine key is created again for each test; the missing-key test deletes it afterwards.
    void SetUp() override {
        ASSERT_TRUE(Copied);
        ASSERT_TRUE(Session.IsRunning());
        ASSERT_TRUE(Service.Start());
        Runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", Session.RuntimeFolder());
        QString error;
        ASSERT_TRUE(Security::CreateMachineKey(&error)) << error.toStdString();
    }

    // The flag takes precedence over the text, and with neither set nothing is written. An empty
    // QString still counts as text, so the "nothing stored" case writes an empty Credentials
    // value.
    static void WriteSetting(const QString& name, const std::optional<QString>& text,
                             std::optional<bool> flag = {}) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Quelmar", true));
        if (flag)
            reg.WriteBool(name, *flag);
        else if (text)
            reg.WriteString(name, *text);
    }

    // The credentials text as the manager's program folder makes and opens it, by the tool beside it.
    std::optional<QString> Tool(const char* operation, const QString& text) {
        // Runs the copied tool with the operation and the text as its two arguments. A timeout
        // after Guard milliseconds or a nonzero exit code gives nullopt; otherwise the whole
        // standard output is returned.
        QProcess tool;
        tool.start(Programs.path() + "/credentials_tool", {operation, text});
        if (!tool.waitForFinished(Guard) || tool.exitCode() != 0) return std::nullopt;
        return QString::fromUtf8(tool.readAllStandardOutput());
    }
    QString Seal(const QString& user, const QString& password) {
        // Joins the pair with CRLF, the same separator that Open splits on. If the tool fails, the
        // result is an empty string, which callers check.
        return Tool("protect", user + "\r\n" + password).value_or(QString());
    }
    // The user name and the password; empty when the text does not open.
    QStringList Open(const QString& text) {
        const std::optional<QString> plain = Tool("open", text);
        // Text that does not open gives an empty list; opened text without a CRLF gives a single
        // element.
        return plain ? plain->split(QStringLiteral("\r\n")) : QStringList();
    }

    // Waits until the main form is visible, so the probe can answer questions about the pages.
    void StartManager() {
        Manager = &Session.Start("Quelmar", {}, true);
        Probe = std::make_unique<TProbeClient>(Session, *Manager, "manager");
        ASSERT_TRUE(WaitFor([&] { return Visible("fmMain"); })) << Errors();
    }
    // Uses EXPECT, so a failed exit is reported while the loop in the first test still continues.
    // Dropping the probe lets the next StartManager connect a new one.
    void ExitManager() {
        EXPECT_EQ(UserWindowChannel::SendMessage(MainClass, WM_MANAGER_EXIT), 1);
        EXPECT_TRUE(Manager->Wait().has_value());
        Probe.reset();
    }
    bool Visible(const QString& name) { return Probe->Find(name).value("visible", false); }
    std::string Text(const QString& name) { return Probe->Find(name).value("text", std::string()); }
    bool PasswordEmpty() { return Probe->Find("fLogin/edtCredPassword").value("empty", false); }
    // Asks for the "checked" property explicitly; a reply without it counts as unchecked.
    bool Checked(const QString& name) {
        const json found = Probe->Act("find", name, {{"properties", {"checked"}}});
        return found["properties"].value("checked", false);
    }
    std::string Focus() {
        const json focus = Probe->Act("focus", "fmMain");
        // Returns an empty string when the reply carries no focus name, so comparisons fail
        // instead of throwing.
        return focus["focus"].is_string() ? focus["focus"].get<std::string>() : std::string();
    }
    // Reads a value kept inside the running manager; a missing value gives an empty string.
    QString Store(const QString& key) {
        const json reply = Probe->Request({{"action", "store"}, {"key", key.toStdString()}});
        return QString::fromStdString(reply.value("value", std::string()));
    }
    void Type(const QString& name, const QString& text) {
        Probe->Act("type", name, {{"text", text.toStdString()}});
    }
    void Click(const QString& name) { Probe->Act("click", name); }
    bool ModalShows(const QString& text) {
        const json modal = Probe->Request({{"action", "modal"}});
        for (const json& t : modal.value("texts", json::array()))
            if (QString::fromStdString(t.get<std::string>()) == text) return true;
        return false;
    }
    std::string Errors() { return Session.ErrorLog("Quelmar").toStdString(); }

    QString LogFolder() const { return Session.Folder() + QStringLiteral("/state/Quelmar/Logs"); }
    // Concatenates every file in the log folder in listed order; if the folder is missing, the
    // result is empty.
    QString LogText() {
        QString text;
        for (const QString& f : QDir(LogFolder()).entryList(QDir::Files)) {
            QFile file(LogFolder() + "/" + f);
            if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    // The change texts of the SaveConfiguration calls that carry the sign-in's settings (Credentials,
    // SaveCredentials).
    QStringList CredentialSaves() {
        // The filter is a substring match on the first argument, so it also catches changes that
        // carry only SaveCredentials. The service's calls accumulate, so callers compare counts
        // against an earlier value.
        QStringList saves;
        for (const TFakeService::TCall& call : Service.Calls())
            if (call.Method == QLatin1String("SaveConfiguration") &&
                call.Args.value(0).contains(QLatin1String("Credentials")))
                saves.append(call.Args.value(0));
        return saves;
    }
    // The value of an item in a change text; nullopt when the item is not in it.
    static std::optional<json> Item(const QString& changes, const char* name) {
        // Parses without throwing, so invalid text gives nullopt. The first item with a matching
        // FID wins. A present item without an FValue, or with a null one, gives a null json, which
        // is different from nullopt.
        const json items = json::parse(changes.toStdString(), nullptr, false);
        if (!items.is_array()) return std::nullopt;
        for (const json& item : items)
            if (item.value("FID", std::string()) == name) return item.value("FValue", json());
        return std::nullopt;
    }

    // Signs in with what the page holds and waits for the server list.
    void SignInWithTypedPair(bool save);
    // The login page hides once signing in has moved on to the server list.
    void SignIn() {
        Click("fLogin/btnServerList");
        ASSERT_TRUE(WaitFor([&] { return !Visible("fLogin"); })) << Errors();
    }

    // Declared in this order because the service is built on the session's system bus.
    TDesktopSession Session{Options()};
    TFakeService Service{Session.SystemBus()};
    std::unique_ptr<ScopedEnv> Runtime;
    // Points at a process object owned by the session and is replaced by each StartManager.
    TSessionProcess* Manager = nullptr;
    std::unique_ptr<TProbeClient> Probe;
};

// Each case starts and exits its own manager in the same session and service, with Credentials
// stored but SaveCredentials false. The focus must start in the first empty field, and only a
// click on the box sends exactly one new save.
TEST_F(SignInTest, TheFocusStartsInTheFirstEmptyFieldAndStartingStoresNothing) {
    struct TCase {
        const char* Name;
        const char* User;
        const char* Password;
        bool Damaged;
        const char* Focus;
    };
    const TCase cases[] = {
        {"nothing stored", nullptr, nullptr, false, "edtCredUsername"},
        {"no password", "alice", "", false, "edtCredPassword"},
        {"both", "alice", "s3cret", false, "btnServerList"},
        {"damaged", nullptr, nullptr, true, "edtCredUsername"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QString stored;
        if (c.User) stored = Seal(c.User, c.Password);
        // A fixed text that the manager fails to open; the case expects the failure to be logged.
        if (c.Damaged) stored = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        // Sealing must have worked whenever a user name is given.
        ASSERT_TRUE(!c.User || !stored.isEmpty());
        // Stored but not to be used at start: the page shows it.
        ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", stored));
        ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", {}, false));
        // Calls from earlier cases are still recorded, so only the growth is counted.
        const qsizetype savesBefore = CredentialSaves().size();
        ASSERT_NO_FATAL_FAILURE(StartManager());
        ASSERT_TRUE(WaitFor([&] { return Visible("fLogin") && Focus() == c.Focus; })) << Focus() << "\n"
                                                                                      << Errors();
        EXPECT_EQ(Text("fLogin/edtCredUsername"), c.User ? c.User : "");
        // The password field is empty both when nothing is stored and when the stored password is
        // "".
        EXPECT_EQ(PasswordEmpty(), !c.Password || !*c.Password);
        EXPECT_FALSE(Checked("fLogin/chkCredSave"));
        EXPECT_EQ(LogText().contains("Failed to get credentials: "), c.Damaged) << LogText().toStdString();
        // The page's own loading sends nothing; the box, ticked by the user, does.
        Click("fLogin/chkCredSave");
        EXPECT_TRUE(WaitFor([&] { return CredentialSaves().size() > savesBefore; }));
        EXPECT_EQ(CredentialSaves().size(), savesBefore + 1) << CredentialSaves().join('\n').toStdString();
        // Exits before the next case, so that case starts a fresh manager that reads the new
        // settings.
        ExitManager();
    }
}

// Signs in with a pair typed, the box ticked or not, and checks what is kept and what is sent.
void SignInTest::SignInWithTypedPair(bool save) {
    // Types a user name with surrounding spaces and a password with a space and a quote,
    // optionally ticks the box, then signs in.
    const qsizetype savesBefore = CredentialSaves().size();
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Visible("fLogin"); })) << Errors();
    Type("fLogin/edtCredUsername", " alice ");
    Type("fLogin/edtCredPassword", "pa ss\"w0rd");
    if (save) Click("fLogin/chkCredSave");
    // Continues only when the box shows the wanted state, so the save check below concerns that
    // state.
    ASSERT_TRUE(WaitFor([&] { return Checked("fLogin/chkCredSave") == save; }));
    ASSERT_NO_FATAL_FAILURE(SignIn());

    // The user name trimmed, the password as typed, for this run whatever the box says.
    const QString credentials = Store("credentials");
    EXPECT_EQ(Open(credentials), QStringList({"alice", "pa ss\"w0rd"}));
    // What the service was last told of each item in this run.
    const auto latest = [&](const char* name) {
        std::optional<json> value;
        for (const QString& changes : CredentialSaves().mid(savesBefore))
            if (const std::optional<json> item = Item(changes, name)) value = item;
        return value;
    };
    if (save) {
        // The save can arrive after the page has changed, so it is waited for.
        ASSERT_TRUE(WaitFor([&] { return latest("Credentials").has_value(); }));
        EXPECT_EQ(latest("SaveCredentials"), std::optional<json>(true));
        const std::optional<json> kept = latest("Credentials");
        // Checked before get<std::string>, which would throw on any other type.
        ASSERT_TRUE(kept->is_string()) << kept->dump();
        EXPECT_EQ(Open(QString::fromStdString(kept->get<std::string>())),
                  QStringList({"alice", "pa ss\"w0rd"}));
    } else {
        // Unticked, nothing is kept beyond this run.
        EXPECT_FALSE(latest("Credentials").value_or(json()).is_string());
    }
    // Neither the plain password nor a part of it may appear in any argument sent to the service.
    for (const TFakeService::TCall& call : Service.Calls())
        EXPECT_FALSE(call.Args.join(' ').contains("pa ss")) << call.Method.toStdString();
    ExitManager();
    // Read after the manager has ended; neither the password nor the first 40 characters of the
    // sealed text may be in the logs.
    EXPECT_FALSE(LogText().contains("pa ss")) << LogText().toStdString();
    EXPECT_FALSE(LogText().contains(credentials.left(40)));
}

TEST_F(SignInTest, SigningInWithTheBoxTickedKeepsThePairSealed) {
    SignInWithTypedPair(true);
}

TEST_F(SignInTest, SigningInWithTheBoxClearKeepsThePairForThisRunOnly) {
    SignInWithTypedPair(false);
}

// Ticking the box sends a save that carries the sealed pair. Unticking sends SaveCredentials false
// with Credentials null, while the manager still holds the pair for this run.
TEST_F(SignInTest, UntickingTheBoxDeletesTheStoredPairAtOnceAndKeepsItForThisRun) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Visible("fLogin"); })) << Errors();
    Type("fLogin/edtCredUsername", "alice");
    Type("fLogin/edtCredPassword", "s3cret");
    Click("fLogin/chkCredSave");
    // Exact counts hold because each test gets a new fixture, and so a new service with no
    // recorded calls.
    ASSERT_TRUE(WaitFor([&] { return CredentialSaves().size() == 1; })) << Errors();
    EXPECT_TRUE(Item(CredentialSaves().last(), "Credentials").value_or(json()).is_string());
    Click("fLogin/chkCredSave");
    ASSERT_TRUE(WaitFor([&] { return CredentialSaves().size() == 2; })) << Errors();
    EXPECT_EQ(Item(CredentialSaves().last(), "SaveCredentials"), json(false));
    // The item must be present with a null value, not missing.
    EXPECT_EQ(Item(CredentialSaves().last(), "Credentials"), std::optional<json>(json()));
    EXPECT_EQ(Open(Store("credentials")), QStringList({"alice", "s3cret"}));
}

TEST_F(SignInTest, LeavingWithAnEmptyUserNameForgetsTheCredentials) {
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", Seal("alice", "s3cret")));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", {}, false));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Text("fLogin/edtCredUsername") == "alice"; })) << Errors();
    // Selecting everything and deleting it empties the user name that the manager filled in from
    // the stored pair.
    Probe->Act("key", "fLogin/edtCredUsername", {{"key", "Ctrl+A"}});
    Probe->Act("key", "fLogin/edtCredUsername", {{"key", "Backspace"}});
    ASSERT_TRUE(WaitFor([&] { return Text("fLogin/edtCredUsername").empty(); }));
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(WaitFor([&] { return !CredentialSaves().isEmpty(); }));
    EXPECT_EQ(Store("credentials"), QString());
    EXPECT_EQ(Item(CredentialSaves().last(), "Credentials"), std::optional<json>(json()));
}

// The key that SetUp created is deleted before start. Signing in must then log the crypto error,
// send no save and store nothing, while the main form stays up.
TEST_F(SignInTest, WithoutTheMachineKeyStoringFailsLoudlyAndSendsNothing) {
    ASSERT_TRUE(QFile::remove(Paths::MachineKeyFile()));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Visible("fLogin"); })) << Errors();
    Type("fLogin/edtCredUsername", "alice");
    Type("fLogin/edtCredPassword", "s3cret");
    ASSERT_TRUE(WaitFor([&] { return Text("fLogin/edtCredUsername") == "alice"; }));
    Click("fLogin/btnServerList");
    EXPECT_TRUE(WaitFor([&] { return LogText().contains("Unhandled exception ECryptoError in class"); }))
        << LogText().toStdString();
    EXPECT_TRUE(CredentialSaves().isEmpty());
    EXPECT_EQ(Store("credentials"), QString());
    // The program goes on.
    EXPECT_TRUE(Visible("fmMain"));
}

// ---- The connection log ----------------------------------------------------------------------------

TEST_F(SignInTest, TheLogShowsTheServiceLogLinesAndCopiesThemToTheClipboard) {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // The log page collects from its making on, before it is ever shown; lines from before it are not its.
    ASSERT_TRUE(WaitFor([&] { return Probe->Find("fLog").value("ok", false) && Visible("fLogin"); }))
        << Errors();
    // Waits until the manager is connected to the service's pipe; lines broadcast earlier would
    // reach no one.
    ASSERT_TRUE(WaitFor([&] { return Service.PipeClients() > 0; }));
    // The expected pattern below admits only the two lines broadcast with 23, so the line sent
    // with 22 must not be shown.
    Service.Broadcast(23, "Connected");
    Service.Broadcast(22, "file line");
    Service.Broadcast(23, "<b>not bold</b>");
    Type("fLogin/edtCredUsername", "alice");
    ASSERT_NO_FATAL_FAILURE(SignIn());
    // A click while a page is being made lands on the busy overlay, as a user's would.
    const auto ready = [&](const QString& button) { return Visible(button) && !Visible("pnlTopHover"); };
    // Each click waits for its button to be visible and for the hover panel to be gone.
    ASSERT_TRUE(WaitFor([&] { return ready("btnSettings"); })) << Errors();
    Click("btnSettings");
    ASSERT_TRUE(WaitFor([&] { return ready("btnTopSettingsLog"); })) << Errors();
    Click("btnTopSettingsLog");
    ASSERT_TRUE(WaitFor([&] { return Visible("fLog"); })) << Errors();
    // Anchored at both ends, it requires exactly those two lines, each behind an [hh:mm:ss] stamp,
    // with the markup shown as plain text.
    const QRegularExpression expected(
        QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] Connected\n\\[\\d\\d:\\d\\d:\\d\\d\\] <b>not bold</b>$"));
    QString shown;
    ASSERT_TRUE(WaitFor([&] {
        shown = QString::fromStdString(Text("mmoLog"));
        return expected.match(shown).hasMatch();
    })) << shown.toStdString();

    // Clicking lblCustomDNSApply on the log page is expected to put the shown text on the
    // clipboard.
    Click("lblCustomDNSApply");
    QString copied;
    EXPECT_TRUE(WaitFor([&] {
        // A new reader runs on each attempt, because the copy may not have been made yet. Lines
        // are read until one comes back null after 5000 ms or at the end and are joined with "\n",
        // which rebuilds the copied text without the reader's final line end.
        TSessionProcess& reader = Session.Start(QUELMAR_BINARY_DIR "/tests/clipboard_reader");
        copied.clear();
        for (QString line = reader.ReadLine(5000); !line.isNull(); line = reader.ReadLine(5000))
            copied += (copied.isEmpty() ? "" : "\n") + line;
        reader.Wait();
        return copied == shown;
    })) << copied.toStdString();
}

// ---- Private servers ---------------------------------------------------------------------------------

TEST_F(SignInTest, APrivateServerAddedInTheDialogIsListedAtOnce) {
    // Two profiles are placed in the shared profile folder before start. The saved pair, with the
    // box ticked and no server refresh at start, lets the manager open straight on the server
    // list.
    const QString profiles = TShell::GetKnownPath(FOLDERID_ProgramData) + "/Quelmar/Configs";
    // Shared with the group of the manager's users, as the service makes it: the manager writes the profile.
    ASSERT_TRUE(FileHelpers::MakeSharedFolder(profiles));
    if (TestUser()) {
        // Passing -1 keeps the owner and changes only the group, to the test user's.
        ASSERT_EQ(::chown(QFile::encodeName(profiles).constData(), -1, TestUser()->Gid), 0);
    }
    WriteFile(profiles + "/Zprivate.ovpn", "client\r\nproto udp\r\nremote 198.18.255.1 1194\r\n");
    WriteFile(profiles + "/Germany-Frankfurt.ovpn", "proto udp\r\nremote 198.18.0.10 1194\r\n");
    ASSERT_NO_FATAL_FAILURE(WriteSetting("Credentials", Seal("alice", "s3cret")));
    ASSERT_NO_FATAL_FAILURE(WriteSetting("SaveCredentials", {}, true));
    // No refresh of the list at start, which the fake service would never end.
    ASSERT_NO_FATAL_FAILURE(WriteSetting("UpdateServersOnAppStart", {}, false));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_TRUE(WaitFor([&] { return Visible("btnTopServersDedicated"); })) << Errors();
    ASSERT_TRUE(WaitFor([&] {
        return Probe->Act("cells", "fServers/grdServers").dump().find("Germany") != std::string::npos;
    })) << Probe->Act("cells", "fServers/grdServers").dump();
    Click("btnTopServersDedicated");
    ASSERT_TRUE(WaitFor([&] { return Visible("fServers/btnAdd"); })) << LogText().toStdString() << Errors();

    struct TCase {
        const char* Ending; // "btnCancel", "close" or "btnAdd"
        bool Added;
    };
    // Each ending fills the dialog the same way; only btnAdd may create the profile and its
    // backup.
    for (const TCase c : {TCase{"btnCancel", false}, TCase{"close", false}, TCase{"btnAdd", true}}) {
        SCOPED_TRACE(c.Ending);
        Click("fServers/btnAdd");
        ASSERT_TRUE(WaitFor([&] { return Visible("fmAddServer"); })) << Errors();
        Type("fmAddServer/edtIP", "198.18.5.5/x");
        Type("fmAddServer/edtServerName", "my server_2-b");
        ASSERT_TRUE(WaitFor([&] { return Text("fmAddServer/edtServerName") == "myserver2b"; }));
        EXPECT_EQ(Text("fmAddServer/edtIP"), "198.18.5.5");
        if (QLatin1String(c.Ending) == QLatin1String("close"))
            Probe->Act("close", "fmAddServer");
        else
            Click(QStringLiteral("fmAddServer/") + c.Ending);
        // The dialog is gone once the probe no longer finds it.
        ASSERT_TRUE(WaitFor([&] { return !Probe->Find("fmAddServer").value("ok", false); })) << Errors();
        const QString profile = profiles + "/Zprivate-myserver2b.ovpn";
        const QString backup = profiles + "/Custom.Servers/Zprivate-myserver2b.ovpn";
        if (!c.Added) {
            EXPECT_FALSE(QFileInfo::exists(profile));
            // Nothing was written, and the next case uses the same name, so the btnAdd case starts
            // from no file.
            continue;
        }
        bool listed = false;
        ASSERT_TRUE(WaitFor([&] {
            const json cells = Probe->Act("cells", "fServers/grdServers");
            listed = cells.dump().find("Zprivate-myserver2b") != std::string::npos;
            return listed;
        })) << Probe->Act("cells", "fServers/grdServers").dump();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(profile).constData(), &st), 0);
        // 0664 gives read and write to the owner and the group, and read only to others; the
        // backup must have the same mode.
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
}

} // namespace
