// The service program as its clients meet it: started by bus activation, driven only by D-Bus calls, heard
// only on its pipe, against the lab's real OpenVPN and stunnel servers.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>

#include "Paths.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.IPC.Core.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "ServiceSession.h"
#include "ServiceTestSupport.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

const QString kUdp = TServiceSession::Udp;

const auto Rec = &TServiceSession::Rec;

class ServiceE2ETest : public ::testing::Test {
public:
    // One session for the suite, made before any thread starts (it enters the lab's client namespace).
    static void SetUpTestSuite() {
        try {
            // The policy names the group of the pipe, so that one uid outside root can be a full client.
            GPolicyFolder = std::make_unique<QTemporaryDir>();
            TServiceSession::TOptions options;
            options.PolicyFile = TServiceSession::WriteGroupPolicy(
                GPolicyFolder->path(), TServiceSession::GroupName(TServiceSession::ClientsGroup()));
            options.OpenRoot = true;
            options.CaptureServiceErrors = true;
            GSession = std::make_unique<TServiceSession>(
                QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin")), options);
        } catch (const ELabUnavailable& e) {
            GProblem = e.Message();
        } catch (const Exception& e) {
            GFailure = e.Message();
        } catch (const std::exception& e) {
            GFailure = QString::fromLocal8Bit(e.what());
        }
    }
    static void TearDownTestSuite() {
        GSession.reset();
        GPolicyFolder.reset();
    }

protected:
    void SetUp() override {
        if (!GProblem.isEmpty()) GTEST_SKIP() << GProblem.toStdString();
        ASSERT_TRUE(GSession) << GFailure.toStdString();
        // The first call activates the service.
        const QDBusMessage state = Session().Call(QStringLiteral("GetSystemState"));
        ASSERT_EQ(state.type(), QDBusMessage::ReplyMessage) << state.errorMessage().toStdString();
        ASSERT_TRUE(Session().ConnectPipe());
        Credentials = Session().Seal(Lab().User(), Lab().Password());
        ASSERT_FALSE(Credentials.isEmpty());
    }
    void TearDown() override {
        if (!GSession) return;
        Lab().SetAuthDelay(0ms);
        if (HasFailure()) std::fprintf(stderr, "service log:\n%s\n", qPrintable(Session().LogText()));
        EXPECT_TRUE(Session().StopService());
        // The service ends clean under the sanitizers: no leak, no memory error, no undefined behaviour.
        const QByteArray errors = Session().ServiceErrors().mid(GErrorsSeen);
        GErrorsSeen += errors.size();
        std::fwrite(errors.constData(), 1, size_t(errors.size()), stderr);
        for (const char* report : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
            EXPECT_FALSE(errors.contains(report)) << report;
        for (const TLabPath path : {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel})
            if (!Lab().ServerRunning(path)) Lab().StartServer(path);
    }

    static TServiceSession& Session() { return *GSession; }
    static TLab& Lab() { return GSession->Lab(); }

    // The method's result; a bus error fails the test.
    static TCOMResult Call(const QString& method, const QVariantList& args = {}) {
        const QDBusMessage reply = Session().Call(method, args);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << reply.errorName().toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty() ? TCOMResult() : qdbus_cast<TCOMResult>(reply.arguments().at(0));
    }

    // The records from index From on, without log lines and without the codes given as optional.
    static QStringList Records(qsizetype from = 0, const QList<int>& optional = {}) {
        return Session().RecordTexts(from, optional);
    }
    static bool WaitRecord(int code, const QString& text, qsizetype from = 0, int guardMs = 120000) {
        return Session().WaitRecord(code, text, from, guardMs);
    }
    // Gives the records in flight time to arrive.
    static void Settle() { ProcessEventsFor(1500); }
    static qsizetype Mark() { return Session().Records().size(); }

    // The protocol is a setting of the session's store, which earlier tests may have left on TCP.
    void UseUdp() {
        ASSERT_EQ(Call(QStringLiteral("SaveConfiguration"),
                       {QStringLiteral(R"([{"FID":"ConnectionProtocol","FValue":"udp"}])")})
                      .Code,
                  rcOK);
    }
    static bool Reaches(TLabPath path) {
        return Lab().CanReach(Lab().TunnelServerAddress(path), TLab::ProbePort, 2s);
    }
    static bool OpenVPNGone() {
        return WaitUntil([] { return Session().ProcessesOf(QStringLiteral("openvpn")).isEmpty(); });
    }

    QString Credentials;

    static inline std::unique_ptr<QTemporaryDir> GPolicyFolder;
    static inline qsizetype GErrorsSeen = 0;
    static inline std::unique_ptr<TServiceSession> GSession;
    static inline QString GProblem;
    static inline QString GFailure;
};

// Refused before anything starts; the texts are what a client shows.
TEST_F(ServiceE2ETest, RefusedConnectsStartNothing) {
    // A profile outside the profile folder, where "../../x" from it would lead.
    const QString planted = QDir::cleanPath(Session().ProfileFolder() + QStringLiteral("/../../x.ovpn"));
    {
        QFile f(planted);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Lab().Profile(TLabPath::Udp).toUtf8());
    }
    struct TCase {
        const char* Name;
        QString Server;
        bool WithCredentials;
        std::optional<QString> Text11; // unset: any text
        QString Alert;
    };
    const TCase cases[] = {
        {"nothing selected", "", true, QString(""), "Server not specified"},
        {"no credentials", kUdp, false, kUdp, "Credentials not specified"},
        {"a profile outside the folder",
         "../../x",
         true,
         {},
         "Configuration file not found\r\nPlease specify another server"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const qsizetype from = Mark();
        Call(QStringLiteral("Connect"), {c.Server, c.WithCredentials ? Credentials : QString()});
        ASSERT_TRUE(WaitRecord(rcEventAlert, c.Alert, from, 30000))
            << Records(from).join(u'\n').toStdString();
        Settle();
        const QStringList got = Records(from);
        ASSERT_EQ(got.size(), 2) << got.join(u'\n').toStdString();
        EXPECT_TRUE(got[0].startsWith(QStringLiteral("11 '"))) << got[0].toStdString();
        if (c.Text11) {
            EXPECT_EQ(got[0], Rec(rcStateNotConnected, *c.Text11));
        }
        EXPECT_EQ(got[1], Rec(rcEventAlert, c.Alert));
        EXPECT_TRUE(Session().ProcessesOf(QStringLiteral("openvpn")).isEmpty());
    }

    // The program the service runs as root is not a client's to choose: the store keeps no such value.
    const TCOMResult saved = Call(QStringLiteral("SaveConfiguration"),
                                  {QStringLiteral(R"([{"FID":"OpenVPNApp","FValue":"/tmp/evil"}])")});
    EXPECT_EQ(saved.Code, rcOK);
    {
        TRegistryEx registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(registry.OpenKey(QStringLiteral("Software\\Quelmar"), false));
        EXPECT_FALSE(registry.ValueExists(QStringLiteral("OpenVPNApp")))
            << registry.ReadString(QStringLiteral("OpenVPNApp")).toStdString();
    }

    // A server name longer than a profile name can be is refused by the bus object: nothing reaches the pipe.
    const qsizetype from = Mark();
    const QDBusMessage reply = Session().Call(QStringLiteral("Connect"), {QString(256, u'a'), Credentials});
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    Settle();
    EXPECT_EQ(Records(from), QStringList());
}

// A client flooding the settings with a change list of a mebibyte, of new window keys or of items a client
// may not write: the call is answered, another client is answered meanwhile, the store keeps no more window
// keys than it allows, and the skipped items cost the log and the pipe nine lines, not one each.
TEST_F(ServiceE2ETest, AMebibyteOfSkippedSettingsIsAnsweredWhileAnotherClientIsServed) {
    // The list at the argument's bound.
    const auto flood = [](const std::function<QString(int)>& item, int& items) {
        QString config = QStringLiteral("[");
        for (items = 0;; ++items) {
            const QString next = (items ? QStringLiteral(",") : QString()) + item(items);
            if (config.size() + next.size() + 1 > 1024 * 1024) break;
            config += next;
        }
        return config + u']';
    };
    // Each value at its bound, so that only the count holds the keys back.
    const QString value(MaxCoordValueBytes, u'7');
    const auto key = [](int i) { return QStringLiteral("Coord.fmFlood%1").arg(i, 4, 10, QChar(u'0')); };
    int keys = 0, refused = 0;
    const QString windowKeys = flood(
        [&](int i) { return QStringLiteral(R"({"FID":"%1","FValue":"%2"})").arg(key(i), value); }, keys);
    const QString notWritable = flood([](int) { return QStringLiteral(R"({"FID":"a"})"); }, refused);
    ASSERT_GT(keys, 2000);
    struct Case {
        const char* name;
        QString config;
        int skipped;
    } cases[] = {{"window keys", windowKeys, keys - MaxCoordKeys},
                 {"items a client may not write", notWritable, refused}};

    const auto call = [](const QString& method, const QVariantList& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, QuelmarSvcLib::InterfaceName, method);
        message.setArguments(args);
        return message;
    };
    QDBusConnection other =
        QDBusConnection::connectToBus(Session().BusAddress(), QStringLiteral("other-client"));
    ASSERT_TRUE(other.isConnected());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype logBefore = Session().LogText().size();
        const qsizetype from = Session().Records().size();
        // The other client calls once the service tells on the pipe that it is saving.
        std::optional<QDBusPendingCall> alive;
        Session().OnRecord = [&](const TServiceMessage& record) {
            if (!alive && record.Code == rcEventLogConsole &&
                record.Value.contains(QStringLiteral("Saving configuration"))) {
                alive = other.asyncCall(call(QStringLiteral("CheckAlive"), {}));
            }
        };
        const QDBusPendingCall save =
            Session().Bus().asyncCall(call(QStringLiteral("SaveConfiguration"), {c.config}));
        const bool answered =
            ProcessEventsUntil([&] { return save.isFinished() && alive && alive->isFinished(); });
        Session().OnRecord = nullptr;
        // Both within the wait's guard (30 s). How fast is the benchmark's (bench_registry): a sanitized
        // build on a busy machine may take seconds.
        ASSERT_TRUE(answered) << "SaveConfiguration answered: " << save.isFinished()
                              << ", CheckAlive sent: " << alive.has_value()
                              << ", answered: " << (alive && alive->isFinished());
        const auto code = [](const QDBusPendingCall& pending) {
            const QDBusMessage reply = pending.reply();
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
            return reply.arguments().isEmpty() ? -1
                                               : int(qdbus_cast<TCOMResult>(reply.arguments().at(0)).Code);
        };
        EXPECT_EQ(code(save), rcOK);
        EXPECT_EQ(code(*alive), rcOK);

        // Eight skipped items named, the rest counted in the last line; on the pipe as in the log file.
        const QString counted = QStringLiteral("... and %1 more settings skipped").arg(c.skipped - 8);
        const bool countedOnPipe = ProcessEventsUntil([&] {
            for (qsizetype i = from; i < Session().Records().size(); ++i)
                if (Session().Records().at(i).Value.contains(counted)) return true;
            return false;
        });
        ASSERT_TRUE(countedOnPipe &&
                    WaitUntil([&] { return Session().LogText().mid(logBefore).contains(counted); }))
            << Session().LogText().mid(logBefore).toStdString();
        // The pipe's log records carry the message without its level.
        QStringList skippedRecords;
        for (qsizetype i = from; i < Session().Records().size(); ++i) {
            const TServiceMessage& record = Session().Records().at(i);
            if (record.Code == rcEventLogConsole && record.Value.contains(QStringLiteral("skipped")))
                skippedRecords << record.Value;
        }
        EXPECT_EQ(skippedRecords.size(), 9) << skippedRecords.join(u'\n').toStdString();
        EXPECT_EQ(Session().LogText().mid(logBefore).count(QStringLiteral("skipped")), 9);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("other-client"));

    // The change is applied from its last element: the last keys are the ones kept.
    TRegistryEx registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("Software\\Quelmar"), false));
    const QStringList stored = registry.GetValueNames().filter(
        QRegularExpression(QStringLiteral("^coord\\."), QRegularExpression::CaseInsensitiveOption));
    EXPECT_EQ(stored.size(), MaxCoordKeys);
    EXPECT_TRUE(stored.contains(key(keys - 1)));
    EXPECT_FALSE(stored.contains(key(keys - MaxCoordKeys - 1)));
    // Written once by the service, closed to outsiders like the rest of the store.
    struct stat st {};
    ASSERT_EQ(
        ::stat(QFile::encodeName(Paths::RegistryFolder() + "/software/quelmar/.values").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, TServiceSession::ClientsGroup());
}

TEST_F(ServiceE2ETest, UdpConnectsCarriesTrafficRefusesASecondConnectAndDisconnects) {
    qsizetype from = Mark();
    const TCOMResult connect = Call(QStringLiteral("Connect"), {kUdp, Credentials});
    EXPECT_TRUE(connect.Code == rcStateConnecting || connect.Code == rcStateConnected) << int(connect.Code);
    EXPECT_EQ(connect.Msg, kUdp);
    ASSERT_TRUE(WaitRecord(rcEventAppConnected, kUdp, from)) << Records(from).join(u'\n').toStdString();
    Settle();
    EXPECT_EQ(Records(from, {rcEventPublicIPChanged}),
              (QStringList{Rec(rcStateConnecting, kUdp), Rec(rcStateConnected, kUdp),
                           Rec(rcEventAppConnected, kUdp)}));
    EXPECT_TRUE(Reaches(TLabPath::Udp));

    from = Mark();
    Call(QStringLiteral("Connect"), {kUdp, Credentials});
    ASSERT_TRUE(WaitRecord(rcEventAlert, QStringLiteral("Already connected"), from, 30000))
        << Records(from).join(u'\n').toStdString();
    Settle();
    EXPECT_EQ(Records(from),
              (QStringList{Rec(rcStateConnected, kUdp), Rec(rcEventAlert, "Already connected")}));
    EXPECT_EQ(Session().ProcessesOf(QStringLiteral("openvpn")).size(), 1);
    EXPECT_TRUE(Reaches(TLabPath::Udp));

    from = Mark();
    Call(QStringLiteral("Disconnect"));
    ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, kUdp, from)) << Records(from).join(u'\n').toStdString();
    Settle();
    EXPECT_EQ(Records(from, {rcEventKillSwitchActivated, rcEventPublicIPChanged}),
              (QStringList{Rec(rcStateDisconnecting, kUdp), Rec(rcStateDisconnecting, kUdp),
                           Rec(rcStateNotConnected, kUdp), Rec(rcEventAppDisconnected, kUdp)}));
    EXPECT_TRUE(OpenVPNGone());
    EXPECT_FALSE(Reaches(TLabPath::Udp));

    // Idle: only the state, twice.
    from = Mark();
    Call(QStringLiteral("Disconnect"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Records(from).size() >= 2; }))
        << Records(from).join(u'\n').toStdString();
    Settle();
    const QStringList idle = Records(from);
    ASSERT_EQ(idle.size(), 2) << idle.join(u'\n').toStdString();
    for (const QString& record : idle)
        EXPECT_TRUE(record.startsWith(QStringLiteral("11 '"))) << record.toStdString();
}

// Two clients while the server takes 3 s to accept the credentials. A's attempt is still starting when B
// asks for the state; B's Connect to the same server waits five seconds for A's attempt, which connects
// meanwhile, is warned off it, and then starts its own attempt in place of A's process.
TEST_F(ServiceE2ETest, ASecondClientsConnectWhileTheFirstStartsReplacesTheConnectedProcess) {
    UseUdp();
    Lab().SetAuthDelay(3s);
    QDBusConnection clientB =
        QDBusConnection::connectToBus(Session().BusAddress(), QStringLiteral("client-b"));
    ASSERT_TRUE(clientB.isConnected());
    const auto callB = [&](const QString& method, const QVariantList& args = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, QuelmarSvcLib::InterfaceName, method);
        call.setArguments(args);
        const QDBusMessage reply = clientB.call(call, QDBus::Block, 120000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty() ? TCOMResult() : qdbus_cast<TCOMResult>(reply.arguments().at(0));
    };

    const qsizetype from = Mark();
    const TCOMResult connectA = Call(QStringLiteral("Connect"), {kUdp, Credentials});
    EXPECT_EQ(connectA.Code, rcStateConnecting);
    const TSystemState state =
        TSystemState::FromJson(callB(QStringLiteral("GetSystemState")).Value.ToString());
    EXPECT_EQ(state.ConnectionSate, rcStateConnecting);
    EXPECT_EQ(state.ConnectedServer, kUdp);

    const TCOMResult connectB = callB(QStringLiteral("Connect"), {kUdp, Credentials});
    EXPECT_EQ(connectB.Msg, kUdp);
    const auto secondConnected = [&] { return Records(from).count(Rec(rcEventAppConnected, kUdp)) == 2; };
    ASSERT_TRUE(ProcessEventsUntil(secondConnected, 120000)) << Records(from).join(u'\n').toStdString();
    Settle();
    EXPECT_EQ(Records(from, {rcEventPublicIPChanged}),
              (QStringList{Rec(rcStateConnecting, kUdp), Rec(rcStateConnected, kUdp),
                           Rec(rcEventAppConnected, kUdp), Rec(rcStateConnecting, kUdp),
                           Rec(rcStateConnected, kUdp), Rec(rcEventAppConnected, kUdp)}));
    // The warning comes after A's attempt has connected and before B's starts.
    QStringList order;
    for (qsizetype i = from; i < Session().Records().size(); ++i) {
        const TServiceMessage& record = Session().Records()[i];
        if (record.Code == rcEventLogConsole) {
            if (record.Value.contains(
                    QStringLiteral("OpenVPN already running, you need to terminate the previous instance")))
                order << QStringLiteral("warn");
        } else if (record.Code == rcEventAppConnected || record.Code == rcStateConnecting) {
            order << QString::number(record.Code);
        }
    }
    EXPECT_EQ(order, (QStringList{"12", "30", "warn", "12", "30"}));
    EXPECT_TRUE(Session().LogText().contains(
        QStringLiteral("OpenVPN already running, you need to terminate the previous instance")));
    EXPECT_TRUE(WaitUntil([] { return Session().ProcessesOf(QStringLiteral("openvpn")).size() == 1; }))
        << Session().ProcessesOf(QStringLiteral("openvpn")).size();
    EXPECT_TRUE(Reaches(TLabPath::Udp));

    Lab().SetAuthDelay(0ms);
    const qsizetype before = Mark();
    Call(QStringLiteral("Disconnect"));
    ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, kUdp, before))
        << Records(before).join(u'\n').toStdString();
    EXPECT_TRUE(OpenVPNGone());
    QDBusConnection::disconnectFromBus(QStringLiteral("client-b"));
}

// Credentials OpenVPN refuses end the attempt at once, without a reconnect. A line feed in the password
// cannot be handed to OpenVPN at all: the connection ends in an error. The passwords never show in the log
// file or on the pipe, and neither does the user name (OpenVPN echoes the command that carries it).
TEST_F(ServiceE2ETest, RefusedCredentialsEndInAnErrorAndNoCredentialEverShows) {
    const QString wrong = QStringLiteral("wrong-pass-5d1c");
    const QString afterLineFeed = QStringLiteral("second-line-77a2");
    const QString authError = QStringLiteral("Authentication error, please check Username and Password.");
    const QString connectionError = QStringLiteral("Connection error. See connection log for more details.");

    // Wrong: one attempt, refused.
    QString credentials = Session().Seal(Lab().User(), wrong);
    ASSERT_FALSE(credentials.isEmpty());
    qsizetype from = Mark();
    Call(QStringLiteral("Connect"), {kUdp, credentials});
    ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, kUdp, from)) << Records(from).join(u'\n').toStdString();
    Settle();
    EXPECT_EQ(Records(from, {rcStateDisconnecting, rcEventPublicIPChanged}),
              (QStringList{Rec(rcStateConnecting, kUdp), Rec(rcStateNotConnected, kUdp),
                           Rec(rcEventConnectionError, authError), Rec(rcEventAppDisconnected, kUdp)}));
    EXPECT_FALSE(Session().LogText().contains(QStringLiteral("Reconnect attempt")));
    EXPECT_TRUE(OpenVPNGone());

    // A line feed: never connected, ends in the connection error.
    credentials = Session().Seal(Lab().User(), Lab().Password() + u'\n' + afterLineFeed);
    ASSERT_FALSE(credentials.isEmpty());
    from = Mark();
    Call(QStringLiteral("Connect"), {kUdp, credentials});
    ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, kUdp, from)) << Records(from).join(u'\n').toStdString();
    Settle();
    const QStringList records = Records(from, {rcStateDisconnecting, rcEventPublicIPChanged});
    EXPECT_EQ(records.mid(records.size() - 3),
              (QStringList{Rec(rcStateNotConnected, kUdp), Rec(rcEventConnectionError, connectionError),
                           Rec(rcEventAppDisconnected, kUdp)}));
    EXPECT_FALSE(records.contains(Rec(rcStateConnected, kUdp))) << records.join(u'\n').toStdString();
    EXPECT_TRUE(OpenVPNGone());

    const QString log = Session().LogText();
    QStringList pipe;
    for (const TServiceMessage& record : Session().Records())
        pipe << record.Value;
    for (const QString& secret : {wrong, afterLineFeed, Lab().Password(), Lab().User()}) {
        SCOPED_TRACE(secret.toStdString());
        EXPECT_FALSE(log.contains(secret));
        EXPECT_TRUE(pipe.filter(secret).isEmpty()) << pipe.filter(secret).join(u'\n').toStdString();
    }
    // The commands that carried them are still logged, without their values.
    EXPECT_TRUE(log.contains(QStringLiteral(R"(< username "Auth" [...])")));
}

// A server lost while connected is found again by the reconnect, without the client being told of a
// disconnect; a server that stays away ends the connection after the third attempt.
TEST_F(ServiceE2ETest, AutoReconnectFindsTheServerAgainOrGivesUpAfterThreeAttempts) {
    ASSERT_EQ(Call(QStringLiteral("SaveConfiguration"),
                   {QStringLiteral(R"([{"FID":"AutoReconnect","FValue":true}])")})
                  .Code,
              rcOK);
    qsizetype from = Mark();
    Call(QStringLiteral("Connect"), {kUdp, Credentials});
    ASSERT_TRUE(WaitRecord(rcEventAppConnected, kUdp, from)) << Records(from).join(u'\n').toStdString();

    from = Mark();
    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(WaitRecord(rcStateDisconnecting, kUdp, from)) << Records(from).join(u'\n').toStdString();
    Lab().StartServer(TLabPath::Udp);
    ASSERT_TRUE(WaitRecord(rcEventAppConnected, kUdp, from)) << Records(from).join(u'\n').toStdString();
    Settle();
    QStringList records = Records(from, {rcEventKillSwitchActivated, rcEventPublicIPChanged});
    EXPECT_EQ(records.first(), Rec(rcStateDisconnecting, kUdp));
    EXPECT_EQ(records.mid(records.size() - 3),
              (QStringList{Rec(rcStateConnecting, kUdp), Rec(rcStateConnected, kUdp),
                           Rec(rcEventAppConnected, kUdp)}));
    for (const int code : {rcStateNotConnected, rcEventAppDisconnected, rcEventConnectionError})
        EXPECT_TRUE(records.filter(QRegularExpression(QStringLiteral("^%1 ").arg(code))).isEmpty())
            << records.join(u'\n').toStdString();
    EXPECT_TRUE(Session().LogText().contains(QStringLiteral("Reconnect attempt 1")));
    EXPECT_TRUE(Reaches(TLabPath::Udp));
    from = Mark();
    Call(QStringLiteral("Disconnect"));
    ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, kUdp, from));

    // The TCP server, kept down.
    const QString tcp = TServiceSession::Tcp;
    ASSERT_EQ(Call(QStringLiteral("SaveConfiguration"),
                   {QStringLiteral(R"([{"FID":"ConnectionProtocol","FValue":"tcp"}])")})
                  .Code,
              rcOK);
    from = Mark();
    Call(QStringLiteral("Connect"), {tcp, Credentials});
    ASSERT_TRUE(WaitRecord(rcEventAppConnected, tcp, from)) << Records(from).join(u'\n').toStdString();
    from = Mark();
    const qsizetype logBefore = Session().LogText().size();
    Lab().KillServer(TLabPath::Tcp);
    ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, tcp, from, 300000))
        << Records(from).join(u'\n').toStdString();
    Settle();
    records = Records(from, {rcEventKillSwitchActivated, rcEventPublicIPChanged, rcStateDisconnecting});
    EXPECT_EQ(
        records.mid(records.size() - 3),
        (QStringList{Rec(rcStateNotConnected, tcp),
                     Rec(rcEventConnectionError, "Connection error. See connection log for more details."),
                     Rec(rcEventAppDisconnected, tcp)}));
    const QString log = Session().LogText().mid(logBefore);
    for (const char* attempt : {"Reconnect attempt 1", "Reconnect attempt 2", "Reconnect attempt 3"})
        EXPECT_EQ(log.count(QString::fromLatin1(attempt)), 1) << attempt;
    EXPECT_FALSE(log.contains(QStringLiteral("Reconnect attempt 4")));
    EXPECT_TRUE(OpenVPNGone());
}

// A user outside root and the service's group reaches nothing of the running program.
TEST_F(ServiceE2ETest, AnotherUserCanNeitherCallTheProgramNorOwnItsName) {
    const QStringList nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    const auto peer = [&](const QStringList& args) {
        ChildProcess child(QStringLiteral("setpriv"),
                           nobody + QStringList{TestBinFolder() + "/bus_peer"} + args);
        return child.ReadLine(60000);
    };
    QFile xml(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.IQuelmarSvc.xml")));
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(xml.readAll());
    QStringList methods;
    for (const auto& m : QRegularExpression(QStringLiteral(R"re(<method name="(\w+)")re")).globalMatch(text))
        methods << m.captured(1);
    ASSERT_EQ(methods.size(), 13);
    const qsizetype from = Mark();
    for (const QString& method : methods) {
        SCOPED_TRACE(method.toStdString());
        EXPECT_EQ(peer({QStringLiteral("call"), method}), "error org.freedesktop.DBus.Error.AccessDenied");
    }
    EXPECT_EQ(peer({QStringLiteral("own")}), "error org.freedesktop.DBus.Error.AccessDenied");
    Settle();
    EXPECT_EQ(Records(from), QStringList());
    EXPECT_GT(Session().ServicePid(), 0);
}

// Another uid, in the group the bus policy names and the pipe belongs to (and in no other), is a client like
// root: the same calls give the same results, and it hears the same records on the pipe.
TEST_F(ServiceE2ETest, AMemberOfThePolicysGroupMakesTheSameCallsWithTheSameResults) {
    UseUdp();
    const uid_t uid = TServiceSession::SpareUid();
    // The client's printed lines for the steps; its records without the optional codes.
    const auto run = [&](const QStringList& steps, QStringList* records) {
        const QStringList command = TServiceSession::CommandAs(
            uid, TServiceSession::ClientsGroup(), {TestBinFolder() + QStringLiteral("/session_client")});
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(command.first(), command.mid(1));
        client.write(steps.join(u'\n').toUtf8() + '\n');
        client.closeWriteChannel();
        EXPECT_TRUE(client.waitForFinished(240000));
        QStringList lines =
            QString::fromUtf8(client.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        for (const QString& line : lines)
            if (line.startsWith(QStringLiteral("record ")) &&
                !QRegularExpression(QStringLiteral("^record (34|35) ")).match(line).hasMatch())
                *records << line.mid(7);
        lines.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("record ")); });
        return lines;
    };
    const auto rec = [](int code, const QString& text) {
        return QStringLiteral("%1 %2").arg(code).arg(text);
    };

    qsizetype from = Mark();
    QStringList records;
    QStringList lines =
        run({"call\tGetSystemState", "call\tConnect\t" + kUdp + u'\t' + Credentials, "wait\t30\t" + kUdp},
            &records);
    ASSERT_EQ(lines.size(), 4) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("pipe ok"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("call GetSystemState ok 1 "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2] == "call Connect ok 12 " + kUdp || lines[2] == "call Connect ok 10 " + kUdp)
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("wait ok"));
    EXPECT_EQ(records, (QStringList{rec(rcStateConnecting, kUdp), rec(rcStateConnected, kUdp),
                                    rec(rcEventAppConnected, kUdp)}));
    EXPECT_TRUE(Reaches(TLabPath::Udp));
    ASSERT_TRUE(WaitRecord(rcEventAppConnected, kUdp, from));
    EXPECT_EQ(Records(from, {rcEventPublicIPChanged}),
              (QStringList{Rec(rcStateConnecting, kUdp), Rec(rcStateConnected, kUdp),
                           Rec(rcEventAppConnected, kUdp)}));

    from = Mark();
    records.clear();
    lines = run({"call\tDisconnect", "wait\t31\t" + kUdp}, &records);
    ASSERT_EQ(lines.size(), 3) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[1] == "call Disconnect ok 13 " + kUdp || lines[1] == "call Disconnect ok 11 " + kUdp)
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("wait ok"));
    EXPECT_EQ(records, (QStringList{rec(rcStateDisconnecting, kUdp), rec(rcStateDisconnecting, kUdp),
                                    rec(rcStateNotConnected, kUdp), rec(rcEventAppDisconnected, kUdp)}));
    EXPECT_TRUE(OpenVPNGone());
    EXPECT_FALSE(Reaches(TLabPath::Udp));

    // The group is what lets it in: the same uid in its own group alone is refused.
    const gid_t own = ::getpwuid(uid)->pw_gid;
    if (own != TServiceSession::ClientsGroup()) {
        const QStringList command =
            TServiceSession::CommandAs(uid, own,
                                       {TestBinFolder() + QStringLiteral("/bus_peer"), QStringLiteral("call"),
                                        QStringLiteral("GetSystemState")});
        ChildProcess peer(command.first(), command.mid(1));
        EXPECT_EQ(peer.ReadLine(60000), "error org.freedesktop.DBus.Error.AccessDenied");
    }
}

// The other ways to the server: stunnel comes from the archive in the profile folder, and goes with the
// connection.
TEST_F(ServiceE2ETest, TcpAndStunnelConnectAndLeaveNothingRunning) {
    const std::pair<QString, TLabPath> cases[] = {{TServiceSession::Tcp, TLabPath::Tcp},
                                                  {TServiceSession::Stunnel, TLabPath::Stunnel}};
    for (const auto& [server, path] : cases) {
        SCOPED_TRACE(server.toStdString());
        // The protocol is the user's setting, which the profile's own line yields to.
        EXPECT_EQ(Call(QStringLiteral("SaveConfiguration"),
                       {QStringLiteral(R"([{"FID":"ConnectionProtocol","FValue":"tcp"}])")})
                      .Code,
                  rcOK);
        qsizetype from = Mark();
        Call(QStringLiteral("Connect"), {server, Credentials});
        ASSERT_TRUE(WaitRecord(rcEventAppConnected, server, from)) << Records(from).join(u'\n').toStdString();
        EXPECT_TRUE(Reaches(path));
        if (path == TLabPath::Stunnel) {
            EXPECT_EQ(Session().ProcessesOf(QStringLiteral("stunnel4")).size(), 1);
        }
        from = Mark();
        Call(QStringLiteral("Disconnect"));
        ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, server, from))
            << Records(from).join(u'\n').toStdString();
        EXPECT_TRUE(OpenVPNGone());
        EXPECT_TRUE(WaitUntil([] { return Session().ProcessesOf(QStringLiteral("stunnel4")).isEmpty(); }));
        EXPECT_TRUE(Records(from).filter(QRegularExpression(QStringLiteral("^32 "))).isEmpty())
            << Records(from).join(u'\n').toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
