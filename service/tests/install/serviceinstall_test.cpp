// QuelmarSvc --install and --uninstall under a temporary QUELMAR_ROOT: the files with their texts, owners
// and modes, a second run, the uninstall, planted links, program folders the files cannot name, and a
// private system bus that reads the installed activation file and policy.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeServiceNames.h"
#include "FileHelpers.h"
#include "InstallTestSupport.h"
#include "PrivateBus.h"
#include "Quelmar.EventLog.Journald.h"
#include "Quelmar.Security.h"
#include "Quelmar.ServiceInstall.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// These paths are relative to the temporary root and are turned into absolute paths by Path(); the
// tests reuse them as tree keys, link sites and cases.
const char* const UnitName = "etc/systemd/system/QuelmarSvc.service";
const char* const ActivationName = "usr/share/dbus-1/system-services/com.tamsbury.QuelmarSvc.service";
const char* const PolicyName = "usr/share/dbus-1/system.d/com.tamsbury.QuelmarSvc.conf";
const char* const CatalogueName = "usr/lib/systemd/catalog/quelmar.catalog";

// A temporary root whose program folder holds QuelmarSvc: the fake service, so that the bus can start what
// the installed activation file names.
class ServiceInstallTest : public ::testing::Test {
protected:
    // Runs before each test and skips it unless the process runs as root and journalctl can be
    // found, since the expected tree includes a catalogue database under var/lib/systemd.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the installed files are root's";
        if (QStandardPaths::findExecutable(QStringLiteral("journalctl")).isEmpty())
            GTEST_SKIP() << "journalctl is not installed";
        ASSERT_TRUE(QDir().mkpath(FProgramFolder));
        // The program folder holds a link to the fake service rather than a copy. The install tree
        // below therefore expects an entry of kind "link" there.
        ASSERT_TRUE(
            QFile::link(TestBinFolder() + "/" + FakeServiceNames::Program, FProgramFolder + "/QuelmarSvc"));
    }

    // Joins a root-relative name such as UnitName onto the temporary root, giving an absolute
    // path.
    QString Path(const char* name) const { return FRoot.Path() + "/" + name; }

    // The unit text is compared byte for byte, comments and blank lines included. Only ExecStart
    // varies, taken from FProgramFolder, so it names the program under the temporary root.
    QByteArray ExpectedUnit() const {
        return "# Provides network security and connectivity to Quelmar servers.\n"
               "[Unit]\n"
               "Description=Quelmar Service\n"
               "\n"
               "[Service]\n"
               "Type=dbus\n"
               "BusName=com.tamsbury.QuelmarSvc\n"
               "ExecStart=" +
               FProgramFolder.toUtf8() +
               "/QuelmarSvc\n"
               "# The stop signal goes to the service alone, which closes OpenVPN itself; what is left is "
               "killed after.\n"
               "KillMode=mixed\n"
               "TimeoutStopSec=10\n"
               "# The next call on the bus starts it again.\n"
               "Restart=no\n"
               "\n"
               "[Install]\n"
               "WantedBy=multi-user.target\n";
    }

    // The activation file's Exec line names the same program as the unit's ExecStart, and
    // SystemdService points the bus at the unit by its file name.
    QByteArray ExpectedActivation() const {
        return "[D-BUS Service]\n"
               "Name=com.tamsbury.QuelmarSvc\n"
               "Exec=" +
               FProgramFolder.toUtf8() +
               "/QuelmarSvc\n"
               "User=root\n"
               "SystemdService=QuelmarSvc.service\n";
    }

    // FRoot must stay declared before FProgramFolder: members are built in declaration order, so
    // FProgramFolder reads FRoot.Path() only after the root exists.
    ScopedRoot FRoot;
    const QString FProgramFolder = FRoot.Path() + "/opt/quelmar";
};

TEST_F(ServiceInstallTest, InstallWritesTheFilesRootOwnedWhateverTheUmaskAndNothingElse) {
    // systemctl is never run under a temporary root; one placed first in PATH would tell.
    QTemporaryDir bin;
    // The fake systemctl appends its arguments to this file. The file's mere existence therefore
    // shows that systemctl was run at least once.
    const QString called = bin.path() + "/called";
    WriteFile(bin.path() + "/systemctl", "#!/bin/sh\necho \"$@\" >> " + QFile::encodeName(called) + "\n");
    ::chmod(QFile::encodeName(bin.path() + "/systemctl").constData(), 0755);
    ScopedEnv path("PATH", bin.path() + ":" + qEnvironmentVariable("PATH"));

    // A umask of 077 would turn an unforced 0644 into 0600, so the 0644 and 0755 modes expected
    // below prove the install sets modes itself.
    const mode_t oldMask = ::umask(077);
    const int status = InstallService(FProgramFolder);
    ::umask(oldMask);
    ASSERT_EQ(status, 0);

    // Tree entries read as kind, octal mode and uid:gid. For example, "dir 0755 0:0" is a
    // root-owned directory with mode 0755.
    const QString dir = QStringLiteral("dir 0755 0:0");
    const QString file = QStringLiteral("file 0644 0:0");
    const TTree expected = {
        {"etc", dir},
        {"etc/systemd", dir},
        {"etc/systemd/system", dir},
        {UnitName, file},
        {"opt", Tree(FRoot.Path())["opt"]},
        {"opt/quelmar", Tree(FRoot.Path())["opt/quelmar"]},
        {"opt/quelmar/QuelmarSvc", "link " + TestBinFolder() + "/" + FakeServiceNames::Program},
        {"usr", dir},
        {"usr/lib", dir},
        {"usr/lib/systemd", dir},
        {"usr/lib/systemd/catalog", dir},
        {CatalogueName, file},
        {"usr/share", dir},
        {"usr/share/dbus-1", dir},
        {"usr/share/dbus-1/system-services", dir},
        {ActivationName, file},
        {"usr/share/dbus-1/system.d", dir},
        {PolicyName, file},
        {"var", dir},
        {"var/lib", dir},
        {"var/lib/Quelmar", dir},
        {"var/lib/Quelmar/machine.key", QStringLiteral("file 0640 0:%1").arg(Security::ClientsGroup())},
        {"var/lib/systemd", dir},
        {"var/lib/systemd/catalog", dir},
        {"var/lib/systemd/catalog/database", file},
    };
    EXPECT_EQ(Tree(FRoot.Path()), expected) << Show(Tree(FRoot.Path()));

    EXPECT_EQ(FileHelpers::ReadFile(Path(UnitName)), ExpectedUnit());
    EXPECT_EQ(FileHelpers::ReadFile(Path(ActivationName)), ExpectedActivation());
    // The installed policy must equal the source tree's policy file exactly.
    EXPECT_EQ(FileHelpers::ReadFile(Path(PolicyName)),
              FileHelpers::ReadFile(SourceFile("shared/dbus/com.tamsbury.QuelmarSvc.conf")));
    EXPECT_FALSE(QFileInfo::exists(called)) << ReadFile(called).toStdString();

    // A bad value shows only as a warning, with exit status 0: the output is what tells.
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    QProcess verify;
    // Stderr is merged into stdout, so a warning printed on either stream makes readAll non-empty
    // and fails the check below.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), Path(UnitName)});
    ASSERT_TRUE(verify.waitForFinished(60000));
    EXPECT_EQ(verify.exitCode(), 0);
    EXPECT_EQ(verify.readAll(), QByteArray());
}

// The unit is damaged in text, mode (0666) and owner (65534:65534), and the policy is deleted.
// Equality with the first tree then shows a rerun restores owner and mode as well as content.
TEST_F(ServiceInstallTest, ASecondInstallGivesTheSameTreeAndRepairsAChangedFile) {
    ASSERT_EQ(InstallService(FProgramFolder), 0);
    const TTree first = Tree(FRoot.Path());
    // The key is read before the rerun so it can be compared afterwards. A second install must
    // keep an existing key rather than make a new one.
    const QByteArray key = FileHelpers::ReadFile(Path("var/lib/Quelmar/machine.key"));

    FileHelpers::ReplaceFile(Path(UnitName), "[Service]\nExecStart=/bin/false\n", 0666);
    ASSERT_EQ(::chown(QFile::encodeName(Path(UnitName)).constData(), 65534, 65534), 0);
    ASSERT_EQ(::unlink(QFile::encodeName(Path(PolicyName)).constData()), 0);

    ASSERT_EQ(InstallService(FProgramFolder), 0);
    EXPECT_EQ(Tree(FRoot.Path()), first) << Show(Tree(FRoot.Path()));
    EXPECT_EQ(FileHelpers::ReadFile(Path(UnitName)), ExpectedUnit());
    EXPECT_EQ(FileHelpers::ReadFile(Path(PolicyName)), ServicePolicyText());
    // Credentials protected under the key stay readable.
    EXPECT_EQ(FileHelpers::ReadFile(Path("var/lib/Quelmar/machine.key")), key);
}

TEST_F(ServiceInstallTest, UninstallRemovesWhatInstallWroteAndNothingElseAlsoWhenAFileIsGone) {
    // Each case removes at most one installed file before uninstalling, to show uninstall still
    // returns 0 when something it expects is missing.
    struct Case {
        const char* name;
        const char* goneBefore; // removed between install and uninstall; null: none
    };
    const Case cases[] = {
        {"all there", nullptr},      {"unit gone", UnitName},           {"activation gone", ActivationName},
        {"policy gone", PolicyName}, {"catalogue gone", CatalogueName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh root, so files left behind by one case cannot hide a fault in the
        // next.
        ScopedRoot root;
        const QString program = root.Path() + "/opt/quelmar";
        // Neighbours in every folder install writes to, which must stay as they are.
        const std::map<QString, QByteArray> neighbours = {
            {"etc/systemd/system/other.service", "[Service]\nExecStart=/bin/true\n"},
            {"usr/share/dbus-1/system-services/org.example.Other.service", "[D-BUS Service]\n"},
            {"usr/share/dbus-1/system.d/org.example.Other.conf", "<busconfig/>\n"},
            // A system has catalogues of its own.
            {"usr/lib/systemd/catalog/systemd.catalog",
             "-- f77379a8490b408bbe5f6940505a777b\n"
             "Subject: The journal has been started\n\nStarted.\n"},
            {"var/lib/Quelmar/registry/Software/Quelmar", "kept"},
        };
        for (const auto& [name, text] : neighbours)
            WriteFile(root.Path() + "/" + name, text);
        // Taken after the neighbours are written, this snapshot holds their folders too. Matching
        // it after uninstall proves that folders holding other files survive and that nothing else
        // was added.
        const TTree before = Tree(root.Path());

        ASSERT_EQ(InstallService(program), 0);
        if (c.goneBefore) {
            ASSERT_TRUE(QFile::remove(root.Path() + "/" + c.goneBefore));
        }
        EXPECT_EQ(UninstallService(), 0);

        TTree after = Tree(root.Path());
        // Kept by design: the machine key (data), and journald's database rebuilt without our catalogue.
        for (const char* kept : {"var/lib/Quelmar/machine.key", "var/lib/systemd", "var/lib/systemd/catalog",
                                 "var/lib/systemd/catalog/database"})
            EXPECT_EQ(after.erase(kept), 1u) << kept;
        EXPECT_EQ(after, before) << Show(after);
        for (const auto& [name, text] : neighbours)
            EXPECT_EQ(ReadFile(root.Path() + "/" + name), text) << name.toStdString();

        // Again, with everything gone.
        EXPECT_EQ(UninstallService(), 0);
    }
}

TEST_F(ServiceInstallTest, APlantedLinkIsReplacedNeverWrittenThrough) {
    const QString victim = FRoot.Path() + "/victim";
    const QString victimFolder = FRoot.Path() + "/victim-folder";
    struct Case {
        const char* name;
        const char* linkAt;
        const char* target;
        bool installs; // a link in place of a folder fails the install instead
    };
    const Case cases[] = {
        {"at the unit", UnitName, "victim", true},
        {"at the activation file", ActivationName, "victim", true},
        {"at the policy", PolicyName, "victim", true},
        {"in place of the policy folder", "usr/share/dbus-1/system.d", "victim-folder", false},
    };
    // Each case wipes etc and usr, rewrites the victim file and recreates an empty victim folder,
    // so one case's link cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Path("etc")).removeRecursively();
        QDir(Path("usr")).removeRecursively();
        WriteFile(victim, "precious");
        QDir(victimFolder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(victimFolder));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(Path(c.linkAt)).absolutePath()));
        // The link is absolute and points inside the temporary root. A write through it would
        // therefore land in victim or victim-folder and be caught by the checks below.
        ASSERT_TRUE(QFile::link(FRoot.Path() + "/" + c.target, Path(c.linkAt)));

        // A link at a file is replaced and the install succeeds with 0. A link in place of the
        // policy folder makes it return 1.
        EXPECT_EQ(InstallService(FProgramFolder), c.installs ? 0 : 1);
        EXPECT_EQ(ReadFile(victim), QByteArray("precious"));
        // An empty victim folder shows that nothing was created through the linked folder, hidden
        // files included.
        EXPECT_EQ(QDir(victimFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
        if (c.installs) {
            // Where the install succeeded, the link site now holds a root-owned regular file with
            // mode 0644.
            EXPECT_FALSE(QFileInfo(Path(c.linkAt)).isSymLink());
            EXPECT_EQ(Tree(FRoot.Path())[c.linkAt], QStringLiteral("file 0644 0:0"));
        }
    }
}

TEST_F(ServiceInstallTest, AProgramFolderTheFilesCannotNameIsRefusedBeforeAnythingIsWritten) {
    // The cases are a relative path, then folders with a space, percent sign, double quote,
    // backslash, embedded newline that would add a unit line, dollar sign, semicolon and a
    // non-ASCII letter.
    const QString cases[] = {
        QStringLiteral("opt/quelmar"),       QStringLiteral("/opt/quel mar"),
        QStringLiteral("/opt/quel%mar"),     QStringLiteral("/opt/quel\"mar"),
        QStringLiteral("/opt/quel\\mar"),    QStringLiteral("/opt/quel\nExecStartPre=/bin/sh"),
        QStringLiteral("/opt/quel$mar"),     QStringLiteral("/opt/quel;mar"),
        QStringLiteral("/opt/quelm\u00e4r"),
    };
    const TTree before = Tree(FRoot.Path());
    for (const QString& folder : cases) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_EQ(InstallService(folder), 1);
        // The tree must match the snapshot after every refused folder, not just in the end.
        // Nothing may be written, even in part, before the refusal.
        EXPECT_EQ(Tree(FRoot.Path()), before);
    }
}

TEST_F(ServiceInstallTest, ThePrivateBusStartsTheInstalledProgramAndAppliesTheInstalledPolicy) {
    ASSERT_EQ(InstallService(FProgramFolder), 0);
    TPrivateBus::TOptions options;
    // The private bus reads only the folders the install wrote into. Activation and policy
    // decisions therefore come from the installed files alone.
    options.ServiceFolder = QFileInfo(Path(ActivationName)).absolutePath();
    options.PolicyFolder = QFileInfo(Path(PolicyName)).absolutePath();
    TPrivateBus bus(options);
    ASSERT_TRUE(bus.IsRunning());

    // setpriv runs the peer as uid and gid 65534 with no supplementary groups. A case with an
    // empty identity runs setpriv with no options, so the peer stays root.
    const QStringList nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    const QString denied = QStringLiteral("error org.freedesktop.DBus.Error.AccessDenied");
    struct Case {
        const char* name;
        QStringList identity;
        QStringList args;
        QString expected;
    };
    const Case cases[] = {
        {"another user cannot call", nobody, {"call", "CheckAlive"}, denied},
        {"another user cannot own", nobody, {"own"}, denied},
        // The only activation file for the name is the installed one.
        {"root's call starts the program", {}, {"call", "CheckAlive"}, "ok 1  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The command line is setpriv, then the identity options, then the bus_peer program, then
        // the action arguments.
        ChildProcess peer(QStringLiteral("setpriv"),
                          c.identity + QStringList{TestBinFolder() + "/bus_peer"} + c.args);
        // A loaded machine may take long to start the program and its sanitizers.
        EXPECT_EQ(peer.ReadLine(60000), c.expected);
    }
}

} // namespace
