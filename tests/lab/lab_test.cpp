// The lab's self-test: plain OpenVPN and stunnel clients, not the system's code, against the lab's servers.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "FileHelpers.h"
#include "LabTest.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

const QString kConnected = QStringLiteral("Initialization Sequence Completed");

class LabTest : public TLabTest {
protected:
    // A plain OpenVPN client on Path. This process is in the client namespace, so the client is too.
    std::unique_ptr<TLabProcess> StartClient(TLabPath Path, const QString& User, const QString& Password) {
        const QString name = QStringLiteral("client%1").arg(++FClients);
        const QString profile = FDir.filePath(name + ".ovpn");
        const QString auth = FDir.filePath(name + ".auth");
        FileHelpers::ReplaceFile(profile, Lab().Profile(Path).toUtf8());
        FileHelpers::ReplaceFile(auth, (User + u'\n' + Password + u'\n').toUtf8());
        QFile::setPermissions(auth, QFile::ReadOwner | QFile::WriteOwner);
        return std::make_unique<TLabProcess>(
            QStringList{"openvpn", "--config", profile, "--auth-user-pass", auth, "--auth-retry", "none"},
            FDir.filePath(name + ".log"), FDir.path());
    }

    // A stunnel client with the lab's configuration and certificate, listening once this returns.
    std::unique_ptr<TLabProcess> StartStunnelClient() {
        FileHelpers::ReplaceFile(FDir.filePath("stunnel.conf"),
                                 ("foreground = yes\n" + Lab().StunnelClientConfig()).toUtf8());
        QFile::copy(Lab().StunnelClientCertFile(), FDir.filePath("stunnel.pem"));
        QFile::copy(Lab().CaFile(), FDir.filePath("ca.crt"));
        auto stunnel = std::make_unique<TLabProcess>(QStringList{"stunnel4", "stunnel.conf"},
                                                     FDir.filePath("stunnel-client.log"), FDir.path());
        EXPECT_TRUE(stunnel->WaitForListening(TLab::StunnelLocalPort, 10s))
            << stunnel->Output().toStdString();
        return stunnel;
    }

    QTemporaryDir FDir;
    int FClients = 0;
};

class LabPathTest : public LabTest, public ::testing::WithParamInterface<TLabPath> {};

TEST_P(LabPathTest, PlainClientConnectsAndReachesTheServerThroughTheTunnel) {
    const TLabPath path = GetParam();
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
    EXPECT_FALSE(Lab().CanReach(Lab().TunnelServerAddress(path))) << "reachable before any tunnel is up";

    std::unique_ptr<TLabProcess> stunnel;
    if (path == TLabPath::Stunnel) stunnel = StartStunnelClient();
    const auto client = StartClient(path, Lab().User(), Lab().Password());
    ASSERT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();

    EXPECT_TRUE(client->Output().contains(
        QStringLiteral("ifconfig %1 255.255.255.0").arg(Lab().FirstClientAddress(path))))
        << client->Output().toStdString();
    EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(path)));
    if (path == TLabPath::Stunnel) {
        EXPECT_TRUE(client->Output().contains(QStringLiteral("127.0.0.1:%1").arg(TLab::StunnelLocalPort)));
        EXPECT_TRUE(Lab()
                        .ServerLog(TLabPath::Stunnel)
                        .contains(QStringLiteral("accepted connection from %1").arg(TLab::ClientAddress)));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LabPathTest,
                         ::testing::Values(TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

struct TCredentialCase {
    const char* Name;
    QString Accepted; // the password the server takes
    QString Sent;     // the password the client sends
    bool Connects;
};

void PrintTo(const TCredentialCase& c, std::ostream* os) {
    *os << c.Name;
}

class LabCredentialsTest : public LabTest, public ::testing::WithParamInterface<TCredentialCase> {};

TEST_P(LabCredentialsTest, ServerAcceptsExactlyTheConfiguredPassword) {
    Lab().SetCredentials(Lab().User(), GetParam().Accepted);
    const auto client = StartClient(TLabPath::Udp, Lab().User(), GetParam().Sent);
    if (GetParam().Connects) {
        EXPECT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();
    } else {
        // "--auth-retry none": the refused client gives up and ends.
        EXPECT_TRUE(client->WaitForExit(30s).has_value());
        EXPECT_TRUE(client->Output().contains(QStringLiteral("AUTH_FAILED")))
            << client->Output().toStdString();
        EXPECT_FALSE(client->Output().contains(kConnected));
    }
}

const QString kTricky = QStringLiteral(R"(p a"ss\ w\\"d )");

INSTANTIATE_TEST_SUITE_P(
    Cases, LabCredentialsTest,
    ::testing::Values(TCredentialCase{"BlankQuoteBackslash", kTricky, kTricky, true},
                      TCredentialCase{"WrongPassword", TLab::DefaultPassword, "wrong", false},
                      TCredentialCase{"BackslashesLost", kTricky, QString(kTricky).remove(u'\\'), false}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(LabTest, ClientNoticesAKilledServerAndReconnectsWhenItIsBack) {
    const auto client = StartClient(TLabPath::Udp, Lab().User(), Lab().Password());
    ASSERT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();

    Lab().KillServer(TLabPath::Udp);
    EXPECT_FALSE(Lab().ServerRunning(TLabPath::Udp));
    // The pushed ping-restart ends the session; the margin covers a loaded machine.
    EXPECT_TRUE(client->WaitForOutput(QStringLiteral("Inactivity timeout (--ping-restart)"),
                                      std::chrono::seconds(TLab::PingRestartSeconds) + 10s))
        << client->Output().toStdString();

    Lab().StartServer(TLabPath::Udp);
    EXPECT_TRUE(client->WaitForOutput(kConnected, 30s, 2)) << client->Output().toStdString();
    EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(TLabPath::Udp)));
}

TEST_F(LabTest, LeftoversOfEndedLabsGoWhileRunningLabsStay) {
    // What a crashed lab leaves: a namespace with a process in it, and its folder.
    const QString id = QStringLiteral("qlab-%1-999").arg(::getpid());
    const QString ns = id + QStringLiteral("-srv");
    const QString folder = QFileInfo(Lab().Folder()).path() + u'/' + id;
    ASSERT_EQ(RunCommand({"ip", "netns", "add", ns}), 0);
    TLabProcess leftover({"sleep", "600"}, FDir.filePath("leftover.log"), {}, ns);
    ASSERT_TRUE(QDir().mkpath(folder));

    TLab::RemoveLeftovers();

    const bool nsLeft = QFile::exists("/run/netns/" + ns);
    if (nsLeft) RunCommand({"ip", "netns", "delete", ns});
    EXPECT_FALSE(nsLeft);
    EXPECT_TRUE(leftover.WaitForExit(5s).has_value());
    EXPECT_FALSE(QFileInfo::exists(folder));

    EXPECT_TRUE(QFile::exists("/run/netns/" + Lab().ServerNamespace()));
    EXPECT_TRUE(QFile::exists("/run/netns/" + Lab().ClientNamespace()));
    EXPECT_TRUE(QFileInfo::exists(Lab().Folder()));
    for (TLabPath path : {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel})
        EXPECT_TRUE(Lab().ServerRunning(path));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
}

TEST_F(LabTest, SecondLabRunsBesideTheFirstAndLeavesNothingBehind) {
    QString namespaces[2], folder;
    {
        TLab other;
        EXPECT_NE(other.Id(), Lab().Id());
        namespaces[0] = other.ServerNamespace();
        namespaces[1] = other.ClientNamespace();
        folder = other.Folder();
        for (TLabPath path : {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel})
            EXPECT_TRUE(other.ServerRunning(path));
        EXPECT_TRUE(other.CanReach(TLab::ServerAddress));
    }
    for (const QString& ns : namespaces)
        EXPECT_FALSE(QFile::exists("/run/netns/" + ns)) << ns.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
}

TEST_F(LabTest, EnteringTheClientNamespaceIsRefusedOnceAnotherThreadRuns) {
    Lab().LeaveClientNamespace();
    EXPECT_FALSE(Lab().InClientNamespace());
    {
        std::jthread other([](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(10ms);
        });
        EXPECT_THROW(Lab().EnterClientNamespace(), ELabError);
        EXPECT_FALSE(Lab().InClientNamespace());
    }
    // A joined thread can stay listed in /proc for a moment.
    const auto threads = [] {
        return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    for (int i = 0; i < 100 && threads() > 1; ++i)
        std::this_thread::sleep_for(10ms);
    Lab().EnterClientNamespace();
    EXPECT_TRUE(Lab().InClientNamespace());
}

} // namespace
