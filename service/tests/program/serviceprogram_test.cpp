// The service program as it runs: started by bus activation on a private system bus, or by hand, inside a
// network namespace of this test (only loopback, so no connection can leave the machine) and a mount
// namespace with a private journald.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>
#include <memory>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Paths.h"
#include "PipeClient.h"
#include "PrivateBus.h"
#include "PrivateJournal.h"
#include "Quelmar.IPC.Core.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

QString GNamespaceProblem;

const QString Program = QStringLiteral("QuelmarSvc");
// "hh:nn:ss:zzz: [LEVEL] [ tid] text"
const QRegularExpression LogLine(QStringLiteral(R"(^\d\d:\d\d:\d\d:\d\d\d: \[[A-Z]+\]\s*\[\s*\d+\] .*$)"));

QString ProgramPath() {
    return QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin/") + Program);
}

QString LogFolder() {
    return Paths::DataFolder() + QStringLiteral("/Logs");
}

QString Text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool Exists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!GNamespaceProblem.isEmpty()) GTEST_SKIP() << GNamespaceProblem.toStdString();
        QuelmarSvcLib::RegisterTypes();
        // No setting may send the service anywhere: every provider list is empty.
        for (const char* name :
             {"ClientVersionProviders", "VPNConfigProviders", "ServerLoadProviders", "PublicIPProviders",
              "DNSProviders", "AdBlockDNSProviders", "StunnelConfigURLs"})
            WriteSetting(QString::fromLatin1(name), QString());
        WriteSetting(QStringLiteral("UpdateServersOnServiceStart"), {}, false);
        WriteSetting(QStringLiteral("VersionCheckScheduled"), {}, false);
    }
    void TearDown() override {
        if (HasFailure())
            for (const QFileInfo& file : QDir(LogFolder()).entryInfoList(QDir::Files))
                std::fprintf(stderr, "%s:\n%s\n", qPrintable(file.fileName()),
                             qPrintable(Text(file.filePath())));
        // The activated instance goes with its bus.
        if (const pid_t pid = ServicePid(); pid > 0) {
            ::kill(pid, SIGTERM);
            WaitUntil([pid] { return ::kill(pid, 0) != 0; });
        }
        FClient.reset();
        FBus.reset();
    }

    static void WriteSetting(const QString& name, const QString& text, std::optional<bool> flag = {}) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\Quelmar"), true));
        if (flag)
            reg.WriteBool(name, *flag);
        else
            reg.WriteString(name, text);
    }

    // The private bus, whose activation file names the built program; it starts with the root set.
    void StartBus() {
        FBus = std::make_unique<TPrivateBus>();
        ASSERT_TRUE(FBus->IsRunning());
        FBus->AddService(QuelmarSvcLib::ServiceName, ProgramPath());
        FClient = std::make_unique<QDBusConnection>(FBus->Connect());
        ASSERT_TRUE(FClient->isConnected());
    }

    QDBusMessage CallMessage(const QString& method, const QVariantList& args = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, QuelmarSvcLib::InterfaceName, method);
        call.setArguments(args);
        return FClient->call(call, QDBus::Block, Guard);
    }
    // The method's result; a bus error fails the test.
    TCOMResult Call(const QString& method, const QVariantList& args = {}) {
        const QDBusMessage reply = CallMessage(method, args);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << reply.errorName().toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty() ? TCOMResult() : qdbus_cast<TCOMResult>(reply.arguments().at(0));
    }

    bool NameOwned() const { return FClient->interface()->isServiceRegistered(QuelmarSvcLib::ServiceName); }
    pid_t ServicePid() const {
        if (!FClient || !FClient->isConnected() || !NameOwned()) return 0;
        return pid_t(FClient->interface()->servicePid(QuelmarSvcLib::ServiceName).value());
    }

    // The log files of the service so far.
    static QStringList LogFiles() { return QDir(LogFolder()).entryList(QDir::Files, QDir::Name); }
    static QString LogText() {
        const QStringList files = LogFiles();
        return files.isEmpty() ? QString() : Text(LogFolder() + QLatin1Char('/') + files.last());
    }
    // Waits until the newest log file holds the text.
    static bool WaitLog(const QString& text) {
        return WaitUntil([&] { return LogText().contains(text); });
    }

    // Starts the program by hand, as on a terminal, and waits until it owns its name.
    std::unique_ptr<ChildProcess> StartDirectly() {
        auto child = std::make_unique<ChildProcess>(ProgramPath(), QStringList());
        EXPECT_GT(child->Pid(), 0);
        EXPECT_TRUE(WaitUntil([&] { return ServicePid() == child->Pid(); }));
        return child;
    }
    // The exit status of a program that ended by itself; -1 when it was killed or did not end.
    static int ExitStatus(ChildProcess& child) {
        const int status = child.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static int RunToEnd(const QStringList& args = {}) {
        ChildProcess child(ProgramPath(), args);
        TDeadlockGuard guard("the refused start");
        return ExitStatus(child);
    }

    ScopedRoot FRoot;
    std::unique_ptr<TPrivateBus> FBus;
    std::unique_ptr<QDBusConnection> FClient;
};

// The call arrives while the program is still starting (its logging set-up alone waits a second) and gets
// the service's own answer.
TEST_F(ServiceProgramTest, FirstCallActivatesTheServiceAndIsAnswered) {
    StartBus();
    const QDateTime before = QDateTime::currentDateTime();
    const TCOMResult state = Call(QStringLiteral("GetSystemState"));
    EXPECT_EQ(state.Code, rcOK);
    const QString json = state.Value.ToString();
    EXPECT_TRUE(json.startsWith(QStringLiteral("{\"ConnectionSate\":"))) << json.toStdString();
    EXPECT_GT(ServicePid(), 0);

    // One log file named by the start, in the log format.
    const QStringList files = LogFiles();
    ASSERT_EQ(files.size(), 1) << files.join(u' ').toStdString();
    const QRegularExpressionMatch name =
        QRegularExpression(QStringLiteral(R"(^QuelmarSvc\.(\d{6}_\d{6})\.log$)")).match(files[0]);
    ASSERT_TRUE(name.hasMatch()) << files[0].toStdString();
    const QDateTime stamp =
        QDateTime::fromString(QStringLiteral("20") + name.captured(1), QStringLiteral("yyyyMMdd_hhmmss"));
    const QStringList lines = LogText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines)
        EXPECT_TRUE(LogLine.match(line).hasMatch()) << line.toStdString();
    // Stamped at the start: after the call that caused it, before the file's first line.
    const QDateTime first(stamp.date(), QTime::fromString(lines[0].left(8), QStringLiteral("hh:mm:ss")));
    EXPECT_GE(stamp, before.addMSecs(-before.time().msec())) << name.captured(1).toStdString();
    EXPECT_LE(stamp, first) << name.captured(1).toStdString();
    EXPECT_TRUE(LogText().contains(QStringLiteral("Windows Service started")));

    // The log folder is the service's alone.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(LogFolder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ServiceProgramTest, StopSignalsEndTheServiceCleanly) {
    StartBus();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        auto service = StartDirectly();
        EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
        ASSERT_TRUE(WaitLog(QStringLiteral("Windows Service started")));
        ::kill(service->Pid(), signal);
        EXPECT_EQ(ExitStatus(*service), 0);
        const QString log = LogText();
        const qsizetype stop = log.indexOf(QStringLiteral("STOP signal"));
        EXPECT_GE(stop, 0);
        EXPECT_GT(log.indexOf(QStringLiteral("Windows Service stopped")), stop);
        EXPECT_FALSE(NameOwned());
        // The next call starts a fresh instance by activation.
        EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
        const pid_t fresh = ServicePid();
        EXPECT_GT(fresh, 0);
        ::kill(fresh, SIGTERM);
        EXPECT_TRUE(WaitUntil([fresh] { return ::kill(fresh, 0) != 0; }));
    }
}

// SIGUSR1 pauses and SIGUSR2 continues: neither stops the service.
TEST_F(ServiceProgramTest, PauseAndContinueSignalsKeepTheServiceRunning) {
    StartBus();
    auto service = StartDirectly();
    ASSERT_TRUE(WaitLog(QStringLiteral("Windows Service started")));
    for (const int signal : {SIGUSR1, SIGUSR2}) {
        ::kill(service->Pid(), signal);
        EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
        EXPECT_EQ(ServicePid(), service->Pid());
    }
    EXPECT_FALSE(LogText().contains(QStringLiteral("STOP signal")));
    ::kill(service->Pid(), SIGTERM);
    EXPECT_EQ(ExitStatus(*service), 0);
}

TEST_F(ServiceProgramTest, SecondInstanceLeavesTheFirstAlone) {
    StartBus();
    auto first = StartDirectly();
    ASSERT_TRUE(WaitLog(QStringLiteral("Windows Service started")));
    struct stat pipeBefore {};
    ASSERT_EQ(::stat(QFile::encodeName(Paths::PipeSocket()).constData(), &pipeBefore), 0);

    EXPECT_EQ(RunToEnd(), 1);

    struct stat pipeAfter {};
    ASSERT_EQ(::stat(QFile::encodeName(Paths::PipeSocket()).constData(), &pipeAfter), 0);
    EXPECT_EQ(pipeAfter.st_ino, pipeBefore.st_ino);
    TPipeClient pipe;
    EXPECT_TRUE(pipe.Connect());
    EXPECT_EQ(ServicePid(), first->Pid());
    EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
    EXPECT_EQ(LogFiles().size(), 1);
    ::kill(first->Pid(), SIGTERM);
    EXPECT_EQ(ExitStatus(*first), 0);
}

// Starts refused before the service touches anything: no log, no pipe.
TEST_F(ServiceProgramTest, RefusedStartsTouchNothing) {
    StartBus();
    const QString target = FRoot.Path() + QStringLiteral("/target");
    WriteFile(target, "kept");
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no bus", [] { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quelmar-test-bus", 1); }},
        {"name held by another connection",
         [this] {
             ASSERT_TRUE(FClient->interface()->registerService(QuelmarSvcLib::ServiceName).value() ==
                         QDBusConnectionInterface::ServiceRegistered);
         }},
        {"link at the lock file",
         [&target] {
             QDir().mkpath(QFileInfo(Paths::ServiceLockFile()).path());
             ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                                 QFile::encodeName(Paths::ServiceLockFile()).constData()),
                       0);
         }},
    };
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(RunToEnd(), 1);
        EXPECT_FALSE(Exists(LogFolder()));
        EXPECT_FALSE(Exists(Paths::PipeSocket()));
        EXPECT_FALSE(Exists(Paths::MachineKeyFile()));
        EXPECT_EQ(Text(target), QStringLiteral("kept"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", QFile::encodeName(address).constData(), 1);
        FClient->interface()->unregisterService(QuelmarSvcLib::ServiceName);
        QFile::remove(Paths::ServiceLockFile());
    }
}

TEST_F(ServiceProgramTest, FailureAfterTheNameEndsWithStatusOne) {
    StartBus();
    // The log folder cannot be made under a file.
    WriteFile(FRoot.Path() + QStringLiteral("/file"), "x");
    WriteSetting(QStringLiteral("ServiceLogPath"), FRoot.Path() + QStringLiteral("/file/Logs/"));
    EXPECT_EQ(RunToEnd(), 1);
    EXPECT_FALSE(NameOwned());
    // Nothing is left that keeps the next start from running.
    WriteSetting(QStringLiteral("ServiceLogPath"), LogFolder() + QLatin1Char('/'));
    EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
}

// A client that stops reading and breaks off while lines flow to the pipe.
TEST_F(ServiceProgramTest, BrokenPipeClientLeavesTheServiceRunning) {
    StartBus();
    EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
    ASSERT_TRUE(WaitLog(QStringLiteral("Windows Service started")));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(Paths::PipeSocket());
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int small = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < 20; ++i)
        Call(QStringLiteral("Reconnect"), {QStringLiteral("no such server %1").arg(i)});
    // Broken off with data unread: the service's next write fails.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
    EXPECT_GT(ServicePid(), 0);
    // One line for the client that went, and no error fed by the lines about it.
    EXPECT_EQ(LogText().count(QStringLiteral("Client disconnected")), 1) << LogText().toStdString();
    EXPECT_FALSE(LogText().contains(QStringLiteral("Pipe error")));
}

// Where the log lines go: the file, the pipe and the event log on journald.
class ServiceLoggingTest : public ServiceProgramTest {
protected:
    void SetUp() override {
        ServiceProgramTest::SetUp();
        if (IsSkipped()) return;
        FJournal = std::make_unique<TPrivateJournal>();
        if (!FJournal->Error().isEmpty()) GTEST_SKIP() << FJournal->Error().toStdString();
        ASSERT_TRUE(FJournal->Start()) << FJournal->Error().toStdString();
    }
    void TearDown() override {
        ServiceProgramTest::TearDown();
        FJournal.reset();
    }

    // Runs a connection check and the adapter kill switch with a pipe client listening, and returns what
    // the pipe brought.
    QStringList CheckWithPipe() {
        WriteSetting(QStringLiteral("KillSwitchNIC"), {}, true);
        StartBus();
        EXPECT_EQ(Call(QStringLiteral("CheckAlive")).Code, rcOK);
        TPipeClient pipe;
        QStringList received;
        QObject::connect(&pipe, &TPipeClient::MessageReceived, [&](const TServiceMessage& m) {
            if (m.Code == rcEventLogConsole) received << m.Value;
        });
        EXPECT_TRUE(ProcessEventsUntil([&] { return pipe.Connect(); }));
        // The service's own line about this client tells that the pipe takes it.
        EXPECT_TRUE(
            ProcessEventsUntil([&] { return received.contains(QStringLiteral("Client connected")); }));
        EXPECT_EQ(CallMessage(QStringLiteral("CheckConnection")).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(Call(QStringLiteral("KillSwitch"), {true}).Code, rcOK);
        EXPECT_TRUE(ProcessEventsUntil([&] { return received.contains(Unreachable); }));
        ProcessEventsFor(300);
        return received;
    }
    QStringList JournalMessages() const {
        QStringList messages;
        for (const auto& entry : FJournal->Entries({QStringLiteral("SYSLOG_IDENTIFIER=Quelmar Service")}))
            messages << QString::fromStdString(FieldText(entry, "MESSAGE"));
        return messages;
    }

    // An Error line of the adapter kill switch, which finds no adapter here, and an Info line of the
    // connection check (which reads the links without a line of its own).
    const QString Unreachable = QStringLiteral("No suitable network adapters found");
    const QString Getting = QStringLiteral("Getting DNS servers");
    std::unique_ptr<TPrivateJournal> FJournal;
};

TEST_F(ServiceLoggingTest, WithoutDebugInfoGoesToFileAndPipeAndErrorsEverywhere) {
    WriteSetting(QStringLiteral("Debug"), {}, false);
    const QStringList pipe = CheckWithPipe();
    EXPECT_TRUE(pipe.contains(Getting)) << pipe.join(u'|').toStdString();
    EXPECT_TRUE(pipe.contains(Unreachable));
    const QString file = LogText();
    EXPECT_TRUE(file.contains(QStringLiteral("[INFO]  [")));
    EXPECT_TRUE(file.contains(Getting));
    EXPECT_TRUE(file.contains(Unreachable));
    FJournal->WaitEntries({QStringLiteral("SYSLOG_IDENTIFIER=Quelmar Service")}, 1);
    const QStringList journal = JournalMessages();
    EXPECT_TRUE(journal.contains(Unreachable)) << journal.join(u'|').toStdString();
    EXPECT_FALSE(journal.contains(Getting));
    // The method frame's result line is a Debug line: nowhere.
    for (const QString& text : pipe + journal)
        EXPECT_FALSE(text.startsWith(QStringLiteral("[OK]"))) << text.toStdString();
    EXPECT_FALSE(file.contains(QStringLiteral("[DEBUG]")));
    EXPECT_FALSE(file.contains(QStringLiteral(" >>> ")));
}

TEST_F(ServiceLoggingTest, WithDebugMethodFramesAndDebugLinesGoToTheFileOnly) {
    WriteSetting(QStringLiteral("Debug"), {}, true);
    const QStringList pipe = CheckWithPipe();
    const QString file = LogText();
    EXPECT_TRUE(file.contains(QStringLiteral(">>> TQuelmarSvc.CheckConnection"))) << file.toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("<<< +TQuelmarSvc.CheckConnection")).match(file).hasMatch());
    EXPECT_TRUE(file.contains(QStringLiteral("[DEBUG]")));
    FJournal->WaitEntries({QStringLiteral("SYSLOG_IDENTIFIER=Quelmar Service")}, 1);
    for (const QString& text : pipe + JournalMessages()) {
        EXPECT_FALSE(text.contains(QStringLiteral("TQuelmarSvc.CheckConnection"))) << text.toStdString();
        EXPECT_FALSE(text.startsWith(QStringLiteral("[OK]"))) << text.toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: the whole process, and so the bus daemon and the service it starts, moves into a
    // network namespace with only loopback and a mount namespace for the private journald.
    GNamespaceProblem = TPrivateJournal::EnterMountNamespace();
    if (GNamespaceProblem.isEmpty() && ::unshare(CLONE_NEWNET) != 0)
        GNamespaceProblem =
            QStringLiteral("no network namespace: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
