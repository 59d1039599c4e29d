#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include "OpenVPNTestSupport.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// A client service of stunnel listening on the port.
QByteArray ClientConfig(int port, const QByteArray& certLine = "cert = stunnel.pem") {
    return "; test server\n[vpn]\nclient = yes\naccept = 127.0.0.1:" + QByteArray::number(port) +
           "\nconnect = 127.0.0.1:9\n" + certLine + "\n";
}

// The service's container with a recording logger and a fake controller, under a private root.
class StunnelTest : public ::testing::Test {
protected:
    QString Folder(const QString& server) const { return QDir(TempPath).filePath(server); }
    QString ConfigPath(const QString& server) const {
        return QDir(Folder(server)).filePath(QStringLiteral("stunnel.conf"));
    }
    void WriteServer(const QString& server, const QByteArray& config, bool withCert = true) {
        WriteFile(ConfigPath(server), config);
        if (withCert) {
            ASSERT_TRUE(MakeCertificate(QDir(Folder(server)).filePath(QStringLiteral("stunnel.pem"))))
                << "openssl could not make a certificate";
        }
    }

    ScopedRoot Root;
    TOpenVPNStack Stack;
    const QString TempPath = Stack.TempPath;
    const std::shared_ptr<TRecordingLogger> Log = Stack.Log;
    const std::shared_ptr<TFakeQuelmarService> Svc = Stack.Svc;
    const IConfigurationPtr Cfg = Stack.Cfg;
    const std::shared_ptr<TStunnelManager> Manager = Stack.Stunnel;
};

TEST_F(StunnelTest, PreparationMakesTheCertificateAbsoluteAndKeepsOnlyTheAllowedOptions) {
    WriteServer(QStringLiteral("srv"),
                "; provider's configuration\n"
                "debug = 7\n"
                "output = /var/log/stunnel.log\n"
                "pid = /run/stunnel.pid\n"
                "foreground = no\n"
                "\n"
                "[vpn]\n"
                "client = yes\n"
                "accept = 127.0.0.1:1194\n"
                "connect = 198.18.0.1:443\n"
                "cert = stunnel.pem\n"
                "compression = deflate\n"
                "exec = /bin/sh\n"
                "TIMEOUTclose = 0\n"
                "  verifyChain = yes\n"
                "include /etc/stunnel\n",
                false);
    const QString config = ConfigPath(QStringLiteral("srv"));
    const QByteArray expected =
        "foreground = yes\r\n"
        "; provider's configuration\r\n"
        "\r\n"
        "[vpn]\r\n"
        "client = yes\r\n"
        "accept = 127.0.0.1:1194\r\n"
        "connect = 198.18.0.1:443\r\n"
        "cert =" +
        QFile::encodeName(QDir(Folder(QStringLiteral("srv"))).filePath("stunnel.pem")) +
        "\r\n"
        "TIMEOUTclose = 0\r\n"
        "  verifyChain = yes\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto m = TStunnelProcessManager::CreateInstance(QStringLiteral("srv"), config);
        m->PrepareConfig();
        EXPECT_EQ(ReadFile(config), expected);
        // The second round finds the file in its final form and removes nothing more.
        EXPECT_EQ(Log->Lines(TLogLevel::Warn),
                  QStringList({"Stunnel configuration: removed option 'debug'",
                               "Stunnel configuration: removed option 'output'",
                               "Stunnel configuration: removed option 'pid'",
                               "Stunnel configuration: removed option 'foreground'",
                               "Stunnel configuration: removed option 'exec'",
                               "Stunnel configuration: removed line 'include /etc/stunnel'"}));
    }
}

TEST_F(StunnelTest, TheCertificateIsTheNamedFileInTheConfigurationsOwnFolder) {
    struct Case {
        const char* name;
        QByteArray certLine;
        QString configPath; // relative paths start in Temp
        QString certFile;
    } cases[] = {
        {"bare file name", "cert = my.pem", "srv/stunnel.conf", "my.pem"},
        {"empty value", "cert =", "srv/stunnel.conf", "stunnel.pem"},
        {"Windows path", "cert = ..\\certs\\my.pem", "srv/stunnel.conf", "my.pem"},
        {"path elsewhere", "cert = /etc/ssl/private/my.pem", "srv/stunnel.conf", "my.pem"},
        {"blanks and letter case in the name", "  CERT   =  my.pem  ", "srv/stunnel.conf", "my.pem"},
        {"other configuration name", "cert =", "srv/other.cfg", "other.pem"},
    };
    const QString previous = QDir::currentPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(QDir(TempPath).filePath(c.configPath), "[vpn]\n" + c.certLine + "\n");
        for (const bool relative : {false, true}) {
            SCOPED_TRACE(relative ? "relative configuration path" : "absolute configuration path");
            ASSERT_TRUE(QDir::setCurrent(TempPath));
            const QString path = relative ? c.configPath : QDir(TempPath).filePath(c.configPath);
            auto m = TStunnelProcessManager::CreateInstance(QStringLiteral("srv"), path);
            m->PrepareConfig();
            const QString expected = QDir(Folder(QStringLiteral("srv"))).filePath(c.certFile);
            EXPECT_EQ(m->Config()->GetParam(QStringLiteral("cert")), expected);
            ASSERT_TRUE(QDir::setCurrent(previous));
            EXPECT_TRUE(
                ReadFile(QDir(TempPath).filePath(c.configPath)).contains(QFile::encodeName(expected)));
        }
    }
}

TEST_F(StunnelTest, RealStunnelListensOnItsAcceptAddressAndStopsOnRequestOnce) {
    const int port = FreePort();
    WriteServer(QStringLiteral("srv"), ClientConfig(port));
    Manager->LoadConfiguration(QStringLiteral("srv"));
    EXPECT_TRUE(Svc->StunnelConfigRequests().isEmpty());
    Manager->StartProcess();
    EXPECT_TRUE(Manager->ProcessRunning());
    ASSERT_NE(Manager->Config(), nullptr);
    EXPECT_EQ(Manager->Config()->GetParam(QStringLiteral("accept")).trimmed(),
              "127.0.0.1:" + QString::number(port));
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
    EXPECT_TRUE(Log->Contains(QStringLiteral("Starting Stunnel...")));
    EXPECT_TRUE(Log->Contains(QStringLiteral("stunnel4 started")));
    EXPECT_TRUE(Log->Contains(QStringLiteral("Stunnel started")));
    // stunnel's own messages reach the log.
    EXPECT_TRUE(WaitUntil([&] {
        return Log->Lines()
            .filter(QStringLiteral("> "))
            .join('\n')
            .contains(QStringLiteral("Configuration successful"));
    }));

    Manager->StopProcess();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_FALSE(Accepts(port));
    ProcessEventsFor(300);
    EXPECT_EQ(Log->Count(QStringLiteral("Stopping Stunnel...")), 1);
    EXPECT_EQ(Log->Count(QStringLiteral("Stunnel stopped")), 1);
    EXPECT_EQ(Log->Count(QStringLiteral("stunnel4 process terminated")), 1);
}

TEST_F(StunnelTest, ASecondLoadReplacesTheFirstProcessAndTheLateEndOfTheFirstKeepsTheSecond) {
    const int first = FreePort();
    WriteServer(QStringLiteral("one"), ClientConfig(first));
    Manager->LoadConfiguration(QStringLiteral("one"));
    Manager->StartProcess();
    ASSERT_TRUE(WaitUntil([&] { return Accepts(first); }));

    const int second = FreePort();
    WriteServer(QStringLiteral("two"), ClientConfig(second));
    Manager->LoadConfiguration(QStringLiteral("two"));
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_FALSE(Accepts(first));
    EXPECT_TRUE(Log->Contains(QStringLiteral("stunnel4 process killed")));
    Manager->StartProcess();
    ASSERT_TRUE(WaitUntil([&] { return Accepts(second); }));

    // The first manager's end notification comes now, after the second one is held.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Log->Contains(QStringLiteral("Stunnel stopped")); }));
    ProcessEventsFor(200);
    EXPECT_TRUE(Manager->ProcessRunning());
    EXPECT_TRUE(Accepts(second));

    Manager->Cleanup();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_FALSE(Accepts(second));
}

TEST_F(StunnelTest, AFailedStartIsOnlyLoggedAndTheProcessManagerStaysHeldUntilCleanup) {
    WriteServer(QStringLiteral("srv"), "[vpn]\nclient = yes\naccept = 127.0.0.1:1194\n", false);
    Manager->LoadConfiguration(QStringLiteral("srv"));
    Manager->StartProcess();
    EXPECT_EQ(Log->Lines(TLogLevel::Error),
              QStringList{"Error starting Stunnel: Parameter 'cert' not found"});
    EXPECT_TRUE(Manager->ProcessRunning());
    ProcessEventsFor(200);
    EXPECT_TRUE(Manager->ProcessRunning());
    Manager->Cleanup();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_EQ(Manager->Config(), nullptr);
}

TEST_F(StunnelTest, StunnelRefusingItsConfigurationEndsTheAttemptThroughItsEndNotification) {
    WriteServer(QStringLiteral("srv"), "[vpn]\nclient = yes\naccept = 127.0.0.1:notaport\nconnect = "
                                       "127.0.0.1:9\ncert = stunnel.pem\n");
    Manager->LoadConfiguration(QStringLiteral("srv"));
    Manager->StartProcess();
    EXPECT_TRUE(Log->Contains(QStringLiteral("stunnel4 started")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Manager->ProcessRunning(); }));
    EXPECT_EQ(Log->Count(QStringLiteral("Stunnel stopped")), 1);
    EXPECT_FALSE(Log->Lines().filter(QStringLiteral("> ")).isEmpty());
}

TEST_F(StunnelTest, AMissingConfigurationIsAskedFromTheController) {
    // The controller cannot get it: the start fails for want of a certificate line.
    Manager->LoadConfiguration(QStringLiteral("srv"));
    EXPECT_EQ(Svc->StunnelConfigRequests(), QStringList{"srv"});
    Manager->StartProcess();
    EXPECT_EQ(Log->Lines(TLogLevel::Error),
              QStringList{"Error starting Stunnel: Parameter 'cert' not found"});

    // The controller places it.
    const int port = FreePort();
    Svc->OnGetStunnelConfig = [&](const QString& server) { WriteServer(server, ClientConfig(port)); };
    Manager->LoadConfiguration(QStringLiteral("srv"));
    EXPECT_EQ(Svc->StunnelConfigRequests(), QStringList({"srv", "srv"}));
    Manager->StartProcess();
    EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }));
}

TEST_F(StunnelTest, ServerNamesThatAreNotPlainFileNamesGetNoConfiguration) {
    for (const QString& name : {QStringLiteral("../srv"), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                                QStringLiteral(".."), QStringLiteral("srv\n"), QString()}) {
        SCOPED_TRACE(name.toStdString());
        Manager->LoadConfiguration(name);
        Manager->StartProcess();
    }
    EXPECT_TRUE(Svc->StunnelConfigRequests().isEmpty());
    EXPECT_EQ(Log->Lines(TLogLevel::Error)
                  .count(QStringLiteral("Error starting Stunnel: Parameter 'cert' not found")),
              6);
}

TEST_F(StunnelTest, WithNothingHeldStopAndCleanupDoNothing) {
    Manager->StopProcess();
    Manager->Cleanup();
    EXPECT_FALSE(Manager->ProcessRunning());
    EXPECT_EQ(Manager->Config(), nullptr);
    EXPECT_TRUE(Log->Lines().isEmpty());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
