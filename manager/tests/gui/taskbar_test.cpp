// The taskbar manager over the real configuration chain and store: the favourites and FavoriteServers, the
// per-user desktop entry with the recent servers, the launcher's progress signal on a private session bus,
// the flag over the window's icon, and what happens when the entry cannot be written.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "DesktopEntryReader.h"
#include "LogTestSupport.h"
#include "PrivateBus.h"
#include "Quelmar.DesktopEntry.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.TaskBar.Desktop.h"
#include "Quelmar.FMX.TaskBar.h"
#include "Quelmar.ServiceLocator.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Tests that build a real TTaskBarManager from the container and drive it only by writing the
// values the main window writes into the dynamic configuration. Its effects are then read back
// from four places: the favourites list, the pending FavoriteServers change, the desktop entry
// under a temporary XDG_DATA_HOME, and the launcher signals and window icon. SetUp wires
// configuration, services and the manager's registration and makes Window the main form. Each test
// then calls Start, which injects log, configurations and location provider before Initialize.
// SessionBus is set once in main, before any test, and every TLauncherListener connects through
// it.
TPrivateBus* SessionBus = nullptr;

// Every launcher Update seen on the private session bus: the app URI and its properties.
class TLauncherListener : public QObject {
    Q_OBJECT
public:
    // One received Update signal: the first argument as a string and the second demarshalled as a
    // string-to-variant map.
    struct TUpdate {
        QString Uri;
        QVariantMap Properties;
    };
    std::vector<TUpdate> Updates;

    // A connection of its own on the private bus, so the listener is a separate peer; empty
    // service and path match the signal from any sender and object. Needs SessionBus set, so only
    // construct it inside a test.
    TLauncherListener() : FBus(SessionBus->Connect()) {
        FBus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                     QStringLiteral("Update"), this, SLOT(Received(QDBusMessage)));
    }
    // Signals travel through the daemon: a ping to it after the sender's last signal has seen them all in.
    void Settle() {
        // The first round trip goes over the application's default session connection, the second
        // over the listener's own, so the reply to each comes after everything sent before it on
        // that connection; processEvents then lets the queued signals reach Received.
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
        FBus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private slots:
    void Received(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        // Updates with any other argument count are dropped rather than recorded half-filled.
        if (args.size() != 2) return;
        Updates.push_back({args[0].toString(), qdbus_cast<QVariantMap>(args[1])});
    }

private:
    QDBusConnection FBus;
};

// The first image a ".ico" holds: what the manager draws.
QImage FirstIcoImage(const QString& path) {
    // The format is named explicitly, so the reader does not rely on the file suffix; read returns
    // the first image, or a null QImage when the file holds none.
    QImageReader reader(path, "ico");
    return reader.read();
}

// A flag-like picture of three bands, so that a shifted or scaled-wrong quarter shows.
QImage Bands(int size, QColor a, QColor b, QColor c) {
    QImage image(size, size, QImage::Format_ARGB32);
    QPainter p(&image);
    // Integer thirds: for size 16 the bands are rows 0–4, 5–9 and 10–15, the last band taking the
    // remainder of 6 rows.
    p.fillRect(0, 0, size, size / 3, a);
    p.fillRect(0, size / 3, size, size / 3, b);
    p.fillRect(0, 2 * (size / 3), size, size - 2 * (size / 3), c);
    return image;
}

// ASSERT_FALSE in a void helper only returns from the helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test.
void WriteIco(const QString& path, const QList<QImage>& images) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray data = IcoFileData(images);
    ASSERT_FALSE(data.isEmpty());
    WriteFile(path, data);
}

// Returns an empty string when the entry passes, otherwise the validator's whole output, hints
// included, for the failure message; a run that outlasts Guard counts as a failure.
QString Validate(const QString& path) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("desktop-file-validate"), {path});
    if (!p.waitForFinished(Guard)) return QStringLiteral("desktop-file-validate did not finish");
    const QString output = QString::fromUtf8(p.readAll()).trimmed();
    // Hints are advice, not faults.
    QStringList faults;
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts))
        if (!line.contains(QLatin1String("hint:"))) faults << line;
    // A non-zero exit fails even when every line is a hint.
    return p.exitCode() == 0 && faults.isEmpty() ? QString() : output;
}

class TaskBarTest : public ::testing::Test {
protected:
    // Configuration must exist before services and the manager's registration resolve it; the main
    // form is set so the manager has a window whose icon and description it changes.
    void SetUp() override {
        InitConfiguration(Container);
        RegisterServices(Container);
        RegisterTaskBarManager(Container);
        Cfg = Container.Resolve<IWritableConfiguration>();
        Local = Container.Resolve<IObservableDynamicConfiguration>();
        Application::SetMainForm(&Window);
    }
    // The manager is disposed while Window is still the main form, and only then is the form
    // cleared and the services unregistered.
    void TearDown() override {
        if (Manager) Manager->Dispose();
        Application::SetMainForm(nullptr);
        UnregisterServices();
    }

    // Each call replaces Manager with a new instance, so a test running several cases must Dispose
    // the previous one first; the fields are filled directly instead of resolved from the
    // container.
    TTaskBarManager& Start() {
        Manager = std::make_shared<TTaskBarManager>();
        Manager->FLog = Log;
        Manager->FCfg = Cfg;
        Manager->FLocalCfg = Local;
        Manager->FPrvLocations = Container.Resolve<ILocationProvider>();
        Manager->Initialize();
        return *Manager;
    }
    // What the main window writes when the service reports a connection.
    void Connected(const QString& server) {
        Local->SetValue(QStringLiteral("LastConnectedServer"), server);
        Local->SetValue(QStringLiteral("LastTriedServer"), server);
        Local->SetValue(QStringLiteral("ConnectionState"), 10);
    }
    void State(int state) { Local->SetValue(QStringLiteral("ConnectionState"), state); }
    QStringList Favorites() {
        QStringList names;
        for (int i = 0; i < Manager->GetFavoriteItemCount(); ++i)
            names << Manager->GetFavoriteItem(i);
        return names;
    }
    // Pending means the key appears in the unflushed changes; FlushChanges in a test clears it, so
    // a stored value alone never counts.
    bool FavoriteServersPending() {
        return Cfg->SerializeChanges().contains(QLatin1String("FavoriteServers"));
    }
    QString EntryPath() { return DataHome.path() + "/applications/Tamsbury.Quelmar.desktop"; }
    QString IconsPath() { return Cfg->GetValue(TConfigItemID::AppIconsPath).ToString(); }
    QImage WindowIcon(int size) {
        return Window.windowIcon().pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
    }
    // Compares at 32 pixels against the application's icon, which main sets from the resource.
    bool ShowsPlainIcon() { return WindowIcon(32) == PlainIcon(32); }
    QImage PlainIcon(int size) {
        return QApplication::windowIcon()
            .pixmap(QSize(size, size))
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }

    ScopedRoot Root;
    QTemporaryDir DataHome;
    // Members initialise in declaration order, so DataHome exists before its path goes into
    // XDG_DATA_HOME, and both come before the container and the manager read it.
    ScopedEnv DataHomeEnv{"XDG_DATA_HOME", DataHome.path()};
    TContainer Container;
    IWritableConfigurationPtr Cfg;
    IObservableDynamicConfigurationPtr Local;
    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    QWidget Window;
    // Null until Start, which is why TearDown checks it.
    std::shared_ptr<TTaskBarManager> Manager;
};

TEST_F(TaskBarTest, RegisteredOnceAsItselfAndAsTheFavourites) {
    // Resolving the manager as itself and as IFavoritesProvider must give the same object; with
    // extensions off no entry or bus work is started.
    Cfg->SetBool(TConfigItemID::EnableTaskbarExtensions, false);
    EXPECT_EQ(std::static_pointer_cast<IFavoritesProvider>(Container.Resolve<TTaskBarManager>()),
              Container.Resolve<IFavoritesProvider>());
}

TEST_F(TaskBarTest, WithTheExtensionsOffNothingIsReadWrittenOrSent) {
    // The stored list and the later state and connection changes must all be ignored, including
    // state 12, which would otherwise send progress.
    Cfg->SetBool(TConfigItemID::EnableTaskbarExtensions, false);
    Cfg->SetValue(TConfigItemID::FavoriteServers, QStringLiteral("A\r\nB\r\n"));
    Cfg->FlushChanges();
    TLauncherListener listener;
    Start();
    State(12);
    Connected(QStringLiteral("Germany-Frankfurt"));
    listener.Settle();
    EXPECT_TRUE(Favorites().isEmpty());
    EXPECT_FALSE(FavoriteServersPending());
    EXPECT_FALSE(QFileInfo::exists(EntryPath()));
    EXPECT_TRUE(listener.Updates.empty());
    EXPECT_TRUE(ShowsPlainIcon());
}

TEST_F(TaskBarTest, ConnectionsMakeTheFavouritesNewestFirst) {
    const QStringList eleven = {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11"};
    struct Case {
        const char* Label;
        QString Stored;
        QStringList Connections;
        QStringList List;
        // Empty: no pending change of FavoriteServers.
        std::optional<QString> Written;
    } cases[] = {
        {"A, B, A", "", {"A", "B", "A"}, {"A", "B"}, QString("A\r\nB\r\n")},
        {"the first again", "A\r\nB\r\n", {"A"}, {"A", "B"}, std::nullopt},
        {"names differ in case", "A\r\n", {"a"}, {"a", "A"}, QString("a\r\nA\r\n")},
        {"an older one moves up", "A\r\nB\r\nC\r\n", {"C"}, {"C", "A", "B"}, QString("C\r\nA\r\nB\r\n")},
        {"the eleventh pushes out the oldest",
         "",
         eleven,
         {"S11", "S10", "S9", "S8", "S7", "S6", "S5", "S4", "S3", "S2"},
         QString("S11\r\nS10\r\nS9\r\nS8\r\nS7\r\nS6\r\nS5\r\nS4\r\nS3\r\nS2\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Cfg->SetValue(TConfigItemID::FavoriteServers, c.Stored);
        // Ten items at most: of S1–S11 the first, S1, is dropped.
        Cfg->SetValue(TConfigItemID::MaxFavoriteItems, 10);
        Cfg->FlushChanges();
        // Clears the dynamic values left by the previous case, so the last-connected server does
        // not carry over.
        Local->SetData(QStringLiteral("{}"));
        Start();
        // Start must have written the entry; removing it lets the existence check below prove that
        // connections rewrite it.
        ASSERT_TRUE(QFile::remove(EntryPath()));
        for (const QString& name : c.Connections)
            Connected(name);
        EXPECT_EQ(Favorites(), c.List);
        if (c.Written) {
            EXPECT_EQ(Cfg->GetValue(TConfigItemID::FavoriteServers).ToString(), *c.Written);
            EXPECT_TRUE(FavoriteServersPending());
        } else {
            EXPECT_FALSE(FavoriteServersPending()) << Cfg->SerializeChanges().toStdString();
        }
        // The recent actions are written anew in every case.
        EXPECT_TRUE(QFileInfo::exists(EntryPath()));
        Manager->Dispose();
        // Drops the case's unflushed changes, so pending checks see only the next case.
        Cfg->Reset();
    }
}

TEST_F(TaskBarTest, ClearingEmptiesListSettingAndRecentActions) {
    Cfg->SetValue(TConfigItemID::FavoriteServers, QStringLiteral("A\r\nB\r\n"));
    Cfg->FlushChanges();
    Start();
    // Start writes recent actions from the stored list, two names giving recent1 and recent2.
    ASSERT_EQ(ReadDesktopEntry(EntryPath()).count("Desktop Action recent2"), 1u);
    Manager->ClearFavorites();
    EXPECT_EQ(Manager->GetFavoriteItemCount(), 0);
    EXPECT_EQ(Cfg->GetValue(TConfigItemID::FavoriteServers).ToString(), QString());
    EXPECT_TRUE(FavoriteServersPending());
    const auto entry = ReadDesktopEntry(EntryPath());
    EXPECT_EQ(entry.count("Desktop Action recent1"), 0u);
    // Only the two fixed actions remain after clearing.
    EXPECT_EQ(entry.at("Desktop Entry").at("Actions"), "connect-to-latest;disconnect;");
}

TEST_F(TaskBarTest, TheEntryListsTheRecentServersAsActionsThatHandTheirNamesOver) {
    const QString odd = QStringLiteral("The \"odd\" server 100%");
    Cfg->SetValue(TConfigItemID::FavoriteServers, QString());
    Cfg->FlushChanges();
    Start();
    // Connected in this order, the list becomes the last name first, so index 2 holds the
    // line-broken name and index 3 the Frankfurt server.
    for (const QString& name : {QStringLiteral("Germany-Frankfurt"), QStringLiteral("Bad\nName"), odd,
                                QStringLiteral("$(touch x) `y`")})
        Connected(name);
    ASSERT_EQ(Manager->GetFavoriteItemCount(), 4);
    EXPECT_EQ(Manager->GetFavoriteItem(2), "Bad\nName");

    EXPECT_EQ(Validate(EntryPath()), QString());
    const auto entry = ReadDesktopEntry(EntryPath());
    const QString program = TShell::GetAppPath() + "Quelmar";
    EXPECT_EQ(entry.at("Desktop Entry").at("Actions"),
              "connect-to-latest;disconnect;recent1;recent2;recent3;");
    // ExecArguments splits the Exec field into its arguments: the main entry starts the program
    // with none, and each action below adds its switch and quoted name.
    EXPECT_EQ(ExecArguments(entry.at("Desktop Entry").at("Exec")), QStringList{program});
    // The installed entry's icon, from the icon theme.
    EXPECT_EQ(entry.at("Desktop Entry").at("Icon"), "Tamsbury.Quelmar");
    struct Action {
        const char* Id;
        QString Name;
        QStringList Arguments;
        QString Icon;
    } actions[] = {
        {"connect-to-latest", "Connect to latest", {"/Connect"}, ""},
        {"disconnect", "Disconnect", {"/Disconnect"}, ""},
        {"recent1", "$(touch x) `y`", {"/Connect", "$(touch x) `y`"}, ""},
        {"recent2", odd, {"/Connect", odd}, ""},
        // The line-broken name is left out; the ids stay without gaps.
        {"recent3", "Germany-Frankfurt", {"/Connect", "Germany-Frankfurt"}, IconsPath() + "de.ico"},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.Id);
        const auto group = entry.find(QStringLiteral("Desktop Action ") + a.Id);
        ASSERT_NE(group, entry.end());
        EXPECT_EQ(group->second.at("Name"), a.Name);
        EXPECT_EQ(ExecArguments(group->second.at("Exec")), QStringList{program} + a.Arguments);
        const auto icon = group->second.find("Icon");
        // A group without an Icon key counts as an empty icon.
        EXPECT_EQ(icon == group->second.end() ? QString() : icon->second, a.Icon);
    }
}

TEST_F(TaskBarTest, ProgressShowsWhileConnectingOrDisconnectingOnly) {
    Start();
    // Created after Start, so whatever Initialize sends is not recorded.
    TLauncherListener listener;
    struct Case {
        int State;
        std::optional<bool> Visible;
    } cases[] = {{12, true}, {10, false}, {13, true}, {11, false}, {35, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.State);
        listener.Updates.clear();
        State(c.State);
        listener.Settle();
        if (!c.Visible) {
            EXPECT_TRUE(listener.Updates.empty());
            continue;
        }
        ASSERT_EQ(listener.Updates.size(), 1u);
        const auto& update = listener.Updates.front();
        EXPECT_EQ(update.Uri, "application://Tamsbury.Quelmar.desktop");
        EXPECT_EQ(update.Properties.value("progress-visible"), QVariant(*c.Visible));
        if (*c.Visible) {
            // Visible progress is sent as full, 1.0.
            EXPECT_EQ(update.Properties.value("progress").toDouble(), 1.0);
        }
    }
}

TEST_F(TaskBarTest, ConnectedCountrysFlagCoversTheIconsLowerRightQuarter) {
    const QString de = IconsPath() + "de.ico";
    ASSERT_NO_FATAL_FAILURE(
        WriteIco(de, {Bands(16, Qt::black, Qt::red, Qt::yellow), Bands(32, Qt::blue, Qt::white, Qt::green)}));
    // A file of that name that holds no image.
    QDir().mkpath(IconsPath());
    WriteFile(IconsPath() + "nl.ico", "not an icon");
    Start();
    const QImage flag = FirstIcoImage(de);
    ASSERT_FALSE(flag.isNull());

    Connected("Germany-Frankfurt");
    for (const int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        const QImage icon = WindowIcon(size);
        ASSERT_EQ(icon.size(), QSize(size, size));
        // For 48 pixels q is 24: the 16-pixel flag scaled to 24×24 must equal the square from
        // (24,24) to the corner.
        const int q = size / 2;
        EXPECT_EQ(icon.copy(q, q, q, q), flag.scaled(q, q, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                             .convertToFormat(QImage::Format_ARGB32));
    }
    // Above the flag, the application's icon.
    EXPECT_EQ(WindowIcon(32).copy(0, 0, 32, 16), PlainIcon(32).copy(0, 0, 32, 16));
    EXPECT_EQ(Window.accessibleDescription(), "Conneted toGermany");

    // Disconnecting restores the plain icon and empties the description.
    State(11);
    EXPECT_TRUE(ShowsPlainIcon());
    EXPECT_EQ(Window.accessibleDescription(), QString());

    // A flag file replaced between two connections: the next one shows the new flag.
    State(11);
    // A single, different image: if the manager kept the first flag, the lower-right quarter would
    // not match.
    ASSERT_NO_FATAL_FAILURE(WriteIco(de, {Bands(16, Qt::red, Qt::red, Qt::blue)}));
    const QImage newFlag = FirstIcoImage(de);
    Connected("Germany-Frankfurt");
    EXPECT_EQ(WindowIcon(32).copy(16, 16, 16, 16),
              newFlag.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .convertToFormat(QImage::Format_ARGB32));

    // No country, and a country whose file holds no image.
    for (const char* server : {"Zprivate-Home", "Netherlands-Amsterdam"}) {
        SCOPED_TRACE(server);
        // Each server follows a Germany connection, so the plain icon afterwards shows the flag
        // was taken off rather than never drawn.
        State(11);
        Connected("Germany-Frankfurt");
        ASSERT_FALSE(ShowsPlainIcon());
        State(11);
        Connected(server);
        EXPECT_TRUE(ShowsPlainIcon());
        EXPECT_EQ(Window.accessibleDescription(), QString());
    }
}

TEST_F(TaskBarTest, AnEntryFolderThatIsAFileAtStartLeavesTheManagerWithoutExtensions) {
    QDir().mkpath(DataHome.path());
    // A file where the applications folder belongs makes the entry unwritable before Initialize
    // runs.
    WriteFile(DataHome.path() + "/applications", "in the way");
    TLauncherListener listener;
    Start();
    EXPECT_EQ(Log->Lines(TLogLevel::Error).filter("Cannot initialize taskbar extensions").size(), 1)
        << Log->Lines().join('\n').toStdString();
    // After that failure, progress and favourites stay off as if the extensions were disabled.
    State(12);
    Connected("A");
    listener.Settle();
    EXPECT_TRUE(listener.Updates.empty());
    EXPECT_EQ(Favorites(), QStringList());
}

TEST_F(TaskBarTest, AnEntryThatCannotBeWrittenLaterKeepsTheFavouritesUpdated) {
    struct Case {
        const char* Label;
        // Each case spoils the entry's location after Start has written it once.
        std::function<void(const QString& dataHome, const QString& entry)> Block;
    } cases[] = {
        {"a file where the folder was",
         [](const QString& dataHome, const QString&) {
             QDir(dataHome + "/applications").removeRecursively();
             WriteFile(dataHome + "/applications", "in the way");
         }},
        {"a link at the entry's name",
         [](const QString& dataHome, const QString& entry) {
             QFile::remove(entry);
             // A failure here only returns from the lambda; the case still runs and reports it.
             ASSERT_TRUE(QFile::link(dataHome + "/elsewhere", entry));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        // A fresh data home and log per case, so the one expected error is counted for that case
        // alone.
        QDir(DataHome.path()).removeRecursively();
        QDir().mkpath(DataHome.path());
        Log->Clear();
        Local->SetData(QStringLiteral("{}"));
        Cfg->SetValue(TConfigItemID::FavoriteServers, QString());
        Start();
        ASSERT_TRUE(QFileInfo::exists(EntryPath()));
        c.Block(DataHome.path(), EntryPath());
        Connected("A");
        EXPECT_EQ(Favorites(), QStringList{"A"});
        EXPECT_EQ(Log->Lines(TLogLevel::Error).filter("Unable to add JumpList item").size(), 1)
            << Log->Lines().join('\n').toStdString();
        // The entry must not be written through the link onto its target.
        EXPECT_FALSE(QFileInfo::exists(DataHome.path() + "/elsewhere"));
        Manager->Dispose();
    }
}

} // namespace

int main(int argc, char** argv) {
    // Defaults to the offscreen platform so the tests run without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Before the application: the session bus's address is read at its first use.
    TPrivateBus::TOptions options;
    options.Kind = TPrivateBus::TKind::Session;
    TPrivateBus bus(options);
    // No tests run when the private bus did not start.
    if (!bus.IsRunning()) return 1;
    // Set before RUN_ALL_TESTS, so every listener and the application's session connection use
    // this bus.
    SessionBus = &bus;
    QApplication app(argc, argv);
    // This icon is what PlainIcon and ShowsPlainIcon compare against.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/Quelmar.png")));
    return RUN_ALL_TESTS();
}

#include "taskbar_test.moc"
