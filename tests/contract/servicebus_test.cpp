/*
 * Checks the service's D-Bus contract on a private system bus, where a fake service is started by
 * bus activation on the first call and answers as each test scripts it. Each ServiceBusTest builds
 * a fresh root, bus, fake, connection and proxy in member order. The tests compare what arrives,
 * through the generated proxy or hand-built QDBusMessages, with what the fake was told to give and
 * what it recorded. Pipe tests attach a TPipeClient to the fake's broadcast socket. The policy
 * test runs a helper peer under other identities through setpriv to see who may own and who may
 * call the name.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusReply>
#include <QXmlStreamReader>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeService.h"
#include "Paths.h"
#include "PipeClient.h"
#include "PrivateBus.h"
#include "Quelmar.IPC.Messages.h"
#include "QuelmarSvcLib_TLB.h"
#include "QuelmarSvcProxy.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Each method of the interface as "Name(direction type name, ...)", in order.
QStringList Methods(const QString& xml) {
    // Walks every start element. An interface element sets the current interface, and method and
    // arg elements count only inside the service's own interface. A method opens an entry "Name:"
    // and each arg appends " direction type name", giving for example "Connect: in s ServerName in
    // s Credentials out (isv) Result". An arg is appended to the last method seen, so args are
    // expected only after a method element.
    QStringList methods;
    QXmlStreamReader reader(xml);
    QString interface;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) continue;
        const QXmlStreamAttributes attr = reader.attributes();
        if (reader.name() == QLatin1String("interface"))
            interface = attr.value("name").toString();
        else if (interface == QuelmarSvcLib::InterfaceName && reader.name() == QLatin1String("method"))
            methods << attr.value("name").toString() + QLatin1Char(':');
        else if (interface == QuelmarSvcLib::InterfaceName && reader.name() == QLatin1String("arg"))
            methods.last() += QStringLiteral(" %1 %2 %3")
                                  .arg(attr.value("direction"), attr.value("type"), attr.value("name"));
    }
    return methods;
}

// Runs bus_peer under setpriv, with the identity options placed before the peer's path and
// arguments, and returns the first line the peer prints. The policy test compares that line with
// "owned", an "ok" line or an error name. With Root, which is empty, setpriv adds nothing and the
// peer keeps the caller's identity.
QString RunAs(const QStringList& identity, const QStringList& args) {
    ChildProcess peer(QStringLiteral("setpriv"),
                      identity + QStringList{TestBinFolder() + "/bus_peer"} + args);
    return peer.ReadLine();
}

const QStringList Root = {};
// Real and effective uid and gid 65534 with every supplementary group dropped, so the peer shares
// no id and no group with root.
const QStringList Nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// A private system bus with the repository's policy, a fresh QUELMAR_ROOT, and the fake ready to be
// activated by the first call.
class ServiceBusTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so a skipped test has still made its root, bus and
    // fake.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may own the service's name";
        ASSERT_TRUE(FBus.IsRunning());
    }

    // Members are initialized in declaration order. The root comes before the bus and the fake,
    // which the first test relies on when it expects the activated fake to report this root. The
    // fake needs the bus, and the connection and proxy come last.
    ScopedRoot FRoot;
    TPrivateBus FBus;
    TFakeService FFake{FBus};
    QDBusConnection FConnection = FBus.Connect();
    TQuelmarSvcProxy FProxy{QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, FConnection};
};

TEST_F(ServiceBusTest, TheFirstCallStartsTheFakeWithTheTestsRoot) {
    // Nothing has called the service yet, so this call is the one that activates the fake. A valid
    // reply shows that activation worked.
    const QDBusReply<TCOMResult> alive = FProxy.CheckAlive();
    ASSERT_TRUE(alive.isValid()) << alive.error().message().toStdString();
    EXPECT_EQ(alive.value().Code, rcOK);
    EXPECT_EQ(FFake.Root(), FRoot.Path());
}

TEST_F(ServiceBusTest, IntrospectionShowsTheInterfaceOfTheRepository) {
    // The call goes through the standard Introspectable interface rather than the proxy, so the
    // XML is whatever the running fake exports.
    const QDBusMessage reply = FConnection.call(QDBusMessage::createMethodCall(
        QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QStringList expected = Methods(
        QString::fromUtf8(ReadFile(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.IQuelmarSvc.xml")))));
    // These checks pin down the repository's XML itself: 13 methods, with known first and third
    // entries. Without them, two empty lists would also pass the final comparison.
    ASSERT_EQ(expected.size(), 13);
    EXPECT_EQ(expected.first(), "GetSystemState: out (isv) Result");
    EXPECT_EQ(expected[2], "Connect: in s ServerName in s Credentials out (isv) Result");
    EXPECT_EQ(Methods(reply.arguments().value(0).toString()), expected);
}

TEST_F(ServiceBusTest, ResultsArriveAsTheServiceGaveThem) {
    struct Case {
        const char* method;
        TCOMResult given;
        TCOMResult expected;
    };
    const QString json =
        QStringLiteral(R"({"ConnectionSate":10,"ConnectedServer":"Alpha","PublicIP":"198.18.0.9",)"
                       R"("LocalIP":"198.18.0.2","FirewallEnabled":false,"KillSwitchActive":true})");
    // Each case scripts a result and states what the client must see. Codes outside the named
    // values, such as 7 and -5, pass through unchanged. An empty QString, a default Variant or
    // Variant::Null as the value all arrive as an empty string.
    const Case cases[] = {
        {"CheckUpdates",
         {static_cast<COMResultCode>(7), QString(), Variant()},
         {static_cast<COMResultCode>(7), "", ""}},
        {"GetSystemState", {rcOK, "", json}, {rcOK, "", json}},
        {"CheckConnection", {rcStateConnected, "Alpha", "Alpha"}, {rcStateConnected, "Alpha", "Alpha"}},
        {"UpdateServersLoad",
         {static_cast<COMResultCode>(-5), "Zürich", Variant::Null()},
         {static_cast<COMResultCode>(-5), "Zürich", ""}},
    };
    // Every reply is scripted before any call is made.
    for (const Case& c : cases)
        FFake.SetReply(QString::fromUtf8(c.method), c.given);
    // ReloadServers is scripted to fail instead of answering. The end of the test checks this
    // through the proxy.
    FFake.SetError(QStringLiteral("ReloadServers"), QStringLiteral("Access violation at address 0"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // The methods are called by name with no arguments, so each reply is unpacked by hand with
        // qdbus_cast.
        const QDBusMessage reply = FConnection.call(
            QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                           QuelmarSvcLib::InterfaceName, QString::fromUtf8(c.method)));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        const TCOMResult got = qdbus_cast<TCOMResult>(reply.arguments().value(0));
        EXPECT_EQ(got.Code, c.expected.Code);
        EXPECT_EQ(got.Msg, c.expected.Msg);
        // On failure, the value that actually arrived is printed.
        EXPECT_TRUE(got.Value.Identical(c.expected.Value)) << got.Value.ToString().toStdString();
    }
    // An unscripted method answers OK.
    EXPECT_EQ(QDBusReply<TCOMResult>(FProxy.CheckAlive()).value().Code, rcOK);

    const QDBusReply<TCOMResult> failed = FProxy.ReloadServers();
    // A scripted error comes back as a D-Bus error, not as a TCOMResult. The reply is invalid, it
    // carries the library's exception error name, and its message is the scripted text.
    ASSERT_FALSE(failed.isValid());
    EXPECT_EQ(failed.error().name(), QuelmarSvcLib::ExceptionError);
    EXPECT_EQ(failed.error().message(), "Access violation at address 0");
}

TEST_F(ServiceBusTest, CallsAreRecordedAsSentAndCredentialsNeverLogged) {
    // The credential is an opaque sealed string. The test only checks that it reaches the fake
    // unchanged and that no line of the fake's log contains it.
    const QString sealed = QStringLiteral("AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA");
    ASSERT_TRUE(QDBusReply<TCOMResult>(FProxy.Connect(QStringLiteral("Alpha"), sealed)).isValid());
    ASSERT_TRUE(QDBusReply<TCOMResult>(FProxy.KillSwitch(false)).isValid());
    ASSERT_TRUE(QDBusReply<TCOMResult>(FProxy.UpdateServersPing(QStringLiteral(" alpha\nbeta "))).isValid());
    // Arguments are recorded as strings, as sent: the bool as "false", and the ping list with its
    // leading space, newline and trailing space intact.
    EXPECT_EQ(FFake.Calls(), (std::vector<TFakeService::TCall>{{"Connect", {"Alpha", sealed}},
                                                               {"KillSwitch", {"false"}},
                                                               {"UpdateServersPing", {" alpha\nbeta "}}}));
    const QStringList log = FFake.Log();
    // The log must name the server of the Connect call exactly once.
    EXPECT_EQ(log.filter(QStringLiteral("Connect ServerName: 'Alpha'")).size(), 1)
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter(sealed).isEmpty()) << log.join('\n').toStdString();
}

TEST_F(ServiceBusTest, AHeldAnswerComesAfterLaterCallsOnceReleased) {
    // The hold is set before the call, so the fake keeps the CheckUpdates answer back until
    // Release.
    FFake.Hold(QStringLiteral("CheckUpdates"));
    FFake.SetReply(QStringLiteral("CheckUpdates"), {rcEventNewVersionAvailable, "2.0", ""});
    QDBusPendingReply<TCOMResult> late = FProxy.CheckUpdates();
    // A later call is answered while the first is still held, which shows the fake serves calls
    // out of order.
    EXPECT_TRUE(QDBusReply<TCOMResult>(FProxy.CheckAlive()).isValid());
    // This is checked after the CheckAlive round trip, so the held call has had time to reach the
    // fake.
    EXPECT_FALSE(late.isFinished());
    FFake.Release(QStringLiteral("CheckUpdates"));
    // Blocks until the released answer arrives. It carries the reply scripted before the call was
    // made.
    late.waitForFinished();
    ASSERT_TRUE(late.isValid()) << late.error().message().toStdString();
    EXPECT_EQ(late.value().Code, rcEventNewVersionAvailable);
    EXPECT_EQ(late.value().Msg, "2.0");
}

TEST_F(ServiceBusTest, AnAbortFailsTheCallAndTheNextCallStartsAFreshFake) {
    // Kept so the test can show later that a different process served the second call.
    const qint64 first = FFake.Pid();
    FFake.SetReply(QStringLiteral("Disconnect"), {rcStateDisconnecting, "Alpha", "Alpha"});
    // Had the first fake answered, the reply would be rcStateDisconnecting. The second Disconnect
    // reaches a newly activated fake with no script, which answers rcOK.
    FFake.AbortAtNextCall(QStringLiteral("Disconnect"));
    EXPECT_FALSE(QDBusReply<TCOMResult>(FProxy.Disconnect()).isValid());
    const QDBusReply<TCOMResult> again = FProxy.Disconnect();
    ASSERT_TRUE(again.isValid()) << again.error().message().toStdString();
    EXPECT_EQ(again.value().Code, rcOK); // the new fake knows no script
    EXPECT_NE(FFake.Pid(), first);
}

TEST_F(ServiceBusTest, BroadcastsReachAPipeClient) {
    // Starting the fake without a call creates its pipe socket before the stat checks below.
    ASSERT_TRUE(FFake.Start());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Paths::PipeSocket()).constData(), &st), 0);
    // The socket must be mode 0660 and belong to the group looked up by name, or to gid 0 when
    // that group does not exist.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    const group* quelmar = ::getgrnam("quelmar");
    EXPECT_EQ(st.st_gid, quelmar ? quelmar->gr_gid : 0u);

    TPipeClient client;
    std::vector<std::pair<std::int32_t, QString>> received;
    int disconnects = 0;
    QObject::connect(&client, &TPipeClient::MessageReceived,
                     [&](const TServiceMessage& m) { received.emplace_back(m.Code, m.Value); });
    QObject::connect(&client, &TPipeClient::Disconnected, [&] { ++disconnects; });
    ASSERT_TRUE(client.Connect());
    // Connect can return before the fake has counted the client, and broadcasts sent before that
    // point could be missed.
    ASSERT_TRUE(ProcessEventsUntil([&] { return FFake.PipeClients() == 1; }));

    FFake.Broadcast(rcEventAlert, QStringLiteral("Zürich: \"Ελλάδα\""));
    // The oversized message is not in the expected list, so it must be dropped without harming the
    // stream. The raw message sent after it must still arrive.
    FFake.BroadcastOversized(rcEventError);
    FFake.BroadcastRaw(TPipeMessage::Encode(rcEventLogConsole, QStringLiteral("raw")));
    // With scripts on, Connect and Disconnect make the fake broadcast their state and event
    // sequences. These must follow the direct broadcasts, in order.
    FFake.SetScripts(true);
    ASSERT_TRUE(
        QDBusReply<TCOMResult>(FProxy.Connect(QStringLiteral("Alpha"), QStringLiteral("sealed"))).isValid());
    ASSERT_TRUE(QDBusReply<TCOMResult>(FProxy.Disconnect()).isValid());
    const std::vector<std::pair<std::int32_t, QString>> expected = {
        {rcEventAlert, "Zürich: \"Ελλάδα\""},   {rcEventLogConsole, "raw"},
        {rcStateConnecting, "Alpha"},           {rcStateConnected, "Alpha"},
        {rcEventPublicIPChanged, "198.18.0.1"}, {rcEventAppConnected, "Alpha"},
        {rcStateDisconnecting, "Alpha"},        {rcStateNotConnected, "Alpha"},
        {rcEventAppDisconnected, "Alpha"}};
    // Waits for at least as many messages as expected and then compares them all, so any extra
    // message fails the equality.
    ASSERT_TRUE(ProcessEventsUntil([&] { return received.size() >= expected.size(); }));
    EXPECT_EQ(received, expected);

    // After the fake closes its pipe, the client must see exactly one Disconnected, fail to
    // connect while the pipe is closed, and connect again once it reopens.
    FFake.ClosePipe();
    ASSERT_TRUE(ProcessEventsUntil([&] { return disconnects > 0; }));
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(FFake.OpenPipe());
    EXPECT_TRUE(client.Connect());
    EXPECT_EQ(disconnects, 1);
}

TEST(ServiceBus, APipeOpenedLateIsFoundOnceOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may own the service's name";
    ScopedRoot root;
    TPrivateBus bus;
    // With false as the second argument, the fake starts with no pipe open, as the refused first
    // Connect shows.
    TFakeService fake(bus, false);
    ASSERT_TRUE(fake.Start());
    TPipeClient client;
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(fake.OpenPipe());
    EXPECT_TRUE(client.Connect());
}

TEST(ServiceBus, ThePolicyLetsOnlyRootOwnAndOnlyRootAndTheGroupCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test runs peers under other users";
    // The copied policy names this gid's group in place of the service's group, so a peer given
    // gid 100 counts as a member.
    const group* users = ::getgrgid(100);
    ASSERT_NE(users, nullptr) << "the test needs a group present here to name in its policy copy";
    QTemporaryDir dir;
    const QString copy = dir.path() + QStringLiteral("/policy.conf");
    // Only the group attribute is changed. The rest of the copy is the repository's policy.
    WriteFile(copy, ReadFile(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.QuelmarSvc.conf")))
                        .replace("group=\"quelmar\"", "group=\"" + QByteArray(users->gr_name) + "\""));
    const QStringList member = {"--reuid=65534", "--regid=65534", "--groups=100"};
    struct Case {
        const char* name;
        QString policy;
        QStringList identity;
        QStringList args;
        QString expected;
    };
    const QString denied = QStringLiteral("error org.freedesktop.DBus.Error.AccessDenied");
    // An empty policy leaves the bus on its default policy. "ok 1  " is the line the peer prints
    // for a successful CheckAlive.
    const Case cases[] = {
        {"root owns", {}, Root, {"own"}, "owned"},
        {"root calls", {}, Root, {"call", "CheckAlive"}, "ok 1  "},
        {"another user cannot own", {}, Nobody, {"own"}, denied},
        {"another user cannot call", {}, Nobody, {"call", "CheckAlive"}, denied},
        {"a member of the group calls", copy, member, {"call", "CheckAlive"}, "ok 1  "},
        {"a member of the group cannot own", copy, member, {"own"}, denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, bus and fake, so no case sees another case's policy or name
        // owner.
        ScopedRoot root;
        TPrivateBus::TOptions options;
        options.PolicyFile = c.policy;
        TPrivateBus bus(options);
        TFakeService fake(bus);
        EXPECT_EQ(RunAs(c.identity, c.args), c.expected);
    }
}

} // namespace

int main(int argc, char** argv) {
    // The application object exists before any D-Bus use, and the types are registered before any
    // test, so TCOMResult can be marshalled.
    QCoreApplication app(argc, argv);
    QuelmarSvcLib::RegisterTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
