// The OpenVPN manager with real OpenVPN 2.6 (and stunnel) against the lab's servers.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "FileHelpers.h"
#include "LabTest.h"
#include "OpenVPNTestSupport.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;
using I = TOpenVPNStateExItem;
using S = TOpenVPNStateEx;

namespace {

// OpenVPN's own start, the TLS handshake and the credentials check take a few seconds.
constexpr int kConnectGuardMs = 30000;

class OpenVPNLabTest : public TLabTest {
protected:
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        FRoot = std::make_unique<ScopedRoot>();
        FStack = std::make_unique<TOpenVPNStack>();
    }
    void TearDown() override {
        if (FStack && HasFailure())
            for (const QString& line : FStack->Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        FStack.reset();
        FRoot.reset();
        TLabTest::TearDown();
    }

    TOpenVPNStack& Stack() { return *FStack; }
    // A profile in the profile folder for the lab's server on Path.
    void WriteProfile(const QString& server, TLabPath path, quint16 port = 0, const QString& extra = {}) {
        WriteFile(Stack().ProfilePath(server), (Lab().Profile(path, port) + extra).toUtf8());
    }
    // A stunnel server: its profile, and in its stunnel folder the configuration with the lab's stunnel
    // client certificate and CA beside it.
    void WriteStunnelServer(const QString& server, const QByteArray& config) {
        WriteProfile(server, TLabPath::Stunnel);
        const QDir folder(Stack().StunnelFolder(server));
        WriteFile(folder.filePath(QStringLiteral("stunnel.conf")), config);
        ASSERT_TRUE(
            QFile::copy(Lab().StunnelClientCertFile(), folder.filePath(QStringLiteral("stunnel.pem"))));
        ASSERT_TRUE(QFile::copy(Lab().CaFile(), folder.filePath(QStringLiteral("ca.crt"))));
    }
    void Connect(const QString& server) { Stack().Manager->Connect(server, Lab().User(), Lab().Password()); }
    bool WaitConnected() { return Stack().WaitFor("Connect", 1, kConnectGuardMs); }
    bool WaitDisconnected() { return Stack().WaitFor("Disconnect", 1, kConnectGuardMs); }
    bool Reaches(TLabPath path) {
        return Lab().CanReach(Lab().TunnelServerAddress(path), TLab::ProbePort, 1s);
    }

private:
    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<TOpenVPNStack> FStack;
};

TEST_F(OpenVPNLabTest, CorrectCredentialsConnectAndAUserDisconnectStopsGracefully) {
    WriteProfile(QStringLiteral("Lab-UDP"), TLabPath::Udp);
    Connect(QStringLiteral("Lab-UDP"));
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(Stack().Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}, {"Connect", {I::ovsConnected}}}));
    EXPECT_TRUE(Stack().Manager->AssignedIP().startsWith(QStringLiteral("198.19.0.")))
        << qPrintable(Stack().Manager->AssignedIP());
    EXPECT_TRUE(Stack().Manager->IsConnected());
    EXPECT_TRUE(Reaches(TLabPath::Udp));

    Stack().Manager->Disconnect(false);
    EXPECT_EQ(Stack().Events.back(), (TStateEvent{"Disconnect", {I::ovsTerminated, I::ovsUserRequest}}));
    EXPECT_EQ(Stack().Count("Stopping"), 1);
    EXPECT_FALSE(Reaches(TLabPath::Udp));
}

TEST_F(OpenVPNLabTest, AForcedDisconnectDropsTheTunnelAtOnce) {
    Stack().Cfg->SetValue(TConfigItemID::ConnectionProtocol, Variant(QStringLiteral("tcp")));
    WriteProfile(QStringLiteral("Lab-TCP"), TLabPath::Tcp);
    Connect(QStringLiteral("Lab-TCP"));
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(Reaches(TLabPath::Tcp));

    Stack().Manager->Disconnect(true);
    EXPECT_EQ(Stack().Events.back(),
              (TStateEvent{"Disconnect", {I::ovsTerminated, I::ovsForcedTerminate, I::ovsUserRequest}}));
    EXPECT_EQ(Stack().Count("Stopping"), 0);
    EXPECT_FALSE(Reaches(TLabPath::Tcp));
}

TEST_F(OpenVPNLabTest, AWrongPasswordEndsWithAnAuthenticationFailureAndNoRetry) {
    WriteProfile(QStringLiteral("Lab-UDP"), TLabPath::Udp);
    const auto failures = [&] {
        return Lab()
            .ServerLog(TLabPath::Udp)
            .count(QStringLiteral("Auth Username/Password verification failed"));
    };
    const qsizetype before = failures();
    Stack().Manager->Connect(QStringLiteral("Lab-UDP"), Lab().User(), QStringLiteral("wrong password"));
    ASSERT_TRUE(WaitDisconnected());
    EXPECT_EQ(Stack().Count("Connect"), 0);
    EXPECT_EQ(Stack().Events.back(),
              (TStateEvent{"Disconnect", {I::ovsTerminated, I::ovsConnectionError, I::ovsAuthFailed}}));
    EXPECT_EQ(failures() - before, 1);
}

TEST_F(OpenVPNLabTest, AClosedPortIsAConnectionError) {
    Stack().Cfg->SetValue(TConfigItemID::ConnectionProtocol, Variant(QStringLiteral("tcp")));
    WriteProfile(QStringLiteral("Lab-TCP"), TLabPath::Tcp, TLab::ClosedPort);
    Connect(QStringLiteral("Lab-TCP"));
    ASSERT_TRUE(WaitDisconnected());
    EXPECT_EQ(Stack().Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}},
                                        {"Stopping", {I::ovsStopping, I::ovsConnectionError}},
                                        {"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}}));
}

TEST_F(OpenVPNLabTest, AServerKilledWhileConnectedIsALostConnection) {
    WriteProfile(QStringLiteral("Lab-UDP"), TLabPath::Udp);
    Connect(QStringLiteral("Lab-UDP"));
    ASSERT_TRUE(WaitConnected());
    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(WaitDisconnected());
    EXPECT_EQ(Stack().Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}},
                                        {"Connect", {I::ovsConnected}},
                                        {"Stopping", {I::ovsStopping, I::ovsConnectionError}},
                                        {"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}}));
}

TEST_F(OpenVPNLabTest, AStunnelServerConnectsEndToEnd) {
    const QString server = QStringLiteral("Lab-Stunnel");
    WriteStunnelServer(server, Lab().StunnelClientConfig().toUtf8());
    Connect(server);
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(Stack().Stunnel->ProcessRunning());
    EXPECT_TRUE(Reaches(TLabPath::Stunnel));
    Stack().Manager->Disconnect(false);
    EXPECT_FALSE(Stack().Stunnel->ProcessRunning());
    EXPECT_FALSE(Reaches(TLabPath::Stunnel));
}

TEST_F(OpenVPNLabTest, StunnelUsesTheKeyOfItsFolderAndNoFileFromElsewhere) {
    const QString server = QStringLiteral("Lab-Stunnel");
    const QString removedFile =
        QStringLiteral("Stunnel configuration: removed option '%1': no regular file of that name in the "
                       "configuration's folder");
    struct Case {
        const char* name;
        QString certLines; // in place of "cert = stunnel.pem"
        QStringList removed;
    } cases[] = {
        {"certificate and key in separate files of the folder", "cert = client.crt\nkey = client.key", {}},
        // stunnel could not start with these: root's shadow file is no key.
        {"a key and a CA folder from elsewhere",
         "cert = stunnel.pem\nkey = /etc/shadow\nCApath = /etc/ssl/certs",
         {QStringLiteral("Stunnel configuration: removed option 'CApath'"), removedFile.arg("key")}},
    };
    const QByteArray pem = FileHelpers::ReadFile(Lab().StunnelClientCertFile());
    const qsizetype keyAt = pem.indexOf("-----BEGIN PRIVATE KEY-----");
    ASSERT_GT(keyAt, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack().Log->Clear();
        WriteStunnelServer(server,
                           Lab().StunnelClientConfig().replace("cert = stunnel.pem", c.certLines).toUtf8());
        const QDir folder(Stack().StunnelFolder(server));
        WriteFile(folder.filePath(QStringLiteral("client.crt")), pem.left(keyAt));
        WriteFile(folder.filePath(QStringLiteral("client.key")), pem.mid(keyAt));
        Connect(server);
        ASSERT_TRUE(WaitConnected());
        EXPECT_TRUE(Reaches(TLabPath::Stunnel));
        EXPECT_EQ(Stack().Log->Lines(TLogLevel::Warn), c.removed);
        Stack().Manager->Disconnect(false);
        Stack().Events.clear();
        QDir(folder).removeRecursively();
    }
}

TEST_F(OpenVPNLabTest, AnOptionHiddenBehindALongStunnelCommentNeverRuns) {
    QTemporaryDir outside;
    const QString marker = outside.filePath(QStringLiteral("exec-ran"));
    const QString program = outside.filePath(QStringLiteral("exec.sh"));
    FileHelpers::ReplaceFile(program, "#!/bin/sh\ntouch " + QFile::encodeName(marker) + "\n");
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // stunnel reads a line in pieces of 16,383 bytes: the "exec" after the comment is a line of its own.
    const quint16 port = quint16(FreePort());
    const QByteArray config = Lab().StunnelClientConfig().toUtf8() +
                              "[more]\nclient = yes\naccept = 127.0.0.1:" + QByteArray::number(port) +
                              "\n; " + QByteArray(16381, 'A') + "exec = " + QFile::encodeName(program) + "\n";

    // stunnel itself runs the program at the first connection.
    {
        const QString folder = outside.filePath(QStringLiteral("plain"));
        WriteFile(QDir(folder).filePath(QStringLiteral("stunnel.conf")), "foreground = yes\n" + config);
        ASSERT_TRUE(
            QFile::copy(Lab().StunnelClientCertFile(), QDir(folder).filePath(QStringLiteral("stunnel.pem"))));
        ASSERT_TRUE(QFile::copy(Lab().CaFile(), QDir(folder).filePath(QStringLiteral("ca.crt"))));
        TLabProcess stunnel({"stunnel4", "stunnel.conf"}, outside.filePath(QStringLiteral("plain.log")),
                            folder);
        ASSERT_TRUE(stunnel.WaitForListening(port, 10s)) << stunnel.Output().toStdString();
        Accepts(port);
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(marker); }))
            << "the attack no longer works: " << stunnel.Output().toStdString();
        ASSERT_TRUE(QFile::remove(marker));
    }

    const QString server = QStringLiteral("Lab-Stunnel");
    WriteStunnelServer(server, config);
    try {
        Connect(server);
        ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Parameter 'accept' not found"));
    }
    EXPECT_EQ(
        Stack().Log->Lines(TLogLevel::Error),
        QStringList{"Error starting Stunnel: The stunnel configuration is refused: it holds a line over "
                    "1024 bytes"});
    EXPECT_FALSE(Stack().Stunnel->ProcessRunning());
    EXPECT_FALSE(Accepts(port));
    ProcessEventsFor(500);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(OpenVPNLabTest, CredentialsOf255CharactersAreAcceptedAndLongerOnesNeverReachOpenVPN) {
    // Letters that make every stretch of the password its own: no log line may hold any of it.
    QString password;
    for (int i = 0; password.size() < 1200; ++i)
        password += QStringLiteral("%1q").arg(i, 4, 36, QLatin1Char('0'));
    WriteProfile(QStringLiteral("Lab-UDP"), TLabPath::Udp);
    for (const qsizetype length : {255, 256, 1200}) {
        SCOPED_TRACE(length);
        Stack().Events.clear();
        Lab().SetCredentials(QString(Lab().User()), password.left(length));
        Connect(QStringLiteral("Lab-UDP"));
        if (length <= 255) {
            ASSERT_TRUE(WaitConnected());
            EXPECT_TRUE(Reaches(TLabPath::Udp));
            Stack().Manager->Disconnect(false);
        } else {
            ASSERT_TRUE(WaitDisconnected());
            EXPECT_EQ(Stack().Count("Connect"), 0);
            EXPECT_EQ(Stack().Events.back(),
                      (TStateEvent{"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}));
        }
    }
    EXPECT_EQ(Stack().Log->Count(QStringLiteral("The user name or the password is too long or holds a line "
                                                "break or a NUL character and cannot be handed to OpenVPN")),
              2);
    for (const QString& line : Stack().Log->Lines())
        for (qsizetype at = 0; at + 8 <= password.size(); at += 4)
            ASSERT_FALSE(line.contains(password.mid(at, 8))) << qPrintable(line);
}

TEST_F(OpenVPNLabTest, CredentialsWithBlanksQuotesAndBackslashesAreAcceptedByTheServer) {
    Lab().SetCredentials(QStringLiteral(R"(lab "user" \one)"), QStringLiteral(R"(pa ss"wo\rd\)"));
    WriteProfile(QStringLiteral("Lab-UDP"), TLabPath::Udp);
    Connect(QStringLiteral("Lab-UDP"));
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(Reaches(TLabPath::Udp));
}

TEST_F(OpenVPNLabTest, AProfileThatAsksForScriptsLogsAndLibrariesStillConnectsAndGetsNoneOfThem) {
    QTemporaryDir outside;
    const auto path = [&](const char* name) { return outside.filePath(QString::fromLatin1(name)); };
    FileHelpers::ReplaceFile(path("up.sh"), "#!/bin/sh\ntouch " + QFile::encodeName(path("up-ran")) + "\n");
    QFile::setPermissions(path("up.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteProfile(QStringLiteral("Lab-UDP"), TLabPath::Udp, 0,
                 QStringLiteral("up %1\nscript-security 2\nlog-append\t%2\nsetenv opt writepid %3\n"
                                "pkcs11-providers %4\n")
                     .arg(path("up.sh"), path("openvpn.log"), path("openvpn.pid"), path("provider.so")));
    Connect(QStringLiteral("Lab-UDP"));
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(Reaches(TLabPath::Udp));
    for (const char* file : {"up-ran", "openvpn.log", "openvpn.pid"})
        EXPECT_FALSE(QFile::exists(path(file))) << file;
    // OpenVPN never mentions the provider: it did not try to load it.
    EXPECT_TRUE(
        Stack().Log->Lines().filter(QStringLiteral("> ")).filter(QStringLiteral("provider.so")).isEmpty());
}

// A profile that tries to grow a line inside a certificate block past OpenVPN's 255-byte read, so that the
// tail of the grown line ends the block and a plugin line behind it becomes an option for root's OpenVPN.
TEST_F(OpenVPNLabTest, AProfileThatHidesAPluginInACertificateBlockConnectsWithoutLoadingIt) {
    const QString server = QStringLiteral("Lab-Stunnel");
    const QString plugin = QDir(Stack().ConfigPath).filePath(QStringLiteral("evilplug.so"));
    QDir().mkpath(Stack().ConfigPath);
    ASSERT_TRUE(QFile::copy(QDir(TestBinFolder()).filePath(QStringLiteral("marker_plugin.so")), plugin));
    const QString bait =
        QStringLiteral("remote #") + QString(228, QLatin1Char('A')) + QStringLiteral("    </ca>");
    WriteStunnelServer(server, Lab().StunnelClientConfig().toUtf8());
    WriteFile(
        Stack().ProfilePath(server),
        (QStringLiteral("<ca>\n%1\nsetenv FORWARD_COMPATIBLE 1\nplugin %2\n</ca> x\n").arg(bait, plugin) +
         Lab().Profile(TLabPath::Stunnel))
            .toUtf8());

    Connect(server);
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(Reaches(TLabPath::Stunnel));
    EXPECT_FALSE(QFile::exists(QDir(Stack().ConfigPath).filePath(QStringLiteral("plugin-loaded"))));
}

// File arguments reach OpenVPN as inline blocks read once by the service: the connection works as with
// the file, and OpenVPN is never pointed at a file in the shared folder.
TEST_F(OpenVPNLabTest, AProfileNamingItsCertificateFileConnects) {
    QString profile = Lab().Profile(TLabPath::Udp);
    const qsizetype start = profile.indexOf(QStringLiteral("<ca>\n"));
    const qsizetype end = profile.indexOf(QStringLiteral("</ca>\n"));
    ASSERT_TRUE(start >= 0 && end > start);
    profile.replace(start, end + 6 - start, QStringLiteral("ca lab-ca.crt\n"));
    QDir().mkpath(Stack().ConfigPath);
    ASSERT_TRUE(QFile::copy(Lab().CaFile(), QDir(Stack().ConfigPath).filePath(QStringLiteral("lab-ca.crt"))));
    WriteFile(Stack().ProfilePath(QStringLiteral("Lab-UDP")), profile.toUtf8());
    Connect(QStringLiteral("Lab-UDP"));
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(Reaches(TLabPath::Udp));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
