// scripts/install under a temporary QUELMAR_ROOT, installing the tree these tests were built in: the tree it
// gives (files, owners, groups, modes), a second run, the location database kept over a reinstall, the
// installed program on a private bus that reads the installed files, --uninstall and --purge, and the host's
// group database left alone. Besides, what the script builds: the installable target without the tests.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "EventLogTestSupport.h"
#include "FileHelpers.h"
#include "InstallTestSupport.h"
#include "Paths.h"
#include "PrivateBus.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.GeoLocation.Core.h"
#include "Quelmar.Security.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

struct TRun {
    int Status = -1;
    QString Output;
};

// The script with QUELMAR_ROOT set to the test's root, installing the build tree the tests run in. That tree
// is built with the GUI test probe, which the script refuses unless it is told that a test installs.
TRun RunInstall(const QStringList& args = {}, bool allowProbe = true) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUELMAR_INSTALL_TREE"), QFileInfo(TestBinFolder()).absolutePath());
    if (allowProbe)
        env.insert(QStringLiteral("QUELMAR_INSTALL_ALLOW_TEST_PROBE"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("QUELMAR_INSTALL_ALLOW_TEST_PROBE"));
    script.setProcessEnvironment(env);
    script.start(SourceFile(QStringLiteral("scripts/install")), args);
    if (!script.waitForFinished(300000)) return {};
    return {script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1,
            QString::fromLocal8Bit(script.readAll())};
}

QByteArray HostGroups() {
    QByteArray all;
    for (const char* file : {"/etc/group", "/etc/gshadow"})
        all += QCryptographicHash::hash(ReadFile(QString::fromLatin1(file)), QCryptographicHash::Sha256);
    return all;
}

// Processes started from the program folder.
QList<std::uint32_t> ProgramProcesses(const QString& programFolder) {
    return TShell::RetrieveProcessListByPartialName(programFolder + QStringLiteral("/"));
}

// The service the tests start fetches nothing: every provider address is empty, and no refresh at start.
void KeepTheServiceOffline() {
    using I = TConfigItemID;
    TRegistryConfigWriter writer;
    writer.Initialize();
    for (const I item : {I::QuelmarDownloadPage, I::QuelmarDownloadURL, I::ClientVersionProviders,
                         I::VPNConfigProviders, I::ServerLoadProviders, I::PublicIPProviders, I::DNSProviders,
                         I::AdBlockDNSProviders, I::StunnelConfigURLs})
        writer.DoSetRegistryValue(ConfigItemName(item), Variant(QStringLiteral("")));
    writer.DoSetRegistryValue(ConfigItemName(I::UpdateServersOnServiceStart), Variant(false));
    writer.DoSetRegistryValue(ConfigItemName(I::ConnectToLatest), Variant(false));
}

// A program as the build made it, with the arguments and standard input; its exit status and output.
TRun RunProgram(const QString& name, const QStringList& args, const QByteArray& input = {}) {
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QFileInfo(TestBinFolder()).absolutePath() + QStringLiteral("/bin/") + name, args);
    program.write(input);
    program.closeWriteChannel();
    if (!program.waitForFinished(60000)) return {};
    return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
            QString::fromLocal8Bit(program.readAll())};
}

class ScriptInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: scripts/install runs as root";
    }

    QString Path(const QString& name) const { return FRoot.Path() + QLatin1Char('/') + name; }

    ScopedRoot FRoot;
    const QString FProgram = FRoot.Path() + QStringLiteral("/opt/quelmar");
    const QByteArray FHostGroups = HostGroups();
};

TEST_F(ScriptInstallTest, InstallGivesTheExpectedTreeAndASecondRunChangesNothing) {
    const TRun run = RunInstall();
    ASSERT_EQ(run.Status, 0) << run.Output.toStdString();
    // It names the root first and, at the end, what it put where; the next step only on the machine itself.
    EXPECT_TRUE(run.Output.startsWith(QStringLiteral("install: installing into %1\n").arg(FRoot.Path())))
        << run.Output.toStdString();
    for (const QString& line :
         {QStringLiteral("install: installed into %1:").arg(FRoot.Path()),
          QStringLiteral("  %1: Quelmar QuelmarSvc QuelmarTray libBrenlock.so.0 libBrenlock.so.0.1.0 "
                         "libLarkspen.so.0 libLarkspen.so.0.1.0")
              .arg(FProgram),
          QStringLiteral("  %1/usr/share/icons/hicolor/48x48/apps/Tamsbury.Quelmar.png: its icon")
              .arg(FRoot.Path())})
        EXPECT_TRUE(run.Output.split(u'\n').contains(line)) << line.toStdString() << "\n"
                                                            << run.Output.toStdString();
    EXPECT_FALSE(run.Output.contains(QStringLiteral("usermod"))) << run.Output.toStdString();

    const gid_t clients = Security::ClientsGroup();
    if (const group* g = ::getgrnam("quelmar")) {
        EXPECT_EQ(clients, g->gr_gid);
    }
    const QString shared = QStringLiteral("dir 3775 0:%1").arg(clients);
    const QString dir = QStringLiteral("dir 0755 0:0");
    const QString file = QStringLiteral("file 0644 0:0");
    const QString program = QStringLiteral("file 0755 0:0");
    const QString version = QStringLiteral(".so.0.1.0");
    const TTree expected = {
        {"etc", dir},
        {"etc/systemd", dir},
        {"etc/systemd/system", dir},
        {"etc/systemd/system/QuelmarSvc.service", file},
        {"opt", dir},
        {"opt/quelmar", dir},
        {"opt/quelmar/Quelmar", program},
        {"opt/quelmar/QuelmarSvc", program},
        {"opt/quelmar/QuelmarTray", program},
        {"opt/quelmar/libBrenlock.so.0", "link " + FProgram + "/libBrenlock" + version},
        {"opt/quelmar/libBrenlock" + version, file},
        {"opt/quelmar/libLarkspen.so.0", "link " + FProgram + "/libLarkspen" + version},
        {"opt/quelmar/libLarkspen" + version, file},
        {"usr", dir},
        {"usr/lib", dir},
        {"usr/lib/systemd", dir},
        {"usr/lib/systemd/catalog", dir},
        {"usr/lib/systemd/catalog/quelmar.catalog", file},
        {"usr/share", dir},
        {"usr/share/applications", dir},
        {"usr/share/applications/Tamsbury.Quelmar.desktop", file},
        {"usr/share/icons", dir},
        {"usr/share/icons/hicolor", dir},
        {"usr/share/icons/hicolor/32x32", dir},
        {"usr/share/icons/hicolor/32x32/apps", dir},
        {"usr/share/icons/hicolor/32x32/apps/Tamsbury.Quelmar.png", file},
        {"usr/share/icons/hicolor/48x48", dir},
        {"usr/share/icons/hicolor/48x48/apps", dir},
        {"usr/share/icons/hicolor/48x48/apps/Tamsbury.Quelmar.png", file},
        {"usr/share/sounds", dir},
        {"usr/share/sounds/freedesktop", dir},
        {"usr/share/sounds/freedesktop/stereo", dir},
        {"usr/share/sounds/freedesktop/stereo/Quelmar.Connected.wav", file},
        {"usr/share/sounds/freedesktop/stereo/Quelmar.Disconnected.wav", file},
        {"usr/share/dbus-1", dir},
        {"usr/share/dbus-1/system-services", dir},
        {"usr/share/dbus-1/system-services/com.tamsbury.QuelmarSvc.service", file},
        {"usr/share/dbus-1/system.d", dir},
        {"usr/share/dbus-1/system.d/com.tamsbury.QuelmarSvc.conf", file},
        {"var", dir},
        {"var/lib", dir},
        {"var/lib/Quelmar", dir},
        {"var/lib/Quelmar/Configs", shared},
        {"var/lib/Quelmar/Configs/Custom.Servers", shared},
        {"var/lib/Quelmar/Icons", dir},
        {"var/lib/Quelmar/Logs", QStringLiteral("dir 0700 0:0")},
        {"var/lib/Quelmar/Temp", QStringLiteral("dir 0700 0:0")},
        {"var/lib/Quelmar/machine.key", QStringLiteral("file 0640 0:%1").arg(clients)},
        {"var/lib/Quelmar/registry", QStringLiteral("dir 2750 0:%1").arg(clients)},
        {"var/lib/systemd", dir},
        {"var/lib/systemd/catalog", dir},
        {"var/lib/systemd/catalog/database", file},
    };
    const TTree first = Tree(FRoot.Path(), true);
    TTree kinds;
    // The country icons apart: one readable file per country of the country table.
    QStringList icons;
    const QString iconFolder = QStringLiteral("var/lib/Quelmar/Icons/");
    for (const auto& [name, entry] : first) {
        if (name.startsWith(iconFolder)) {
            EXPECT_EQ(entry.section(QLatin1Char(' '), 0, 2), file) << name.toStdString();
            icons << name.mid(iconFolder.size());
            continue;
        }
        kinds[name] =
            entry.startsWith(QLatin1String("file ")) ? entry.section(QLatin1Char(' '), 0, 2) : entry;
    }
    EXPECT_EQ(kinds, expected) << Show(first);
    QStringList codes;
    for (int row = 2; row < CountryCount; ++row)
        codes << CountryCodeToString(Countries[row].ISOCode) + QStringLiteral(".ico");
    icons.sort();
    codes.sort();
    EXPECT_EQ(icons, codes);
    // The installed entry is valid and starts the installed manager.
    const QString entry = Path(QStringLiteral("usr/share/applications/Tamsbury.Quelmar.desktop"));
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
    EXPECT_TRUE(ReadFile(entry).contains("\nExec=" + QFile::encodeName(FProgram) + "/Quelmar /Disconnect\n"))
        << ReadFile(entry).toStdString();
    // Its icon is the theme's, at the two sizes.
    EXPECT_TRUE(ReadFile(entry).contains("\nIcon=Tamsbury.Quelmar\n")) << ReadFile(entry).toStdString();
    for (const int size : {32, 48}) {
        const QByteArray png = ReadFile(
            Path(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/Tamsbury.Quelmar.png").arg(size)));
        ASSERT_GE(png.size(), 24) << size;
        EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n")) << size;
        // The header's width and height.
        EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 16), quint32(size));
        EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 20), quint32(size));
    }
    // --install started nothing, so nothing wrote a log.
    EXPECT_EQ(ProgramProcesses(FProgram), QList<std::uint32_t>());

    // The installed program finds its libraries beside it, not in the build.
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {FProgram + QStringLiteral("/QuelmarSvc")});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const QString libraries = QString::fromLocal8Bit(ldd.readAll());
    EXPECT_TRUE(libraries.contains(QStringLiteral("libBrenlock.so.0 => ") + FProgram + "/libBrenlock.so.0"))
        << libraries.toStdString();
    EXPECT_FALSE(libraries.contains(QFileInfo(TestBinFolder()).absolutePath())) << libraries.toStdString();

    const TRun again = RunInstall();
    ASSERT_EQ(again.Status, 0) << again.Output.toStdString();
    EXPECT_EQ(Tree(FRoot.Path(), true), first) << Show(Tree(FRoot.Path(), true));
    EXPECT_EQ(HostGroups(), FHostGroups);
}

TEST_F(ScriptInstallTest, TheInstalledProgramAnswersOnABusReadingTheInstalledFiles) {
    const TRun run = RunInstall();
    ASSERT_EQ(run.Status, 0) << run.Output.toStdString();
    KeepTheServiceOffline();
    TPrivateBus::TOptions options;
    options.ServiceFolder = Path(QStringLiteral("usr/share/dbus-1/system-services"));
    options.PolicyFolder = Path(QStringLiteral("usr/share/dbus-1/system.d"));
    TPrivateBus bus(options);
    ASSERT_TRUE(bus.IsRunning());

    ChildProcess peer(TestBinFolder() + QStringLiteral("/bus_peer"),
                      {QStringLiteral("call"), QStringLiteral("CheckAlive")});
    EXPECT_EQ(peer.ReadLine(60000), QStringLiteral("ok 1  "));
    const QList<std::uint32_t> started = ProgramProcesses(FProgram);
    ASSERT_EQ(started.size(), 1);
    ASSERT_EQ(::kill(pid_t(started.first()), SIGTERM), 0);
    ASSERT_TRUE(ProcessEventsUntil([&] { return ProgramProcesses(FProgram).isEmpty(); }, 30000));
}

TEST_F(ScriptInstallTest, UninstallKeepsTheDataUnlessPurgedAndCanRunAgain) {
    ASSERT_EQ(RunInstall().Status, 0);
    WriteFile(Path(QStringLiteral("var/lib/Quelmar/Configs/Alpha.ovpn")), "remote 198.18.0.1\n");
    const TTree data = Tree(Path(QStringLiteral("var/lib/Quelmar")), true);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first uninstall" : "again");
        const TRun uninstall = RunInstall({QStringLiteral("--uninstall")});
        ASSERT_EQ(uninstall.Status, 0) << uninstall.Output.toStdString();
        for (const char* gone :
             {"opt/quelmar", "etc/systemd/system/QuelmarSvc.service",
              "usr/share/dbus-1/system-services/com.tamsbury.QuelmarSvc.service",
              "usr/share/dbus-1/system.d/com.tamsbury.QuelmarSvc.conf",
              "usr/lib/systemd/catalog/quelmar.catalog", "usr/share/applications/Tamsbury.Quelmar.desktop",
              "usr/share/icons/hicolor/32x32/apps/Tamsbury.Quelmar.png",
              "usr/share/icons/hicolor/48x48/apps/Tamsbury.Quelmar.png",
              "usr/share/sounds/freedesktop/stereo/Quelmar.Connected.wav",
              "usr/share/sounds/freedesktop/stereo/Quelmar.Disconnected.wav"})
            EXPECT_FALSE(QFileInfo::exists(Path(QString::fromLatin1(gone)))) << gone;
        EXPECT_EQ(Tree(Path(QStringLiteral("var/lib/Quelmar")), true), data);
    }

    const TRun purge = RunInstall({QStringLiteral("--uninstall"), QStringLiteral("--purge")});
    ASSERT_EQ(purge.Status, 0) << purge.Output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("var/lib/Quelmar"))));
    EXPECT_EQ(HostGroups(), FHostGroups);
}

// journalctl keeps a database when no catalogue is left to rebuild it from: the purge removes it then, and
// only then, under the root it purges.
TEST(ScriptInstall, APurgeLeavesNoCatalogueEntryOfTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: scripts/install runs as root";
    if (QStandardPaths::findExecutable(QStringLiteral("journalctl")).isEmpty())
        GTEST_SKIP() << "journalctl is not installed";
    for (const bool otherCatalogue : {false, true}) {
        SCOPED_TRACE(otherCatalogue ? "another catalogue stays" : "no other catalogue");
        ScopedRoot root;
        const QString database = root.Path() + QStringLiteral("/var/lib/systemd/catalog/database");
        if (otherCatalogue)
            WriteFile(root.Path() + QStringLiteral("/usr/local/lib/systemd/catalog/other.catalog"),
                      "-- f77379a8490b408bbe5f6940505a777b\nSubject: The journal has been started\n"
                      "Defined-By: systemd\n\nJournal started.\n");
        ASSERT_EQ(RunInstall().Status, 0);
        ASSERT_TRUE(DumpServiceCatalogue(root.Path()).contains(QStringLiteral("Defined-By: Quelmar")));

        const TRun purge = RunInstall({QStringLiteral("--uninstall"), QStringLiteral("--purge")});
        ASSERT_EQ(purge.Status, 0) << purge.Output.toStdString();
        EXPECT_EQ(DumpServiceCatalogue(root.Path()), QString());
        EXPECT_EQ(QFileInfo::exists(database), otherCatalogue);
    }
}

TEST_F(ScriptInstallTest, AReinstallKeepsTheLocationDatabaseInTheProgramFolder) {
    ASSERT_EQ(RunInstall().Status, 0);
    // As a user copies it there: the file keeps its owner and mode from wherever it came.
    const QString database = FProgram + QStringLiteral("/IP2LOCATION-LITE-DB5.BIN");
    const QByteArray content = "a location database";
    WriteFile(database, content);
    ASSERT_EQ(::chown(QFile::encodeName(database).constData(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(database).constData(), 0600), 0);

    const TRun run = RunInstall();
    ASSERT_EQ(run.Status, 0) << run.Output.toStdString();
    EXPECT_EQ(ReadFile(database), content);
    // Root's like the programs beside it, and readable by the manager's users.
    EXPECT_EQ(Tree(FRoot.Path())[QStringLiteral("opt/quelmar/IP2LOCATION-LITE-DB5.BIN")],
              QStringLiteral("file 0644 0:0"));
    EXPECT_TRUE(
        run.Output.contains(QStringLiteral("IP2LOCATION-LITE-DB5.BIN kept from the previous installation")))
        << run.Output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(FProgram + QStringLiteral(".old")));
}

TEST_F(ScriptInstallTest, TheSettingsOfAnOlderInstallationAreClosedToOutsiders) {
    // As an older installation left them, every user could read the sealed credentials.
    const QString key = QStringLiteral("var/lib/Quelmar/registry/software/quelmar");
    WriteFile(Path(key + "/.values"), "values");
    WriteFile(Path(key + "/.lock"), "");
    for (const QString& folder : {QStringLiteral("var/lib/Quelmar/registry"),
                                  QStringLiteral("var/lib/Quelmar/registry/software"), key})
        ASSERT_EQ(::chmod(QFile::encodeName(Path(folder)).constData(), 0755), 0);
    // A link in the store is not followed.
    const QString victim = Path(QStringLiteral("victim"));
    WriteFile(victim, "victim");
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(victim, Path(key + "/link")));

    const TRun run = RunInstall();
    ASSERT_EQ(run.Status, 0) << run.Output.toStdString();
    const gid_t clients = Security::ClientsGroup();
    const QString folder = QStringLiteral("dir 2750 0:%1").arg(clients);
    const QString file = QStringLiteral("file 0640 0:%1").arg(clients);
    const TTree expected = {{"software", folder},
                            {"software/quelmar", folder},
                            {"software/quelmar/.values", file},
                            {"software/quelmar/.lock", file},
                            {"software/quelmar/link", "link " + victim}};
    EXPECT_EQ(Tree(Path(QStringLiteral("var/lib/Quelmar/registry"))), expected)
        << Show(Tree(Path(QStringLiteral("var/lib/Quelmar/registry"))));
    EXPECT_EQ(Tree(FRoot.Path())[QStringLiteral("victim")], QStringLiteral("file 0600 0:0"));
}

TEST_F(ScriptInstallTest, ALinkPlantedInTheProfileFolderIsNotFollowed) {
    // A member of the group may place entries in the profile folder, where the backup folder goes.
    const QString victim = Path(QStringLiteral("victim"));
    ASSERT_TRUE(QDir().mkpath(victim));
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0700), 0);
    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("var/lib/Quelmar/Configs"))));
    ASSERT_TRUE(QFile::link(victim, Path(QStringLiteral("var/lib/Quelmar/Configs/Custom.Servers"))));

    const TRun run = RunInstall();
    EXPECT_NE(run.Status, 0);
    EXPECT_TRUE(run.Output.contains(QStringLiteral("Custom.Servers is not a folder")))
        << run.Output.toStdString();
    EXPECT_EQ(Tree(FRoot.Path())[QStringLiteral("victim")], QStringLiteral("dir 0700 0:0"));
}

TEST_F(ScriptInstallTest, ATreeBuiltWithTheTestProbeIsRefusedBeforeAnythingIsInstalled) {
    const TRun run = RunInstall({}, false);
    EXPECT_EQ(run.Status, 1) << run.Output.toStdString();
    // Each program that carries it is named; the libraries do not.
    const QString bin = QFileInfo(TestBinFolder()).absolutePath() + QStringLiteral("/bin/");
    for (const char* program : {"Quelmar", "QuelmarTray"})
        EXPECT_TRUE(
            run.Output.contains(QStringLiteral("  ") + bin + QLatin1String(program) + QLatin1Char('\n')))
            << program << ": " << run.Output.toStdString();
    EXPECT_FALSE(run.Output.contains(QStringLiteral("QuelmarSvc\n"))) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(QStringLiteral("QUELMAR_TEST_PROBE=OFF"))) << run.Output.toStdString();
    EXPECT_EQ(QDir(FRoot.Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(HostGroups(), FHostGroups);
}

TEST(ServiceProgram, InstallAndUninstallSwitchesInBothFormsAndNotTogether) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the installed files are root's";
    ScopedRoot root;
    const QString unit = root.Path() + QStringLiteral("/etc/systemd/system/QuelmarSvc.service");
    const QString bin = QFileInfo(TestBinFolder()).absolutePath() + QStringLiteral("/bin");
    struct Case {
        QStringList args;
        int status;
        bool installed; // afterwards
    };
    const Case cases[] = {
        {{QStringLiteral("--install")}, 0, true},
        {{QStringLiteral("--uninstall")}, 0, false},
        {{QStringLiteral("/install")}, 0, true},
        {{QStringLiteral("/uninstall")}, 0, false},
        {{QStringLiteral("--install"), QStringLiteral("--uninstall")}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const TRun run = RunProgram(QStringLiteral("QuelmarSvc"), c.args);
        EXPECT_EQ(run.Status, c.status) << run.Output.toStdString();
        EXPECT_EQ(QFileInfo::exists(unit), c.installed);
        // The unit starts the program that installed it.
        if (c.installed) {
            EXPECT_TRUE(ReadFile(unit).contains("ExecStart=" + QFile::encodeName(bin) + "/QuelmarSvc\n"));
        }
        // Neither switch writes a log.
        EXPECT_FALSE(QFileInfo::exists(root.Path() + QStringLiteral("/var/lib/Quelmar/Logs")));
    }
}

// What a user meets on a terminal: a usage for --help, and every message on a line of its own. Nothing of
// the root is touched.
TEST(ServiceProgram, HelpGivesTheUsageAndEveryMessageEndsItsLine) {
    ScopedRoot root;
    // Another instance holds the service's lock.
    const QString lock = Paths::ServiceLockFile();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(lock).path()));
    const FileHelpers::TFd held(
        ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    const QString key = root.Path() + QStringLiteral("/var/lib/Quelmar/machine.key");
    const QString sealUsage = QStringLiteral("usage: printf %s PASSWORD | QuelmarSeal USER\n");
    struct Case {
        const char* program;
        QStringList args;
        int status;
        QString output; // the whole output, or its beginning when it ends with "..."
    };
    const Case cases[] = {
        {"QuelmarSvc", {"--help"}, 0, QStringLiteral("usage: QuelmarSvc [--install | --uninstall]\n...")},
        {"QuelmarSvc",
         {},
         1,
         QStringLiteral("QuelmarSvc: Another instance of the service is running (%1)\n").arg(lock)},
        {"QuelmarSvc",
         {"--install", "--uninstall"},
         1,
         QStringLiteral("QuelmarSvc: --install and --uninstall exclude each other\n")},
        {"QuelmarSeal", {"--help"}, 0, sealUsage + QStringLiteral("...")},
        {"QuelmarSeal", {}, 2, sealUsage + QStringLiteral("...")},
        {"QuelmarSeal",
         {"alice"},
         1,
         QStringLiteral(
             "Data could not be protected: Cannot read the machine key %1: No such file or directory\n"
             "QuelmarSeal: cannot seal the credentials (is the machine key readable?)\n")
             .arg(key)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(QLatin1String(c.program), c.args.join(' ')).toStdString());
        const TRun run = RunProgram(QLatin1String(c.program), c.args, "password");
        EXPECT_EQ(run.Status, c.status) << run.Output.toStdString();
        if (c.output.endsWith(QStringLiteral("..."))) {
            EXPECT_TRUE(run.Output.startsWith(c.output.chopped(3))) << run.Output.toStdString();
            EXPECT_TRUE(run.Output.endsWith(u'\n')) << run.Output.toStdString();
        } else {
            EXPECT_EQ(run.Output, c.output);
        }
        EXPECT_FALSE(QFileInfo::exists(root.Path() + QStringLiteral("/var"))) << run.Output.toStdString();
    }
}

// A freshly configured optimised tree: what scripts/install builds holds no object of the tests or the
// benchmarks, while the whole tree does (so the check sees them where they are).
TEST(ScriptInstall, TheInstallableTargetBuildsNothingOfTheTestsOrBenchmarks) {
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral("cmake"), {"-S", SourceFile(QString()), "-B", tree.path(), "-G", "Ninja",
                                          "-DCMAKE_BUILD_TYPE=Release", "-DQUELMAR_TEST_PROBE=OFF"});
    ASSERT_TRUE(cmake.waitForFinished(300000));
    ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAll().toStdString();

    // Every command a build of the target runs from nothing, as "ninja -n" lists them in a fresh tree (which
    // here lists only the check of the source globs, since a dry run cannot regenerate the build files).
    const auto objects = [&](const QString& target) {
        QProcess ninja;
        ninja.start(QStringLiteral("ninja"), {"-C", tree.path(), "-t", "commands", target});
        EXPECT_TRUE(ninja.waitForFinished(60000));
        EXPECT_EQ(ninja.exitCode(), 0) << ninja.readAllStandardError().toStdString();
        static const QRegularExpression object(QStringLiteral(" -o (\\S+\\.o) "));
        QStringList found;
        for (auto it = object.globalMatch(QString::fromLocal8Bit(ninja.readAllStandardOutput()));
             it.hasNext();)
            found << it.next().captured(1);
        return found;
    };
    static const QRegularExpression ofTests(QStringLiteral("^(tests|bench)/|/tests/"));
    const QStringList installable = objects(QStringLiteral("QuelmarInstallable"));
    EXPECT_EQ(installable.filter(ofTests), QStringList());
    for (const char* target :
         {"Brenlock", "Larkspen", "QuelmarSvc", "Quelmar", "QuelmarTray", "QuelmarDesktopFiles"})
        EXPECT_FALSE(installable.filter(QStringLiteral("/%1.dir/").arg(QLatin1String(target))).isEmpty())
            << target;
    const QStringList all = objects(QStringLiteral("all"));
    for (const char* folder : {"^tests/", "^bench/", "^service/tests/", "^manager/tests/"})
        EXPECT_FALSE(all.filter(QRegularExpression(QLatin1String(folder))).isEmpty()) << folder;
}

// The packages scripts/setup names with the arguments, read without installing anything.
QStringList SetupPackages(const QStringList& args) {
    QProcess setup;
    setup.start(SourceFile(QStringLiteral("scripts/setup")), args + QStringList{QStringLiteral("--list")});
    EXPECT_TRUE(setup.waitForFinished(30000));
    EXPECT_EQ(setup.exitCode(), 0) << setup.readAllStandardError().toStdString();
    return QString::fromUtf8(setup.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// A tree configured as scripts/install configures its own, without the tests; a configure that asked for
// GoogleTest or Google Benchmark fails, as on a machine without them. The configure's output on failure.
QString ConfigureWithoutTests(const QString& tree) {
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral("cmake"),
                {"-S", SourceFile(QString()), "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUELMAR_TESTS=OFF", "-DQUELMAR_TEST_PROBE=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"});
    if (!cmake.waitForFinished(300000)) return QStringLiteral("cmake did not end");
    return cmake.exitCode() == 0 ? QString() : QString::fromLocal8Bit(cmake.readAll());
}

// The Debian package that holds the file; also under its path without "/usr" (merged /usr).
QString OwningPackage(const QString& file) {
    for (const QString& path : {file, file.startsWith(QStringLiteral("/usr/")) ? file.mid(4) : QString()}) {
        if (path.isEmpty()) continue;
        QProcess dpkg;
        dpkg.start(QStringLiteral("dpkg"), {QStringLiteral("-S"), path});
        dpkg.waitForFinished(30000);
        // "package[:arch]: path"
        const QString line = QString::fromUtf8(dpkg.readAllStandardOutput()).section(u'\n', 0, 0);
        if (dpkg.exitCode() == 0 && !line.isEmpty()) return line.section(u':', 0, 0).section(u',', 0, 0);
    }
    return {};
}

// The packages and what each of them depends on directly.
QStringList WithTheirDependencies(const QStringList& packages) {
    QProcess query;
    query.start(QStringLiteral("dpkg-query"), QStringList{"-W", "-f=${Depends}\n"} + packages);
    query.waitForFinished(30000);
    QStringList all = packages;
    static const QRegularExpression name(QStringLiteral("(?:^|[,|]\\s*)([a-z0-9][a-z0-9+.-]+)"),
                                         QRegularExpression::MultilineOption);
    for (auto it = name.globalMatch(QString::fromUtf8(query.readAllStandardOutput())); it.hasNext();)
        all << it.next().captured(1);
    return all;
}

// scripts/install installs the install list: nothing of the tests; scripts/test installs everything.
TEST(ScriptSetup, TheInstallListHoldsNoTestToolAndTheFullListHoldsBoth) {
    const QStringList install = SetupPackages({QStringLiteral("install")});
    const QStringList all = SetupPackages({});
    ASSERT_FALSE(install.isEmpty());
    for (const char* tool : {"googletest", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "xvfb",
                             "xdotool", "x11-utils", "fping"}) {
        EXPECT_FALSE(install.contains(QLatin1String(tool))) << tool;
        EXPECT_TRUE(all.contains(QLatin1String(tool))) << tool;
    }
    // What the installed programs run or read.
    for (const char* part : {"openvpn", "stunnel4", "iso-flags-png-320x240", "dbus", "systemd"})
        EXPECT_TRUE(install.contains(QLatin1String(part))) << part;
    for (const QString& package : install)
        EXPECT_TRUE(all.contains(package)) << package.toStdString();
}

// Every library and package configuration that a configure without the tests finds comes with a package of
// the install list: from the package itself or one it depends on.
TEST(ScriptSetup, TheInstallListHoldsWhatAConfigureWithoutTheTestsFinds) {
    if (QStandardPaths::findExecutable(QStringLiteral("dpkg-query")).isEmpty())
        GTEST_SKIP() << "not a Debian system";
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const QString failure = ConfigureWithoutTests(tree.path());
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    const QStringList provided = WithTheirDependencies(SetupPackages({QStringLiteral("install")}));

    // The found libraries (pkg-config's and CURL's) and the package configuration folders.
    static const QRegularExpression found(
        QStringLiteral(
            "^(?:pkgcfg_lib_\\w+|CURL_LIBRARY\\w*|\\w+_DIR):(?:FILE)?PATH=(/usr/\\S*(?:\\.so|/cmake/\\S+))$"),
        QRegularExpression::MultilineOption);
    QStringList files;
    for (auto it =
             found.globalMatch(QString::fromUtf8(ReadFile(tree.path() + QStringLiteral("/CMakeCache.txt"))));
         it.hasNext();)
        files << it.next().captured(1);
    files.removeDuplicates();
    ASSERT_GE(files.size(), 10) << files.join(u'\n').toStdString();
    for (const QString& file : files) {
        const QString package = OwningPackage(file);
        EXPECT_TRUE(provided.contains(package))
            << file.toStdString() << " comes with \"" << package.toStdString() << "\"";
    }
}

// A configure without the tests builds what scripts/install installs.
TEST(ScriptInstall, AConfigureWithoutTheTestsBuildsTheInstallableTarget) {
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const QString failure = ConfigureWithoutTests(tree.path());
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    // No target of a test or benchmark folder, nor the demo built on the tests' lab.
    QProcess ninja;
    ninja.start(QStringLiteral("ninja"), {"-C", tree.path(), "-t", "targets", "all"});
    ASSERT_TRUE(ninja.waitForFinished(60000));
    const QStringList targets = QString::fromUtf8(ninja.readAllStandardOutput()).split(u'\n');
    EXPECT_EQ(targets.filter(QRegularExpression(QStringLiteral("^(tests|bench)/|/tests/|QuelmarDemo"))),
              QStringList());

    // As many jobs as CMAKE_BUILD_PARALLEL_LEVEL says, which cmake reads itself.
    QProcess build;
    build.setProcessChannelMode(QProcess::MergedChannels);
    build.start(QStringLiteral("cmake"), {"--build", tree.path(), "--target", "QuelmarInstallable"});
    ASSERT_TRUE(build.waitForFinished(-1));
    const QString output = QString::fromLocal8Bit(build.readAll());
    ASSERT_EQ(build.exitCode(), 0) << output.toStdString();
    for (const char* file : {"Quelmar", "QuelmarSvc", "QuelmarTray", "QuelmarDesktopFiles",
                             "libBrenlock.so.0", "libLarkspen.so.0"})
        EXPECT_TRUE(QFileInfo(tree.path() + QStringLiteral("/bin/") + QLatin1String(file)).isExecutable())
            << file;
}

TEST(ScriptInstall, RefusesWrongOptions) {
    const QStringList cases[] = {{QStringLiteral("--purge")}, {QStringLiteral("--remove")}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        ScopedRoot root;
        EXPECT_EQ(RunInstall(args).Status, 2);
        EXPECT_EQ(QDir(root.Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
}

} // namespace
