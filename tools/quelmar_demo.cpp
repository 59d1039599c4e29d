// The demo: the whole system in the lab, driven as its clients drive it. Brings up the network lab, a
// temporary QUELMAR_ROOT with profiles for the lab's servers, a location database for the lab's addresses
// and a private system bus, lets the first call start QuelmarSvc by bus activation, connects to "Lab-UDP",
// proves the tunnel carries traffic, disconnects and stops the service. Every bus call is made with gdbus
// and printed with its answer, so that a reader can repeat it; every pipe record is printed as it arrives.
// Ends 0 only when every step worked; on a failure, Ctrl-C, SIGTERM or SIGHUP everything it made is removed
// before it ends.
//
//   QuelmarDemo [--hold]
//
// With --hold it keeps the lab, the root and the bus after the last step, for calls from another shell,
// until Enter, Ctrl-C or SIGTERM; the exit status is the steps' all the same.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <unistd.h>

#include "FileHelpers.h"
#include "GeoTestSupport.h"
#include "Lab.h"
#include "Paths.h"
#include "Quelmar.IPC.Core.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "ServiceSession.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

std::atomic<int> GSignal{0};

void OnSignal(int signal) {
    GSignal = signal;
}

struct EStepFailed {
    QString Why;
};
struct EInterrupted {
    int Signal;
};

void Say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void CheckInterrupt() {
    if (const int signal = GSignal.load()) throw EInterrupted{signal};
}

void Require(bool ok, const QString& why) {
    if (!ok) throw EStepFailed{why};
}

// Serves the event loop (pipe records are printed meanwhile) until done or the time is up.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        CheckInterrupt();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        QThread::msleep(10);
    }
}

// A GVariant text literal of a string, as gdbus reads its arguments.
QString Literal(const QString& text) {
    QString escaped = text;
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + escaped + u'\'';
}

// The same for the shell a reader pastes the command into.
QString ShellQuoted(const QString& arg) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=,+-]+$"));
    static const QRegularExpression doubleQuotable(QStringLiteral("^[^\"$`\\\\!]*$"));
    if (plain.match(arg).hasMatch()) return arg;
    if (doubleQuotable.match(arg).hasMatch()) return u'"' + arg + u'"';
    QString quoted = arg;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

struct TAnswer {
    int Code = -1;
    QString Msg;
    QString Text;
};

// Calls a method of the service with gdbus on the session's bus, printing the command and the answer.
TAnswer CallWithGdbus(const QString& method, const QStringList& args = {}) {
    QStringList argv{QStringLiteral("call"),          QStringLiteral("--system"),
                     QStringLiteral("--dest"),        QuelmarSvcLib::ServiceName,
                     QStringLiteral("--object-path"), QuelmarSvcLib::ObjectPath,
                     QStringLiteral("--timeout"),     QStringLiteral("60"),
                     QStringLiteral("--method"),      QuelmarSvcLib::InterfaceName + u'.' + method};
    for (const QString& arg : args)
        argv << Literal(arg);
    QStringList shown{QStringLiteral("gdbus")};
    for (const QString& arg : argv)
        shown << ShellQuoted(arg);
    Say(QStringLiteral("\n$ ") + shown.join(u' '));

    QProcess gdbus;
    gdbus.setProcessChannelMode(QProcess::MergedChannels);
    gdbus.start(QStringLiteral("gdbus"), argv);
    Require(gdbus.waitForStarted(), QStringLiteral("gdbus does not start (scripts/setup installs it)"));
    const bool finished = WaitUntil([&] { return gdbus.state() == QProcess::NotRunning; }, 90s);
    if (!finished) {
        gdbus.kill();
        gdbus.waitForFinished();
    }
    TAnswer answer;
    answer.Text = QString::fromUtf8(gdbus.readAll()).trimmed();
    Say(answer.Text);
    Require(finished && gdbus.exitStatus() == QProcess::NormalExit && gdbus.exitCode() == 0,
            QStringLiteral("the call of ") + method + QStringLiteral(" failed"));
    // "((10, 'Lab-UDP', <''>),)"; a text holding a single quote is printed in double quotes.
    static const QRegularExpression result(
        QStringLiteral(R"re(^\(\((-?\d+), (?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"))re"));
    const QRegularExpressionMatch m = result.match(answer.Text);
    Require(m.hasMatch(),
            QStringLiteral("the answer of ") + method + QStringLiteral(" is not a result record"));
    answer.Code = m.captured(1).toInt();
    answer.Msg = m.captured(2).isNull() ? m.captured(3) : m.captured(2);
    return answer;
}

void PrintRecord(const TServiceMessage& record) {
    Say(QStringLiteral("  pipe: %1 %2: %3")
            .arg(record.Code)
            .arg(IPCResultDescription[record.Code], record.Value));
}

// Waits for the pipe record; another record of the list ends the wait as a failure.
void WaitRecord(TServiceSession& session, qsizetype from, COMResultCode code,
                const QList<COMResultCode>& failing) {
    std::optional<TServiceMessage> failed;
    const bool came = WaitUntil(
        [&] {
            const auto& records = session.Records();
            for (qsizetype i = from; i < records.size(); ++i) {
                if (records[i].Code == code) return true;
                if (failing.contains(records[i].Code)) {
                    failed = records[i];
                    return true;
                }
            }
            return false;
        },
        120s);
    Require(came, QStringLiteral("no record %1 came from the pipe").arg(int(code)));
    Require(!failed, QStringLiteral("the pipe gave %1 \"%2\" instead of %3")
                         .arg(failed ? int(failed->Code) : 0)
                         .arg(failed ? failed->Value : QString())
                         .arg(int(code)));
}

// The tunnel's proof: a TCP probe to the lab's address inside the tunnel, and the route to it.
bool ProbeTunnel(TServiceSession& session) {
    TLab& lab = session.Lab();
    const QString address = lab.TunnelServerAddress(TLabPath::Udp);
    const bool reached = lab.CanReach(address, TLab::ProbePort, 3s);
    Say(QStringLiteral("TCP probe to %1:%2 (the lab's server inside the tunnel): %3")
            .arg(address)
            .arg(TLab::ProbePort)
            .arg(reached ? QStringLiteral("answered") : QStringLiteral("no answer")));
    QString route;
    try {
        route =
            lab.RunInClient({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("get"), address})
                .trimmed();
    } catch (const ELabError& e) { // no route at all
        route = e.Message();
    }
    Say(QStringLiteral("$ ip route get %1\n%2").arg(address, route));
    return reached && route.contains(QStringLiteral(" dev tun"));
}

// The location database in the root's program folder, where the settings name it: the lab's server in
// Frankfurt, its client in Paris, every other address unknown.
void WriteLocationDatabase() {
    const QString file = Paths::SystemPath(QStringLiteral("/opt/quelmar/IP2LOCATION-LITE-DB5.BIN"));
    const std::vector<TRange> ranges = {
        {Addr("0.0.0.0"), "-", 0, 0},
        {Addr(TLab::ServerAddress.latin1()), "de", 50.11f, 8.68f},
        {Addr(TLab::ClientAddress.latin1()), "fr", 48.86f, 2.35f},
        {Addr("198.18.0.3"), "-", 0, 0},
    };
    Require(QDir().mkpath(QFileInfo(file).path()), QStringLiteral("cannot make the folder of ") + file);
    FileHelpers::ReplaceFile(file, BuildDatabase(ranges, true), 0644);
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    Require(reg.OpenKey(QStringLiteral("Software\\Quelmar"), true),
            QStringLiteral("cannot open the settings"));
    reg.WriteString(QStringLiteral("IP2LocFilePath"), file);
    Say(QStringLiteral("Location database for the lab's addresses: %1").arg(file));
}

// Until Enter (or the end of standard input), Ctrl-C or SIGTERM, serving the event loop meanwhile.
void Hold(TServiceSession& session) {
    Say(QStringLiteral("\nTo repeat a call from another shell (the first call starts the service again; "
                       "%1/QuelmarSeal seals credentials with the root's machine key):\n"
                       "export DBUS_SYSTEM_BUS_ADDRESS=%2\n"
                       "export QUELMAR_ROOT=%3\n"
                       "Press Enter (or Ctrl-C) to take everything down.")
            .arg(session.ProgramFolder(), ShellQuoted(session.BusAddress()), ShellQuoted(session.Root())));
    while (GSignal.load() == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0 || std::memchr(buffer, '\n', std::size_t(n))) return;
    }
}

void RunSteps(TServiceSession& session) {
    Say(QStringLiteral("Lab %1 is up; this process is in its client namespace %2.")
            .arg(session.Lab().Id(), session.Lab().ClientNamespace()));
    Say(QStringLiteral("QUELMAR_ROOT=%1").arg(session.Root()));
    WriteLocationDatabase();

    // The first call starts the service by activation.
    const TAnswer state = CallWithGdbus(QStringLiteral("GetSystemState"));
    Require(state.Code == rcOK, QStringLiteral("GetSystemState did not answer 1"));
    Say(QStringLiteral("The service runs as pid %1; its log: %2")
            .arg(session.ServicePid())
            .arg(session.LogFile()));
    session.OnRecord = PrintRecord;
    Require(session.ConnectPipe(), QStringLiteral("the service's pipe does not accept"));
    Say(QStringLiteral("Listening to the service's pipe %1").arg(Paths::PipeSocket()));

    const QString user = session.Lab().User();
    Say(QStringLiteral("\n$ printf %s %1 | %2/QuelmarSeal %3")
            .arg(ShellQuoted(session.Lab().Password()), session.ProgramFolder(), ShellQuoted(user)));
    const QString credentials = session.Seal(user, session.Lab().Password());
    Require(!credentials.isEmpty(), QStringLiteral("QuelmarSeal could not seal the credentials"));
    Say(credentials);

    qsizetype mark = session.Records().size();
    const TAnswer connect = CallWithGdbus(QStringLiteral("Connect"), {TServiceSession::Udp, credentials});
    Require((connect.Code == rcStateConnecting || connect.Code == rcStateConnected) &&
                connect.Msg == TServiceSession::Udp,
            QStringLiteral("Connect did not answer 12 or 10 with \"Lab-UDP\""));
    WaitRecord(session, mark, rcEventAppConnected, {rcEventAppDisconnected, rcEventConnectionError});
    Say(QStringLiteral("\nConnected. The tunnel must carry traffic:"));
    Require(ProbeTunnel(session), QStringLiteral("the tunnel does not carry traffic"));

    mark = session.Records().size();
    const TAnswer disconnect = CallWithGdbus(QStringLiteral("Disconnect"));
    Require(disconnect.Code == rcStateDisconnecting || disconnect.Code == rcStateNotConnected,
            QStringLiteral("Disconnect did not answer 13 or 11"));
    WaitRecord(session, mark, rcEventAppDisconnected, {rcEventConnectionError});
    Say(QStringLiteral("\nDisconnected. The same probe must fail now:"));
    Require(!ProbeTunnel(session), QStringLiteral("the tunnel still carries traffic after the disconnect"));

    const pid_t pid = session.ServicePid();
    Say(QStringLiteral("\n$ kill -TERM %1").arg(pid));
    Require(session.StopService(), QStringLiteral("the service did not stop on SIGTERM"));
    WaitUntil([] { return false; }, 200ms); // the last records
    Say(QStringLiteral("The service stopped and released its name."));
}

} // namespace

int main(int argc, char* argv[]) {
    const bool hold = argc == 2 && std::strcmp(argv[1], "--hold") == 0;
    if (argc > 1 && !hold) {
        std::fprintf(stderr, "usage: QuelmarDemo [--hold]\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QCoreApplication app(argc, argv);
    const QString programFolder = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
    int status = 0;
    try {
        Say(QStringLiteral("Bringing up the lab, the root and the private bus..."));
        Say(QStringLiteral(
            "(The bus may say \"Failed to set fd limit to 65536: Operation not permitted\": harmless, "
            "it keeps the limit it has, which is plenty for the demo.)"));
        // The bus lets the service's clients group call, as the installed policy does with "quelmar": here
        // that group, or root's where there is none.
        QTemporaryDir policyFolder;
        TServiceSession::TOptions options;
        options.PolicyFile = TServiceSession::WriteGroupPolicy(
            policyFolder.path(), TServiceSession::GroupName(TServiceSession::ClientsGroup()));
        std::optional<TServiceSession> session;
        try {
            session.emplace(programFolder, options);
            CheckInterrupt();
            RunSteps(*session);
            if (hold) {
                Hold(*session);
                // Ending the hold is no interruption: the steps' status stands.
                GSignal = 0;
            }
            Say(QStringLiteral("\nRemoving the lab, the root and the bus..."));
        } catch (...) {
            Say(QStringLiteral("\nRemoving the lab, the root and the bus..."));
            throw;
        }
    } catch (const EInterrupted& e) {
        Say(QStringLiteral("Interrupted by %1.").arg(QString::fromLatin1(::strsignal(e.Signal))));
        status = 128 + e.Signal;
    } catch (const EStepFailed& e) {
        Say(QStringLiteral("FAILED: ") + e.Why);
        status = 1;
    } catch (const ELabUnavailable& e) {
        Say(QStringLiteral("The lab cannot run here: ") + e.Message());
        status = 1;
    } catch (const Exception& e) {
        Say(QStringLiteral("FAILED: ") + e.Message());
        status = 1;
    } catch (const std::exception& e) {
        Say(QStringLiteral("FAILED: ") + QString::fromLocal8Bit(e.what()));
        status = 1;
    }
    // A step that failed because Ctrl-C also reached the service or OpenVPN was interrupted all the same.
    if (const int signal = GSignal.load(); signal != 0 && status != 128 + signal) {
        Say(QStringLiteral("Interrupted by %1.").arg(QString::fromLatin1(::strsignal(signal))));
        status = 128 + signal;
    }
    if (status == 0) Say(QStringLiteral("Every step worked."));
    return status;
}
