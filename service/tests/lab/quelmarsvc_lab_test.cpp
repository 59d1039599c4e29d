// The service's bus object on a private system bus with the repository's policy: the object and the real
// controller in this process (its OpenVPN manager, catalogue, metrics, downloads and pipe server; recording
// fakes of the firewall and the network control), the fake provider on loopback, and clients on
// connections of their own or, for other users, as child processes.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <grp.h>
#include <memory>
#include <optional>
#include <unistd.h>

#include "ControllerFakes.h"
#include "FakeProvider.h"
#include "OpenVPNTestSupport.h"
#include "PipeClient.h"
#include "PrivateBus.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.Security.h"
#include "QuelmarNTService.h"
#include "QuelmarSvcImpl.h"
#include "RegistryEx.h"
#include "ServiceTestSupport.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Together with kEndCode, marks the last record that Messages() sends down the pipe. The pipe
// handler sets FEnded when it sees this pair and does not record it, so the record never shows up
// in a test's expected list.
const QString kEnd = QStringLiteral("end of the test's records");
constexpr std::int32_t kEndCode = 99;
// Standard D-Bus error names. InvalidArgs is expected when an argument is over its length bound;
// AccessDenied is expected when the bus policy turns away a peer running as another user.
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
// Used as both LocalIP and PublicIP, so the system-state JSON and the ping cases see a known
// address.
const QString kAddress = QStringLiteral("198.18.0.7");

// The real controller, telling what the object hands it.
class TRecordingWinSvc : public TQuelmarWinSvc {
public:
    QStringList Handed;

    // Every override first records what the object handed over, then calls the base, so the real
    // controller still acts and its results reach the caller.
    void SetKillSwitch(bool Value) override {
        Handed << QStringLiteral("SetKillSwitch(%1)").arg(Value ? "True" : "False");
        TQuelmarWinSvc::SetKillSwitch(Value);
    }
    void CheckConnection(bool AvoidHttp, std::function<void()> done) override {
        Handed << QStringLiteral("CheckConnection(%1)").arg(AvoidHttp ? "True" : "False");
        TQuelmarWinSvc::CheckConnection(AvoidHttp, std::move(done));
    }
    bool UpdateServersPing(const std::optional<QStringList>& serverList) override {
        // Example: {"DE1","FR2"} is recorded as "UpdateServersPing([DE1,FR2])" and an empty list
        // as "UpdateServersPing([])". No list at all is recorded as "UpdateServersPing(all)",
        // which lets the tests tell "none" from "all".
        Handed << QStringLiteral("UpdateServersPing(%1)")
                      .arg(serverList ? u'[' + serverList->join(u',') + u']' : QStringLiteral("all"));
        return TQuelmarWinSvc::UpdateServersPing(serverList);
    }
};

// Besides the lines, the scopes opened, as "class.method".
class TScopeLogger : public TRecordingLogger {
public:
    // Only Entering events add a scope, so each method the object enters yields one
    // "TQuelmarSvc.<method>" entry. Every event still goes on to the base logger, so Lines() sees
    // the same events as before.
    void Log(TLogEvent event) override {
        if (event.EventType == TLogEventType::Entering) {
            std::lock_guard lock(FScopeLock);
            FScopes << event.ClassName + u'.' + event.Message;
        }
        TRecordingLogger::Log(std::move(event));
    }
    QStringList Scopes() const {
        // FScopes is read and written under FScopeLock in Log, Scopes and Forget. Scopes returns a
        // copy, so a caller never reads the list while Log is appending to it.
        std::lock_guard lock(FScopeLock);
        return FScopes;
    }
    void Forget() {
        // Clears the base logger's lines first, then the scopes, so both views start empty
        // together.
        Clear();
        std::lock_guard lock(FScopeLock);
        FScopes.clear();
    }

private:
    mutable std::mutex FScopeLock;
    QStringList FScopes;
};

class QuelmarSvcLabTest : public ::testing::Test {
protected:
    // A copy of the policy to load instead of the repository's.
    virtual QString PolicyFile() { return {}; }

    void SetUp() override {
        // Because of this skip, TearDown must return early when FStack was never made.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may own the service's name";
        ASSERT_TRUE(Security::CreateMachineKey());
        FStack = std::make_unique<TOpenVPNStack>();
        FProvider = std::make_unique<TFakeProvider>();
        TPrivateBus::TOptions options;
        options.PolicyFile = PolicyFile();
        FBus = std::make_unique<TPrivateBus>(options);
        ASSERT_TRUE(FBus->IsRunning());

        // FAccepted is atomic because the connect callback may run off the main thread. Waiting
        // for it below ensures the server has accepted this client before any NotifyClient, so no
        // record is sent before the client is there to read it.
        FPipe->OnPipeConnect = [this] { FAccepted = true; };
        ASSERT_TRUE(FPipe->Start());
        ASSERT_TRUE(FPipeClient.Connect());
        ASSERT_TRUE(WaitUntil([this] { return FAccepted.load(); }));
        // Records every pipe message except console log events, as "code 'text'". For example,
        // code 11 with "Alpha" becomes "11 'Alpha'". The end record only raises FEnded.
        QObject::connect(&FPipeClient, &TPipeClient::MessageReceived, [this](const TServiceMessage& m) {
            if (m.Code == kEndCode && m.Value == kEnd)
                FEnded = true;
            else if (m.Code != rcEventLogConsole)
                FMessages << QStringLiteral("%1 '%2'").arg(m.Code).arg(m.Value);
        });

        // The configuration and server list come from the stack's container, so the controller,
        // the metrics and the downloads share the same instances as the stack's manager.
        TContainer& c = FStack->Container();
        Cfg = c.Resolve<IWritableConfiguration>();
        Local = c.Resolve<IObservableDynamicConfiguration>();
        Servers = c.Resolve<TOpenVPNServersProvider>();
        const auto log = FStack->Log;
        const auto fetcher = std::make_shared<THttpFetcher>(log);
        // The writer gets its logger before Initialize, so anything Initialize logs goes to the
        // stack's log.
        Writer->FLog = log;
        Writer->Initialize();
        // One mutex shared by the metrics and the downloads guards the server-list files.
        // ALoadUpdateWaitingForTheProfileFolderHoldsUpNoOtherCall holds it to stand for a profile
        // swap.
        const auto fileOp = std::make_shared<std::mutex>();

        Metrics->FLog = log;
        Metrics->FCfg = Cfg;
        Metrics->FLocalCfg = Local;
        Metrics->FPrvServers = Servers;
        Metrics->FSvc = Svc;
        Metrics->FFetcher = fetcher;
        Metrics->FServerListFileOp = fileOp;
        Metrics->FVersion = QStringLiteral("2.2.0.308");
        // The lambda reads Svc when it is called, not when it is made, so it follows the
        // controller held by the fixture.
        Metrics->DownloadRunning = [this] { return Svc->DownloadRunning(); };
        // Forwards each local-configuration change to the metrics. The token is kept so TearDown
        // can remove the handler before the metrics are released.
        FSubscription =
            Local->GetOnValueChanged().Add([this](IDynamicConfiguration* sender, const QString& key) {
                Metrics->LocalConfigValueChanged(sender, key);
            });
        Downloads->FLog = log;
        Downloads->FCfg = Cfg;
        Downloads->FLocalCfg = Local;
        Downloads->FPrvServers = Servers;
        Downloads->FSvc = Svc;
        Downloads->FMetrics = Metrics;
        Downloads->FServerListFileOp = fileOp;

        // The controller gets every collaborator before InitializeConnection runs, so that call
        // sees a fully wired controller.
        Svc->pipeServer = FPipe;
        Svc->FLog = log;
        Svc->FCfg = Cfg;
        Svc->FLocalCfg = Local;
        Svc->FCfgWriter = Writer;
        Svc->FPrvServers = Servers;
        Svc->FOpenVPN = FStack->Manager;
        Svc->FWinFirewall = Firewall;
        Svc->FNetConnCtrl = Network;
        Svc->FServerMetrics = Metrics;
        Svc->FHttpFetcher = fetcher;
        Svc->FProviderDownloads = Downloads;
        Svc->InitializeConnection();

        // Each provider list names a single URL on the fake provider. The public-address lookup
        // uses plain HTTP; the other three downloads use HTTPS.
        Cfg->SetValue(TConfigItemID::PublicIPProviders,
                      Variant(FProvider->Url(TProviderPort::Http, "ip.txt")));
        Cfg->SetValue(TConfigItemID::ServerLoadProviders,
                      Variant(FProvider->Url(TProviderPort::Https, "connections.php")));
        Cfg->SetValue(TConfigItemID::ClientVersionProviders,
                      Variant(FProvider->Url(TProviderPort::Https, "version.txt")));
        Cfg->SetValue(TConfigItemID::VPNConfigProviders,
                      Variant(FProvider->Url(TProviderPort::Https, "configs.zip")));

        // Built after the controller is wired, with its own logger so ObjectLog holds only the
        // object's lines. Building it logs "COM object initialized" once.
        Object = std::make_unique<TQuelmarSvc>(ObjectLog, Local, Cfg, Writer, Servers, Svc);
        FServer = FBus->Connect();
        ASSERT_TRUE(Object->Register(FServer));
        // DontQueueService makes the claim fail at once if another connection owns the name,
        // rather than waiting in the queue. Only ServiceRegistered counts as success.
        ASSERT_EQ(
            FServer.interface()
                ->registerService(QuelmarSvcLib::ServiceName, QDBusConnectionInterface::DontQueueService)
                .value(),
            QDBusConnectionInterface::ServiceRegistered);
        // Two more connections act as two separate clients of the one object.
        A = FBus->Connect();
        B = FBus->Connect();
    }

    // Runs after the skip as well, hence the early return when FStack is unset. The controller's
    // log is printed only when the test failed.
    void TearDown() override {
        if (!FStack) return;
        if (HasFailure())
            for (const QString& line : FStack->Log->Lines())
                std::fprintf(stderr, "controller log: %s\n", qPrintable(line));
        // The object goes first, so no later call can reach a controller that is being torn down.
        // The subscription and the pipe are then closed before the objects they call are released.
        Object.reset();
        Local->GetOnValueChanged().Remove(FSubscription);
        FPipeClient.Disconnect();
        FPipe->Stop();
        // The controller is the metrics' and the downloads' service: the cycles are broken here.
        Metrics->FSvc.reset();
        Downloads->FSvc.reset();
        // Once the cycles are cut, releasing the downloads, the controller and the metrics drops
        // the fixture's last references to them.
        Downloads.reset();
        Svc.reset();
        Metrics.reset();
    }

    // The arguments keep their QVariant types on the wire. A QString sent where the interface
    // wants a Boolean, or a wrong argument count, therefore fails the call's signature.
    static QDBusMessage Request(const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, QuelmarSvcLib::InterfaceName, method);
        call.setArguments(args);
        return call;
    }
    // Sends the call; the main thread, which serves the object, must be served until it is answered.
    static QDBusPendingCall Start(QDBusConnection& client, const QString& method,
                                  const QVariantList& args = {}) {
        return client.asyncCall(Request(method, args));
    }
    static QDBusMessage Call(QDBusConnection& client, const QString& method, const QVariantList& args = {}) {
        QDBusPendingCall pending = Start(client, method, args);
        // Pumps events until the reply is in, because the object is served on this same thread. A
        // timeout fails the expectation and names the method.
        EXPECT_TRUE(ProcessEventsUntil([&] { return pending.isFinished(); })) << method.toStdString();
        return pending.reply();
    }
    static TCOMResult Result(const QDBusMessage& reply) {
        // An error reply fails the expectation with its message. The first reply argument is then
        // read as the (isv) result.
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return qdbus_cast<TCOMResult>(reply.arguments().value(0));
    }
    static QString Text(const TCOMResult& r) {
        // Example: code 11, message "Alpha" and value "Alpha" give "11 'Alpha' 'Alpha'". The
        // two-string arg fills %2 and %3 in one pass, so a message that itself contains "%3" is
        // not substituted again.
        return QStringLiteral("%1 '%2' '%3'").arg(r.Code).arg(r.Msg, r.Value.ToString());
    }

    // The pipe messages sent so far, each as "code 'text'": a last record of the test's own marks their end.
    QStringList Messages() {
        // FEnded is reset before sending, so an end record from an earlier call cannot satisfy
        // this wait. The end record is sent after every earlier message, and the wait ends when it
        // is read. The exchange returns the collected records and empties the list for the next
        // step.
        FEnded = false;
        FPipe->NotifyClient(kEndCode, kEnd);
        EXPECT_TRUE(ProcessEventsUntil([this] { return FEnded; })) << "the pipe client read nothing";
        return std::exchange(FMessages, {});
    }
    // Forgets what was logged, handed over and sent so far.
    void Forget() {
        // A short pump first lets late log lines and pipe messages from the previous step arrive.
        // Without it, they would be counted in the next step instead of being dropped here.
        ProcessEventsFor(50);
        Messages();
        ObjectLog->Forget();
        Svc->Handed.clear();
    }
    QString Selected() const { return Local->GetValue(QStringLiteral("SelectedServer")).ToString(); }
    // Looks up the text for a result code; the tests build their expected result lines from it.
    static QString Description(std::int32_t code) { return IPCResultDescription[code]; }

    ScopedRoot FRoot;
    std::unique_ptr<TOpenVPNStack> FStack;
    std::unique_ptr<TFakeProvider> FProvider;
    std::unique_ptr<TPrivateBus> FBus;
    // Made with the fixture, so SetUp can set its connect callback and hand the same instance to
    // the controller.
    std::shared_ptr<TPipeServer> FPipe = std::make_shared<TPipeServer>();
    TPipeClient FPipeClient;
    std::atomic<bool> FAccepted = false;
    QStringList FMessages;
    bool FEnded = false;
    INotifyEvent::Token FSubscription = 0;

    IWritableConfigurationPtr Cfg;
    IObservableDynamicConfigurationPtr Local;
    TOpenVPNServersProviderPtr Servers;
    // Both the firewall fake and the network-control fake record into this one list, so their
    // calls appear in the order they were made.
    TCalls Calls;
    std::shared_ptr<TFakeFirewall> Firewall = std::make_shared<TFakeFirewall>(Calls);
    std::shared_ptr<TFakeNetworkControl> Network = std::make_shared<TFakeNetworkControl>(Calls);
    std::shared_ptr<TRegistryConfigWriter> Writer = std::make_shared<TRegistryConfigWriter>();
    std::shared_ptr<TServerMetrics> Metrics = std::make_shared<TServerMetrics>();
    std::shared_ptr<TProviderDownloads> Downloads = std::make_shared<TProviderDownloads>();
    std::shared_ptr<TRecordingWinSvc> Svc = std::make_shared<TRecordingWinSvc>();
    // The object's own lines only.
    std::shared_ptr<TScopeLogger> ObjectLog = std::make_shared<TScopeLogger>();
    std::unique_ptr<TQuelmarSvc> Object;
    // These connections start unconnected, by an empty name. SetUp replaces them with connections
    // to the private bus.
    QDBusConnection FServer{QString()};
    QDBusConnection A{QString()};
    QDBusConnection B{QString()};
};

// Each method of the interface as "name(direction type name, ...)", in order, from introspection XML.
QStringList InterfaceMethods(const QString& xml) {
    QStringList methods;
    QXmlStreamReader reader(xml);
    bool inInterface = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        // The end tag is checked before start tags are filtered out, so leaving the interface
        // stops args and methods of later interfaces from being collected.
        if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("interface"))
            inInterface = false;
        if (token != QXmlStreamReader::StartElement) continue;
        const QXmlStreamAttributes attr = reader.attributes();
        if (reader.name() == QLatin1String("interface"))
            inInterface = attr.value("name") == QuelmarSvcLib::InterfaceName;
        else if (inInterface && reader.name() == QLatin1String("method"))
            methods << attr.value("name").toString() + QStringLiteral("()");
        else if (inInterface && reader.name() == QLatin1String("arg"))
            methods.last().insert(methods.last().size() - 1,
                                  QStringLiteral("%1%2 %3 %4")
                                      .arg(methods.last().endsWith(QLatin1String("()")) ? "" : ", ")
                                      .arg(attr.value("direction"), attr.value("type"), attr.value("name")));
    }
    return methods;
}

// Asks the running object for its introspection XML. The test then checks it lists the same 13
// methods, with the same args in the same order, as the interface file in the repository.
TEST_F(QuelmarSvcLabTest, IntrospectionGivesTheInterfaceOfTheRepository) {
    QDBusPendingCall pending = A.asyncCall(QDBusMessage::createMethodCall(
        QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return pending.isFinished(); }));
    const QDBusMessage introspection = pending.reply();
    ASSERT_EQ(introspection.type(), QDBusMessage::ReplyMessage) << introspection.errorMessage().toStdString();

    const QStringList expected = InterfaceMethods(
        QString::fromUtf8(ReadFile(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.IQuelmarSvc.xml")))));
    ASSERT_EQ(expected.size(), 13);
    EXPECT_EQ(expected[2], "Connect(in s ServerName, in s Credentials, out (isv) Result)");
    EXPECT_EQ(InterfaceMethods(introspection.arguments().value(0).toString()), expected);
}

// One interface call and everything it should produce: the result text, the object's Debug lines
// in order, and the texts the controller was handed.
struct TMethodCase {
    const char* Name;
    QString Method;
    QVariantList Args;
    bool NICMode;
    QString Result;     // "code 'msg' 'value'"
    QStringList Debug;  // the object's Debug lines, in order
    QStringList Handed; // what the controller was handed
};

// Known local, public and selected values make the state JSON and the not-connected texts fixed.
// For example, Disconnect answers 11 with "Alpha" as both message and value.
TEST_F(QuelmarSvcLabTest, EachMethodAnswersAndLogsItsLines) {
    Local->SetValue(QStringLiteral("LocalIP"), Variant(kAddress));
    Local->SetValue(QStringLiteral("PublicIP"), Variant(kAddress));
    Local->SetValue(QStringLiteral("SelectedServer"), Variant(QStringLiteral("Alpha")));
    const QString state =
        QStringLiteral(R"({"ConnectionSate":11,"ConnectedServer":"","PublicIP":"198.18.0.7",)"
                       R"("LocalIP":"198.18.0.7","FirewallEnabled":true,"KillSwitchActive":false})");
    // The object's result line has the form "[description: 'message'] value". Here the message and
    // the value are empty, which gives "[description] ".
    const QString notImplemented = u'[' + Description(rcErrorNotImplemented) + QStringLiteral("] ");
    const QString notConnected = u'[' + Description(rcStateNotConnected) + QStringLiteral(": 'Alpha'] Alpha");
    const TMethodCase cases[] = {
        {"system state", "GetSystemState", {}, false, "1 '' '" + state + "'", {"[OK] " + state}, {}},
        {"servers", "GetServers", {}, false, "253 '' ''", {notImplemented}, {}},
        {"reconnect", "Reconnect", {"Beta"}, false, "253 '' ''", {"ServerName: 'Beta'", notImplemented}, {}},
        {"kill switch without a mode",
         "KillSwitch",
         {true},
         false,
         "255 'KillSwitch is not configured' ''",
         {"Enabled: -1"},
         {}},
        {"kill switch with a mode",
         "KillSwitch",
         {true},
         true,
         "1 '' ''",
         {"Enabled: -1", "[OK] "},
         {"SetKillSwitch(True)"}},
        {"kill switch off without a mode",
         "KillSwitch",
         {false},
         false,
         "1 '' ''",
         {"Enabled: 0", "[OK] "},
         {"SetKillSwitch(False)"}},
        {"disconnect", "Disconnect", {}, false, "11 'Alpha' 'Alpha'", {notConnected}, {}},
        {"connection check",
         "CheckConnection",
         {},
         false,
         "11 'Alpha' 'Alpha'",
         {notConnected},
         {"CheckConnection(False)"}},
        {"reload", "ReloadServers", {}, false, "1 '' ''", {"[OK] "}, {}},
        {"loads", "UpdateServersLoad", {}, false, "1 '' ''", {"[OK] "}, {}},
        {"ping of all",
         "UpdateServersPing",
         {""},
         false,
         "1 '' ''",
         {"ServerList: ", "[OK] "},
         {"UpdateServersPing(all)"}},
        {"alive", "CheckAlive", {}, false, "1 '' ''", {}, {}},
    };
    // Two clients, one object.
    EXPECT_EQ(Text(Result(Call(B, QStringLiteral("CheckAlive")))), "1 '' ''");
    // NIC mode is set before Forget, so any change notifications it causes are drained and cleared
    // before the call. The cases show that KillSwitch(true) without that mode returns 255 and
    // hands nothing on, while turning the switch off is handed on either way.
    for (const TMethodCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Cfg->SetBool(TConfigItemID::KillSwitchNIC, c.NICMode);
        Forget();
        EXPECT_EQ(Text(Result(Call(A, c.Method, c.Args))), c.Result);
        // Booleans are logged as numbers: true shows as "Enabled: -1" and false as "Enabled: 0".
        EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug), c.Debug);
        EXPECT_EQ(Svc->Handed, c.Handed);
        // Every method but CheckAlive opens its scope; CheckAlive writes nothing at all.
        EXPECT_EQ(ObjectLog->Scopes(),
                  c.Method == "CheckAlive" ? QStringList() : QStringList{"TQuelmarSvc." + c.Method});
        if (c.Method == "CheckAlive") {
            EXPECT_TRUE(ObjectLog->Lines().isEmpty());
        }
    }
}

TEST_F(QuelmarSvcLabTest, TheObjectIsAnnouncedOnceWhenMade) {
    // The constructor logged this line once. Calls from both clients afterwards must not log it
    // again, which shows one object serves both.
    EXPECT_EQ(ObjectLog->Lines(TLogLevel::Info), QStringList{"COM object initialized"});
    Call(A, QStringLiteral("CheckAlive"));
    Call(B, QStringLiteral("GetServers"));
    EXPECT_EQ(ObjectLog->Count(QStringLiteral("COM object initialized")), 1);
}

// Every case answers 11, with the selection after the call as both message and value. The pipe
// gets the 11 and then a 24 giving the reason. An empty name keeps the previous selection, and a
// non-empty name replaces it even when it is refused.
TEST_F(QuelmarSvcLabTest, ConnectStoresOnlyANameGivenAndAlwaysReachesTheController) {
    QString credentials;
    ASSERT_TRUE(TCryptoHelper::EncryptCredentials("user", "secret-password", credentials));
    struct TCase {
        const char* Name;
        QString SelectedBefore, ServerName, Credentials, SelectedAfter;
        QStringList Messages;
    };
    const TCase cases[] = {
        {"nothing selected, no name", "", "", "", "", {"11 ''", "24 'Server not specified'"}},
        {"a selection stays for an empty name",
         "Alpha",
         "",
         "",
         "Alpha",
         {"11 'Alpha'", "24 'Credentials not specified'"}},
        {"a name replaces the selection",
         "Alpha",
         "Beta",
         "",
         "Beta",
         {"11 'Beta'", "24 'Credentials not specified'"}},
        {"a name that is not plain is stored and refused",
         "",
         "../Alpha",
         credentials,
         "../Alpha",
         {"11 '../Alpha'", "24 'Configuration file not found\r\nPlease specify another server'"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Local->SetValue(QStringLiteral("SelectedServer"), Variant(c.SelectedBefore));
        Forget();
        const TCOMResult result = Result(Call(A, QStringLiteral("Connect"), {c.ServerName, c.Credentials}));
        EXPECT_EQ(Selected(), c.SelectedAfter);
        EXPECT_EQ(Messages(), c.Messages);
        const QString name = c.SelectedAfter;
        EXPECT_EQ(Text(result), QStringLiteral("11 '%1' '%1'").arg(name));
        // Example: with "Beta" the line is "[description: 'Beta'] Beta". With no name it is
        // "[description] ", because the quoted part is left out.
        const QString resultLine = u'[' + Description(rcStateNotConnected) +
                                   (name.isEmpty() ? QString() : ": '" + name + "'") + "] " + name;
        EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug),
                  (QStringList{"ServerName: '" + c.ServerName + "'", resultLine}));
    }
    // Neither the sealed credentials nor the plain password may appear in any line, whether from
    // the object or from the controller.
    for (const QString& line : ObjectLog->Lines() + FStack->Log->Lines())
        EXPECT_FALSE(line.contains(credentials) || line.contains("secret-password")) << line.toStdString();
}

// The store is written directly, so what the client sends can be checked against what the store
// ends up holding.
TEST_F(QuelmarSvcLabTest, SaveConfigurationWritesTheServicesChangesThenTheClientsAndReadsAgain) {
    TRegistryEx registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("Software\\Quelmar"), true));
    registry.WriteString(QStringLiteral("OpenVPNApp"), QStringLiteral("/usr/sbin/openvpn"));
    // A value the service set and flushed is held; then it is changed in the store behind the service.
    Cfg->SetBool(TConfigItemID::BlockAds, true);
    Cfg->FlushChanges();
    registry.WriteInteger(QStringLiteral("BlockAds"), 0);
    ASSERT_TRUE(Cfg->GetBool(TConfigItemID::BlockAds));
    // The service's own changes, pending.
    Cfg->SetValue(TConfigItemID::PrimaryDNS, Variant(QStringLiteral("198.18.0.53")));
    Cfg->SetValue(TConfigItemID::SecondaryDNS, Variant(QStringLiteral("198.18.0.54")));
    Forget();

    // The client's PrimaryDNS should win over the service's pending value, and its OpenVPNApp
    // should be refused with one Warn line. Its Credentials should be stored but shown as "***" in
    // the Debug line.
    const QString config = QStringLiteral(R"([{"FID":"PrimaryDNS","FValue":"198.18.0.55"},)"
                                          R"({"FID":"OpenVPNApp","FValue":"/tmp/evil"},)"
                                          R"({"FID":"Credentials","FValue":"sealed-credentials"}])");
    EXPECT_EQ(Text(Result(Call(A, QStringLiteral("SaveConfiguration"), {config}))), "1 '' ''");

    EXPECT_EQ(registry.ReadString(QStringLiteral("PrimaryDNS")), "198.18.0.55");
    EXPECT_EQ(registry.ReadString(QStringLiteral("SecondaryDNS")), "198.18.0.54");
    // The service's pending SecondaryDNS survives, since the client did not name it. After the
    // save nothing is left pending, which is checked as "[]" below.
    EXPECT_EQ(registry.ReadString(QStringLiteral("OpenVPNApp")), "/usr/sbin/openvpn");
    EXPECT_EQ(registry.ReadString(QStringLiteral("Credentials")), "sealed-credentials");
    EXPECT_EQ(Cfg->GetValue(TConfigItemID::PrimaryDNS).ToString(), "198.18.0.55");
    EXPECT_EQ(Cfg->GetValue(TConfigItemID::OpenVPNApp).ToString(), "/usr/sbin/openvpn");
    EXPECT_FALSE(Cfg->GetBool(TConfigItemID::BlockAds));
    EXPECT_EQ(Cfg->SerializeChanges(), "[]");
    EXPECT_EQ(FStack->Log->Lines(TLogLevel::Warn).filter("OpenVPNApp").size(), 1);

    const QStringList debug = ObjectLog->Lines(TLogLevel::Debug);
    ASSERT_EQ(debug.size(), 2);
    EXPECT_TRUE(debug[0].startsWith("Config: '[")) << debug[0].toStdString();
    EXPECT_TRUE(debug[0].contains(R"({"FID":"Credentials","FValue":"***"})")) << debug[0].toStdString();
    EXPECT_EQ(debug[1], "[OK] ");
    for (const QString& line : ObjectLog->Lines() + FStack->Log->Lines())
        EXPECT_FALSE(line.contains("sealed-credentials")) << line.toStdString();
}

TEST_F(QuelmarSvcLabTest, UpdateServersPingHandsOnTrimmedCapitalLines) {
    struct TCase {
        const char* Name;
        QString ServerList;
        bool Network;
        QString Handed;
        QString Result;
        QString ArgsLine;
    };
    // An empty argument is handed as "all", while a list of blanks only is handed as an empty
    // list. With no local address, the list is still handed over and the call answers 255.
    const TCase cases[] = {
        {"blanks around two lines", "  de1\r\nfr2  ", true, "UpdateServersPing([DE1,FR2])", "1 '' ''",
         "ServerList:   de1??fr2  "},
        {"each kind of line break", "de1\rfr2\nit3", true, "UpdateServersPing([DE1,FR2,IT3])", "1 '' ''",
         "ServerList: de1?fr2?it3"},
        {"only blanks", " \t ", true, "UpdateServersPing([])", "1 '' ''", "ServerList:  ? "},
        {"no list", "", true, "UpdateServersPing(all)", "1 '' ''", "ServerList: "},
        {"no run without the network", "de1", false, "UpdateServersPing([DE1])", "255 '' ''",
         "ServerList: de1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Local->SetValue(QStringLiteral("LocalIP"), Variant(c.Network ? kAddress : QString()));
        Forget();
        EXPECT_EQ(Text(Result(Call(A, QStringLiteral("UpdateServersPing"), {c.ServerList}))), c.Result);
        EXPECT_EQ(Svc->Handed, QStringList{c.Handed});
        EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug).value(0), c.ArgsLine);
    }
}

TEST_F(QuelmarSvcLabTest, CheckUpdatesComparesTheVersionTexts) {
    struct TCase {
        const char* Name;
        QByteArray File; // null: the provider fails
        QString Result;
    };
    const TCase cases[] = {
        {"a newer version", "Version=2.3.1\r\n", "38 '2.3.1' ''"},
        {"a lower version differs too", "Version=2.1\r\n", "38 '2.1' ''"},
        {"the running version", "Name=Quelmar\r\nVersion=2.2.0.308\r\n", "1 'No updates available' ''"},
        {"no version in the answer", "Build=2.3\r\n", "255 'Failed to check updates' ''"},
        {"the provider fails", {}, "255 'Failed to check updates' ''"},
    };
    // Answer "" clears a failure mode left by the previous case before the new file is put. A null
    // file leaves the provider answering with status 500.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.File.isNull()) {
            FProvider->Answer("version.txt", "status 500");
        } else {
            FProvider->Answer("version.txt", "");
            FProvider->Put("version.txt", c.File);
        }
        Forget();
        const TCOMResult result = Result(Call(A, QStringLiteral("CheckUpdates")));
        EXPECT_EQ(Text(result), c.Result);
        // Each case logs exactly one Debug line, the same text that ResultText builds from the
        // returned result.
        EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug), QStringList{TQuelmarSvc::ResultText(result)});
    }
}

// Both downloads are held by the provider, so their calls stay pending while B's calls are
// answered.
TEST_F(QuelmarSvcLabTest, DownloadsAnswerLaterWhileOtherCallsAreServed) {
    Local->SetValue(QStringLiteral("LocalIP"), Variant(kAddress));
    Local->SetValue(QStringLiteral("PublicIP"), Variant(kAddress));
    // Both answers held until the other client has been served.
    FProvider->Put("connections.php", "198.18.0.10: 5\r\n198.18.0.11: 7\r\n");
    FProvider->Answer("connections.php", "hold");
    FProvider->Put("version.txt", "Version=2.3\r\nName=Quelmar tests\r\n");
    FProvider->Answer("version.txt", "hold");
    Forget();

    QDBusPendingCall loads = Start(A, QStringLiteral("UpdateServersLoad"));
    QDBusPendingCall updates = Start(A, QStringLiteral("CheckUpdates"));
    // Waiting for both requests to reach the provider ensures both calls are in flight before B is
    // served.
    ASSERT_TRUE(ProcessEventsUntil([&] { return FProvider->RequestedPaths().size() == 2; }));
    EXPECT_EQ(Text(Result(Call(B, QStringLiteral("CheckAlive")))), "1 '' ''");
    EXPECT_EQ(Text(Result(Call(B, QStringLiteral("ReloadServers")))), "1 '' ''");
    EXPECT_FALSE(loads.isFinished());
    EXPECT_FALSE(updates.isFinished());
    // A result line is written when its answer goes out.
    EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug), QStringList{"[OK] "});

    FProvider->Answer("connections.php", "");
    FProvider->Answer("version.txt", "");
    ASSERT_TRUE(ProcessEventsUntil([&] { return loads.isFinished() && updates.isFinished(); }));
    EXPECT_EQ(Text(Result(loads.reply())), "1 '' ''");
    EXPECT_EQ(Text(Result(updates.reply())), "38 '2.3' ''");
    EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug).size(), 3);
    EXPECT_TRUE(ObjectLog->Lines(TLogLevel::Debug)
                    .contains("[" + Description(rcEventNewVersionAvailable) + ": '2.3'] "));
}

// THeldLock keeps the server-list mutex taken. The load download reaches the provider and then
// waits for the lock, while B is still answered.
TEST_F(QuelmarSvcLabTest, ALoadUpdateWaitingForTheProfileFolderHoldsUpNoOtherCall) {
    Local->SetValue(QStringLiteral("LocalIP"), Variant(kAddress));
    FProvider->Put("connections.php", "198.18.0.10: 5\r\n");
    Forget();

    THeldLock swap(*Metrics->FServerListFileOp); // a profile swap
    QDBusPendingCall loads = Start(A, QStringLiteral("UpdateServersLoad"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return FProvider->RequestedPaths().size() == 1; }));
    EXPECT_EQ(Text(Result(Call(B, QStringLiteral("CheckAlive")))), "1 '' ''");
    EXPECT_FALSE(loads.isFinished());
    // The swap brings in a profile of the address the list names.
    WriteFile(QDir(Cfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString()).filePath("Lab-New.ovpn"),
              "proto udp\nremote 198.18.0.10 1194\n");

    swap.Release();
    ASSERT_TRUE(ProcessEventsUntil([&] { return loads.isFinished(); }));
    EXPECT_EQ(Text(Result(loads.reply())), "1 '' ''");
    const QStringList sent = Messages().filter(QStringLiteral("37 '["));
    ASSERT_EQ(sent.size(), 1) << sent.join(u'\n').toStdString();
    EXPECT_EQ(sent[0], R"(37 '[{"Name":"Lab-New","Ping":-1,"Usr":5}]')");
}

// PublicIP is not set here, so the first GetSystemState must fetch it. The held ip.txt keeps that
// call pending while B is served.
TEST_F(QuelmarSvcLabTest, GetSystemStateWaitsOnlyForAnUnknownPublicAddress) {
    Local->SetValue(QStringLiteral("LocalIP"), Variant(kAddress));
    FProvider->Put("ip.txt", "198.18.0.9");
    FProvider->Answer("ip.txt", "hold");

    QDBusPendingCall state = Start(A, QStringLiteral("GetSystemState"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return FProvider->RequestedPaths().contains("ip.txt"); }));
    EXPECT_EQ(Text(Result(Call(B, QStringLiteral("CheckAlive")))), "1 '' ''");
    EXPECT_FALSE(state.isFinished());
    FProvider->Answer("ip.txt", "");
    ASSERT_TRUE(ProcessEventsUntil([&] { return state.isFinished(); }));
    EXPECT_EQ(TSystemState::FromJson(Result(state.reply()).Value.ToString()).PublicIP, "198.18.0.9");

    // Known now: answered without asking the provider again.
    const qsizetype asked = FProvider->RequestedPaths().size();
    EXPECT_EQ(
        TSystemState::FromJson(Result(Call(A, QStringLiteral("GetSystemState"))).Value.ToString()).PublicIP,
        "198.18.0.9");
    EXPECT_EQ(FProvider->RequestedPaths().size(), asked);
}

TEST_F(QuelmarSvcLabTest, FailuresBecomeTheExceptionErrorWithoutAResultLine) {
    struct TCase {
        const char* Name;
        QString Method;
        QVariantList Args;
        QString Message;
    };
    // EnableAdapters fails, so turning the kill switch off makes the controller raise. That case
    // expects its message as the error text.
    Network->Failing = {"EnableAdapters"};
    Cfg->SetValue(TConfigItemID::SecondaryDNS, Variant(QStringLiteral("198.18.0.54")));
    // The pending change is saved, so the test can show below that a refused change list leaves it
    // unwritten.
    const QString pending = Cfg->SerializeChanges();
    const TCase cases[] = {
        {"the controller raises", "KillSwitch", {false}, "EnableAdapters refused"},
        {"a change list that is no JSON", "SaveConfiguration", {"{not json"}, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Forget();
        const QDBusMessage reply = Call(A, c.Method, c.Args);
        ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName(), QuelmarSvcLib::ExceptionError);
        if (!c.Message.isEmpty()) {
            EXPECT_EQ(reply.errorMessage(), c.Message);
        }
        // The argument line only.
        EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug).size(), 1);
        EXPECT_EQ(ObjectLog->Lines(TLogLevel::Error).size(), 1);
    }
    // The refused change list wrote nothing, not even the service's own pending change.
    EXPECT_EQ(Cfg->SerializeChanges(), pending);
    EXPECT_TRUE(FStack->Log->Lines().filter("Saving configuration").isEmpty());
}

TEST_F(QuelmarSvcLabTest, ClientTextIsCleanedAndCutInLogLines) {
    // The name is padded to exactly MaxServerNameChars, so it is within the bound and gets logged.
    // In the log, each CR, LF and ESC shows as '?', and the text after them is kept.
    QString name = QStringLiteral("a\rb\nc\x1b[31m");
    name += QString(TQuelmarSvc::MaxServerNameChars - name.size(), u'x');
    Forget();
    Result(Call(A, QStringLiteral("Reconnect"), {name}));
    QString shown = name;
    shown.replace(u'\r', u'?').replace(u'\n', u'?').replace(QChar(0x1b), u'?');
    EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug).value(0), "ServerName: '" + shown + "'");
    // The name appears in only one line, the argument line.
    EXPECT_EQ(ObjectLog->Lines().filter("ServerName").size(), 1);

    // The 400 characters make the text longer than 255, so the Debug line shows only its first 255
    // characters.
    const QString config = QStringLiteral(R"([{"FID":"CustomConfigLines","FValue":")") + QString(400, u'v') +
                           QStringLiteral(R"("}])");
    Forget();
    Result(Call(A, QStringLiteral("SaveConfiguration"), {config}));
    EXPECT_EQ(ObjectLog->Lines(TLogLevel::Debug).value(0), "Config: '" + config.left(255) + "'");
}

TEST_F(QuelmarSvcLabTest, BadInputIsRefusedWithNothingChangedAndNoValueLogged) {
    Local->SetValue(QStringLiteral("SelectedServer"), Variant(QStringLiteral("Alpha")));
    Local->SetValue(QStringLiteral("LocalIP"), Variant(kAddress));
    const QString longName(TQuelmarSvc::MaxServerNameChars + 1, u'Q');
    // Two bytes a character as sent: within the bound in characters, past it in bytes.
    const QString longCredentials(TQuelmarSvc::MaxCredentialsBytes / 2 + 1, QChar(0xE9));
    const QString longText(TQuelmarSvc::MaxTextBytes + 1, u'Q');
    struct TCase {
        const char* Name;
        QString Method;
        QVariantList Args;
        QString Error;    // the error's name
        QString Argument; // named in the error and the Warn line; empty for a wrong signature
    };
    // The first five cases pass the signature and are refused on length, with InvalidArgs naming
    // the argument. The last three fail the signature before the object is reached, so nothing is
    // logged at all.
    const TCase cases[] = {
        {"long server name", "Connect", {longName, ""}, kInvalidArgs, "ServerName"},
        {"long credentials", "Connect", {"Alpha", longCredentials}, kInvalidArgs, "Credentials"},
        {"long name to reconnect", "Reconnect", {longName}, kInvalidArgs, "ServerName"},
        {"long configuration", "SaveConfiguration", {longText}, kInvalidArgs, "Config"},
        {"long server list", "UpdateServersPing", {longText}, kInvalidArgs, "ServerList"},
        {"a missing argument", "Connect", {"Alpha"}, "", ""},
        {"a text for a Boolean", "KillSwitch", {"True"}, "", ""},
        {"an argument too many", "Disconnect", {"Alpha"}, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Forget();
        const QString changes = Cfg->SerializeChanges();
        const QDBusMessage reply = Call(A, c.Method, c.Args);
        ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        if (!c.Argument.isEmpty()) {
            EXPECT_EQ(reply.errorName(), c.Error);
            EXPECT_TRUE(reply.errorMessage().contains(c.Argument)) << reply.errorMessage().toStdString();
            const QStringList warnings = ObjectLog->Lines(TLogLevel::Warn);
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_TRUE(warnings[0].contains(c.Argument));
            // The Warn line names the argument but never quotes its value.
            EXPECT_FALSE(warnings[0].contains("QQ") || warnings[0].contains(QChar(0xE9)));
        } else {
            EXPECT_TRUE(ObjectLog->Lines().isEmpty()) << ObjectLog->Lines().join('\n').toStdString();
        }
        // No case may enter a method, change the selection or the configuration, hand anything to
        // the controller, or send a pipe message.
        EXPECT_TRUE(ObjectLog->Lines(TLogLevel::Debug).isEmpty());
        EXPECT_TRUE(ObjectLog->Scopes().isEmpty());
        EXPECT_EQ(Selected(), "Alpha");
        EXPECT_EQ(Cfg->SerializeChanges(), changes);
        EXPECT_TRUE(Svc->Handed.isEmpty());
        EXPECT_EQ(Messages(), QStringList());
    }
}

// The line bus_peer prints, while the main thread serves the object.
QString RunPeer(const QStringList& identity, const QStringList& args) {
    // setpriv runs bus_peer under the given identity options.
    ChildProcess peer(QStringLiteral("setpriv"),
                      identity + QStringList{TestBinFolder() + "/bus_peer"} + args);
    QString line;
    // ReadLine(0) is polled inside the event pump, so the main thread keeps serving the object
    // while the child waits for its reply. The first non-empty line is kept.
    EXPECT_TRUE(ProcessEventsUntil([&] {
        if (line.isEmpty()) line = peer.ReadLine(0);
        return !line.isEmpty();
    })) << args.join(' ').toStdString();
    return line;
}

TEST_F(QuelmarSvcLabTest, AnotherUserCanNeitherCallNorOwn) {
    // User and group 65534 with no supplementary groups match no rule of the policy that allows
    // access.
    const QStringList nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    const QStringList methods = InterfaceMethods(
        QString::fromUtf8(ReadFile(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.IQuelmarSvc.xml")))));
    ASSERT_EQ(methods.size(), 13);
    // Every method listed in the interface file is tried. Each must be denied by the bus, and the
    // object must never enter a scope or hand anything to the controller.
    for (const QString& method : methods) {
        const QString name = method.section(u'(', 0, 0);
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(RunPeer(nobody, {"call", name}), "error " + kAccessDenied);
    }
    EXPECT_EQ(RunPeer(nobody, {"own"}), "error " + kAccessDenied);
    EXPECT_TRUE(ObjectLog->Scopes().isEmpty());
    EXPECT_TRUE(Svc->Handed.isEmpty());
}

// The policy with the group "quelmar" replaced by a group present on the machine.
class QuelmarSvcGroupTest : public QuelmarSvcLabTest {
protected:
    // Called from SetUp, so the bus loads this copy. If group 100 does not exist, this returns
    // empty and leaves FGroup unset, and the group test then fails its first assertion.
    QString PolicyFile() override {
        const group* users = ::getgrgid(100);
        if (!users) return {};
        FGroup = users->gr_gid;
        const QString copy = FPolicyDir.path() + QStringLiteral("/policy.conf");
        // The "quelmar" group is swapped for group 100's name. The copy lives in FPolicyDir, which
        // is kept with the fixture.
        WriteFile(copy, ReadFile(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.QuelmarSvc.conf")))
                            .replace("group=\"quelmar\"", "group=\"" + QByteArray(users->gr_name) + "\""));
        return copy;
    }
    QTemporaryDir FPolicyDir;
    std::optional<gid_t> FGroup;
};

TEST_F(QuelmarSvcGroupTest, AMemberOfTheGroupCalls) {
    ASSERT_TRUE(FGroup) << "the test needs a group present here to name in its policy copy";
    Local->SetValue(QStringLiteral("PublicIP"), Variant(kAddress));
    // This is the same user as in the denial test, but given membership of the group the policy
    // copy names.
    const QStringList member = {"--reuid=65534", "--regid=65534", QStringLiteral("--groups=%1").arg(*FGroup)};
    // bus_peer prints "ok", the code, the message and the value. Here the message and the value
    // are empty, which leaves two trailing spaces.
    EXPECT_EQ(RunPeer(member, {"call", "CheckAlive"}), "ok 1  ");
    // PublicIP is set, so the state is answered without a download.
    const QString state = RunPeer(member, {"call", "GetSystemState"});
    EXPECT_TRUE(state.startsWith(R"(ok 1  {"ConnectionSate":11)")) << state.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // The application object is needed for the event processing and the D-Bus calls the tests
    // make. The library's types are registered before any test, so replies can be read as
    // TCOMResult.
    QCoreApplication app(argc, argv);
    QuelmarSvcLib::RegisterTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
