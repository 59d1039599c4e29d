/*
 * Sets up and tears down an end-to-end session against the service. The constructor enters the
 * lab's client network namespace, points QUELMAR_ROOT at a temporary root, writes settings,
 * profiles and a resolver file under it, starts a private bus that knows the service program, and
 * connects to that bus. Tests then call service methods over the connection, collect records
 * through a pipe client, and inspect processes, logs and captured standard error. The destructor
 * undoes these steps in reverse order, and a failure after QUELMAR_ROOT is set restores the
 * variable before rethrowing.
 */
#include "ServiceSession.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FileHelpers.h"
#include "Paths.h"
#include "Quelmar.Security.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "TestSupport.h"
#include "ZipTestSupport.h"

namespace Quelmar::Testing {

namespace {

// A loaded machine may need this long to start the sanitised program and answer the first call.
constexpr int kCallTimeoutMs = 60000;

// Returns an empty array when the file cannot be opened, so an unreadable or vanished /proc entry
// reads like an empty file.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Throws instead of returning, so a short write (fewer bytes than given) fails the setup at once.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw ELabError(QStringLiteral("cannot write ") + path);
}

// Polls every 20 ms and pumps Qt events before each check, so queued signals such as pipe messages
// arrive first. The predicate is checked once more after the timeout passes: with timeoutMs 50 it
// is checked at 0, 20, 40 and 60 before false is returned, and with 0 it is checked once.
template <class Pred> bool WaitFor(Pred done, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
        QCoreApplication::processEvents();
        if (done()) return true;
        if (waited >= timeoutMs) return false;
        QThread::msleep(20);
    }
}

// The target of a link as it stands ("net:[4026532001]" for a namespace); empty when unreadable.
QByteArray LinkText(const QString& path) {
    // readlink writes no terminator, so n bounds the copy, and targets longer than 256 bytes are
    // cut short.
    char buffer[256];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

// Signal 0 only probes whether the process exists and may be signalled. Pids of 0 or below are
// refused because kill would then address process groups.
bool Alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

} // namespace

TServiceSession::TServiceSession(const QString& ProgramFolder, const TOptions& Options)
    : FProgramFolder(ProgramFolder) {
    // The namespace first: everything started from here on, the bus and what it activates, runs in it.
    FLab = std::make_unique<TLab>();
    FLab->EnterClientNamespace();
    if (!FRoot.isValid()) throw ELabError(QStringLiteral("cannot make the temporary root"));
    // The previous value is kept so RestoreRoot can put it back, or unset the variable when there
    // was none.
    if (const char* old = std::getenv("QUELMAR_ROOT")) {
        FHadRoot = true;
        FOldRoot = old;
    }
    ::setenv("QUELMAR_ROOT", QFile::encodeName(FRoot.path()).constData(), 1);
    // Adds read and search access for group and others so processes under other users can reach
    // the root, while write access stays with the owner.
    if (Options.OpenRoot)
        QFile::setPermissions(FRoot.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                QFile::ExeOther);
    // Any failure from here until the connection exists lands in the catch below, which restores
    // QUELMAR_ROOT before rethrowing.
    try {
        WriteSettings();
        WriteProfiles();
        // The resolver file the service's DNS forcing rewrites: the root's own.
        QDir().mkpath(QFileInfo(Paths::ResolvConf()).absolutePath());
        WriteAll(Paths::ResolvConf(), "nameserver 198.18.0.53\n");
        TPrivateBus::TOptions bus;
        bus.PolicyFile = Options.PolicyFile;
        if (Options.CaptureServiceErrors) {
            // The daemon inherits standard error as it stands while it starts; ours is restored at once.
            FErrorFile = FRoot.path() + QStringLiteral("/service-errors.txt");
            // O_APPEND keeps writes from the daemon and its children from overwriting each other.
            // O_CLOEXEC applies only to this descriptor, and the dup2 copy on standard error is
            // still inherited.
            const int file = ::open(QFile::encodeName(FErrorFile).constData(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
            // The saved duplicate lets standard error be put back after the bus starts, whether it
            // starts or throws.
            const int saved = ::dup(STDERR_FILENO);
            if (file < 0 || saved < 0) throw ELabError(QStringLiteral("cannot capture the service's errors"));
            ::dup2(file, STDERR_FILENO);
            ::close(file);
            try {
                FBus = std::make_unique<TPrivateBus>(bus);
            } catch (...) {
                ::dup2(saved, STDERR_FILENO);
                ::close(saved);
                throw;
            }
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        } else {
            FBus = std::make_unique<TPrivateBus>(bus);
        }
        if (!FBus->IsRunning()) throw ELabError(QStringLiteral("the private bus did not start"));
        // Tells the bus which program provides the service name; per the comment above, the bus
        // starts it inside this namespace.
        FBus->AddService(QuelmarSvcLib::ServiceName, FProgramFolder + QStringLiteral("/QuelmarSvc"));
        FConnection = FBus->Connect();
        if (!FConnection.isConnected()) throw ELabError(QStringLiteral("cannot connect to the private bus"));
    } catch (...) {
        RestoreRoot();
        throw;
    }
    QuelmarSvcLib::RegisterTypes();
}

// The order matters. The pipe goes first so no record arrives during teardown. The service is
// stopped while the connection still exists, because StopService finds its pid through it. The
// connection is replaced by an empty one before the bus it refers to is destroyed.
TServiceSession::~TServiceSession() {
    FPipe.reset();
    if (FBus) StopService();
    FConnection = QDBusConnection(QString());
    FBus.reset();
    RestoreRoot();
    // The lab kills what the service left in its namespace (OpenVPN, stunnel) and removes the namespaces.
    FLab.reset();
}

// Puts the environment back as it was at construction: the old value when there was one, otherwise
// no variable at all.
void TServiceSession::RestoreRoot() {
    if (FHadRoot)
        ::setenv("QUELMAR_ROOT", FOldRoot.constData(), 1);
    else
        ::unsetenv("QUELMAR_ROOT");
}

// Turns the free helper's empty-path failure into an exception.
QString TServiceSession::WriteGroupPolicy(const QString& Folder, const QString& Group) {
    const QString path = Testing::WriteGroupPolicy(Folder, Group);
    if (path.isEmpty()) throw ELabError(QStringLiteral("cannot write the group policy into ") + Folder);
    return path;
}

gid_t TServiceSession::ClientsGroup() {
    return Security::ClientsGroup();
}

QString TServiceSession::GroupName(gid_t Gid) {
    return Testing::GroupName(Gid);
}

// Prefers the daemon account. Otherwise it takes the first entry whose uid is neither 0 nor 65534,
// and it throws when none exists, so a returned uid is never 0.
uid_t TServiceSession::SpareUid() {
    if (const passwd* daemon = ::getpwnam("daemon"); daemon && daemon->pw_uid != 0) return daemon->pw_uid;
    uid_t uid = 0;
    ::setpwent();
    while (const passwd* entry = ::getpwent())
        if (entry->pw_uid != 0 && entry->pw_uid != 65534) {
            uid = entry->pw_uid;
            break;
        }
    ::endpwent();
    if (uid == 0) throw ELabError(QStringLiteral("no user besides root and nobody in the user database"));
    return uid;
}

// Builds a setpriv command line, e.g. uid 1 and gid 2 give setpriv --reuid=1 --regid=2 --groups=2
// -- followed by Command, so Gid is the only supplementary group.
QStringList TServiceSession::CommandAs(uid_t Uid, gid_t Gid, const QStringList& Command) {
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(Uid),
                       QStringLiteral("--regid=%1").arg(Gid), QStringLiteral("--groups=%1").arg(Gid),
                       QStringLiteral("--")} +
           Command;
}

QString TServiceSession::ProfileFolder() const {
    return Paths::DataFolder() + QStringLiteral("/Configs");
}

void TServiceSession::WriteSettings() {
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(QStringLiteral("Software\\Quelmar"), true))
        throw ELabError(QStringLiteral("cannot open the settings"));
    // No setting may send the service off the machine: the URL lists are empty (the stunnel archive is
    // then taken from the profile folder), and nothing is fetched at the start.
    for (const char* name : {"ClientVersionProviders", "VPNConfigProviders", "ServerLoadProviders",
                             "PublicIPProviders", "DNSProviders", "AdBlockDNSProviders", "StunnelConfigURLs"})
        reg.WriteString(QString::fromLatin1(name), QString());
    reg.WriteBool(QStringLiteral("UpdateServersOnServiceStart"), false);
    reg.WriteBool(QStringLiteral("VersionCheckScheduled"), false);
    // DNS forcing with servers of the lab's range, which need no list from a provider.
    reg.WriteBool(QStringLiteral("CustomDNS"), true);
    // The primary server is the same one the constructor writes into the root's resolver file.
    reg.WriteString(QStringLiteral("PrimaryDNS"), QStringLiteral("198.18.0.53"));
    reg.WriteString(QStringLiteral("SecondaryDNS"), QStringLiteral("198.18.0.54"));
}

void TServiceSession::WriteProfiles() {
    const QString folder = ProfileFolder();
    if (!QDir().mkpath(folder)) throw ELabError(QStringLiteral("cannot make ") + folder);
    // Writes one profile for each lab path, named after the session's Udp, Tcp and Stunnel names.
    // The stunnel profile gets a trailing #stunnel line.
    WriteAll(folder + u'/' + Udp + QStringLiteral(".ovpn"), FLab->Profile(TLabPath::Udp).toUtf8());
    WriteAll(folder + u'/' + Tcp + QStringLiteral(".ovpn"), FLab->Profile(TLabPath::Tcp).toUtf8());
    WriteAll(folder + u'/' + Stunnel + QStringLiteral(".ovpn"),
             (FLab->Profile(TLabPath::Stunnel) + QStringLiteral("\n#stunnel\n")).toUtf8());
    // Archive entries sit under a folder named after the stunnel profile, e.g. a name X gives
    // X/stunnel.conf. An unreadable certificate or CA file becomes an empty entry.
    const std::string prefix = Stunnel.toStdString() + '/';
    WriteAll(
        folder + u'/' + Stunnel + QStringLiteral(".zip"),
        MakeZip({{QByteArray::fromStdString(prefix + "stunnel.conf"), FLab->StunnelClientConfig().toUtf8()},
                 {QByteArray::fromStdString(prefix + "stunnel.pem"), ReadAll(FLab->StunnelClientCertFile())},
                 {QByteArray::fromStdString(prefix + "ca.crt"), ReadAll(FLab->CaFile())}}));
}

QDBusMessage TServiceSession::Call(const QString& Method, const QVariantList& Args) {
    QDBusMessage call = QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                                       QuelmarSvcLib::InterfaceName, Method);
    call.setArguments(Args);
    // Blocks for up to kCallTimeoutMs. A timeout or bus failure comes back as an error reply, not
    // as an exception.
    return FConnection.call(call, QDBus::Block, kCallTimeoutMs);
}

QString TServiceSession::Rec(int Code, const QString& Text) {
    // Formats a record as its code followed by the quoted text, e.g. 5 and "up" give 5 'up'.
    // RecordTexts and WaitRecord compare these strings.
    return QStringLiteral("%1 '%2'").arg(Code).arg(Text);
}

// Starts at index From and skips rcEventLogConsole records and any code in Skipped. A From at or
// past the end yields an empty list.
QStringList TServiceSession::RecordTexts(qsizetype From, const QList<int>& Skipped) const {
    QStringList out;
    for (qsizetype i = From; i < FRecords.size(); ++i)
        if (FRecords[i].Code != rcEventLogConsole && !Skipped.contains(FRecords[i].Code))
            out << Rec(FRecords[i].Code, FRecords[i].Value);
    return out;
}

bool TServiceSession::WaitRecord(int Code, const QString& Text, qsizetype From, int GuardMs) {
    // The list is rebuilt on every poll, so a matching record arriving at any point after From
    // satisfies the wait.
    return ProcessEventsUntil([&] { return RecordTexts(From).contains(Rec(Code, Text)); }, GuardMs);
}

pid_t TServiceSession::ServicePid() {
    // Returns 0 when disconnected or when nobody owns the name, and callers treat 0 as not
    // running.
    if (!FConnection.isConnected()) return 0;
    QDBusConnectionInterface* bus = FConnection.interface();
    if (!bus->isServiceRegistered(QuelmarSvcLib::ServiceName)) return 0;
    return pid_t(bus->servicePid(QuelmarSvcLib::ServiceName).value());
}

// Returns true when the service was not running, or when it exited on SIGTERM and released its
// name in time. Otherwise it is killed, waited for up to 5 s, and false is returned.
bool TServiceSession::StopService() {
    const pid_t pid = ServicePid();
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    // The stop disconnects OpenVPN first, which takes a few seconds at most.
    if (WaitFor([&] { return !Alive(pid) && ServicePid() == 0; }, kCallTimeoutMs)) return true;
    ::kill(pid, SIGKILL);
    WaitFor([&] { return !Alive(pid); }, 5000);
    return false;
}

// Returns false when no service was running; otherwise returns whether it died and its name was
// released within the timeout.
bool TServiceSession::KillService() {
    const pid_t pid = ServicePid();
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    // The bus frees the name once it sees the connection close.
    return WaitFor([&] { return !Alive(pid) && ServicePid() == 0; }, kCallTimeoutMs);
}

// The user name is passed as the argument and the password on standard input, and closing the
// write channel ends the input. A failed start, timeout, crash or nonzero exit gives an empty
// string.
QString TServiceSession::Seal(const QString& User, const QString& Password) const {
    QProcess seal;
    seal.start(FProgramFolder + QStringLiteral("/QuelmarSeal"), {User});
    if (!seal.waitForStarted()) return {};
    seal.write(Password.toUtf8());
    seal.closeWriteChannel();
    if (!seal.waitForFinished(kCallTimeoutMs) || seal.exitStatus() != QProcess::NormalExit ||
        seal.exitCode() != 0)
        return {};
    return QString::fromLatin1(seal.readAllStandardOutput()).trimmed();
}

bool TServiceSession::ConnectPipe(int TimeoutMs) {
    // Each call replaces the pipe client and clears earlier records, so indexes passed as From
    // count from this connection. Connect is retried every 20 ms until it succeeds or TimeoutMs
    // passes.
    FPipe = std::make_unique<TPipeClient>();
    FRecords.clear();
    QObject::connect(FPipe.get(), &TPipeClient::MessageReceived, [this](const TServiceMessage& message) {
        FRecords << message;
        if (OnRecord) OnRecord(message);
    });
    return WaitFor([&] { return FPipe->Connect(); }, TimeoutMs);
}

// A process matches only when all three tests hold: its executable's base name equals Program, it
// shares this thread's network namespace, and its environment holds QUELMAR_ROOT with exactly this
// session's root.
QList<pid_t> TServiceSession::ProcessesOf(const QString& Program) const {
    QList<pid_t> found;
    // The NUL after the needle, together with the one appended to the environment below, makes the
    // match end where the value ends, so /tmp/x does not match a process whose root is /tmp/xy.
    const QByteArray needle = "QUELMAR_ROOT=" + QFile::encodeName(FRoot.path()) + '\0';
    // The lab's servers, restarted by a test, have the root too, but run in the server namespace.
    const QByteArray clientNamespace = LinkText(QStringLiteral("/proc/thread-self/ns/net"));
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Skips non-numeric entries such as self, which toInt turns into 0.
        if (pid.toInt() <= 0) continue;
        const QString proc = QStringLiteral("/proc/") + pid;
        if (QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget().section(u'/', -1) != Program) continue;
        if (LinkText(proc + QStringLiteral("/ns/net")) != clientNamespace) continue;
        if ((ReadAll(proc + QStringLiteral("/environ")) + '\0').contains(needle)) found << pid_t(pid.toInt());
    }
    return found;
}

QByteArray TServiceSession::ServiceErrors() const {
    // Empty unless the session was built with CaptureServiceErrors.
    return FErrorFile.isEmpty() ? QByteArray() : ReadAll(FErrorFile);
}

QString TServiceSession::LogFile() const {
    const QString folder = Paths::DataFolder() + QStringLiteral("/Logs");
    const QStringList files =
        QDir(folder).entryList({QStringLiteral("QuelmarSvc.*.log")}, QDir::Files, QDir::Name);
    // Takes the last matching file in name order, and returns an empty string when there is none.
    return files.isEmpty() ? QString() : folder + u'/' + files.last();
}

QString TServiceSession::LogText() const {
    const QString file = LogFile();
    return file.isEmpty() ? QString() : QString::fromUtf8(ReadAll(file));
}

// Maps each interface folder, including all and default, to its trimmed disable_ipv6 value. A
// value that cannot be read maps to an empty array.
QMap<QString, QByteArray> DisableIPv6Values() {
    QMap<QString, QByteArray> values;
    const QString folder = QStringLiteral("/proc/sys/net/ipv6/conf");
    for (const QString& name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        values.insert(name, ReadAll(folder + u'/' + name + QStringLiteral("/disable_ipv6")).trimmed());
    return values;
}

} // namespace Quelmar::Testing
