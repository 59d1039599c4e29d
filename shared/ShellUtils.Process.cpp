// Child processes, the process list and services.

#include "ShellUtils.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "SystemBus.h"

// Starts child processes, walks the process list under /proc, and starts or stops systemd units
// over the system bus. Spawn builds every child with posix_spawn, and each child is then either
// waited for at once or handed to a detached thread that waits for that one pid. Kills go through
// a pidfd so that a pid is never signalled after it has been reused. Service calls open a fresh
// TSystemBus for each request, resolve the unit to an object path, read its properties and poll
// ActiveState until the wanted state or a deadline.
extern char** environ;

namespace Quelmar {

namespace {

void Reap(pid_t pid) {
    // Retries only on EINTR; the exit status is discarded and any other error, such as ECHILD for
    // a pid already reaped, ends the loop.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A child nobody waits for is reaped by a thread of its own, by its pid: other parts of the program wait
// for their own children, so no process-wide reaping is allowed.
void ReapInBackground(pid_t pid) {
    try {
        // The lambda captures only the pid by value, so the detached thread shares no state with
        // the caller.
        std::thread([pid] { Reap(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped until this process ends, which harms nobody else.
    }
}

int PidfdOpen(pid_t pid) {
    // The long result of syscall is narrowed to int; it is -1 with errno set when the kernel lacks
    // pidfd_open (ENOSYS) or the pid is gone.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

long ReadParentPid(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return -1;
    // Skipping ") " leaves "state ppid ...", so field 1 is the ppid: for "42 (a (b)) S 7 ..." the
    // last ')' closes the name, the rest is "S 7 ...", and field 1 gives 7.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    bool ok = false;
    const long ppid = fields.size() > 1 ? fields.at(1).toLong(&ok) : -1;
    return ok ? ppid : -1;
}

// Sends SIGKILL through a pidfd, so that a pid reused meanwhile is never hit; plain kill() where pidfds
// are missing. With an expected parent, the parent is verified once the target is pinned.
bool KillPinned(pid_t pid, pid_t expectedParent = 0) {
    const int fd = PidfdOpen(pid);
    if (fd < 0) {
        // Only a missing syscall falls back to kill(); any other failure, such as ESRCH for a
        // process already gone, returns false.
        if (errno != ENOSYS) return false;
        if (expectedParent && ReadParentPid(pid) != expectedParent) return false;
        return ::kill(pid, SIGKILL) == 0;
    }
    // Checking the parent after the pidfd exists means the process being checked is the same one
    // the pidfd will signal, even if the pid is reused afterwards.
    bool ok = !expectedParent || ReadParentPid(pid) == expectedParent;
    if (ok) ok = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    // close() may overwrite errno, so the error from the parent check or the signal is kept for
    // the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

QList<pid_t> ProcessIds() {
    QList<pid_t> pids;
    // Only the all-digit directory names are pids; entries such as "self" or "sys" fail toLong and
    // are skipped.
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const long pid = name.toLong(&ok);
        if (ok && pid > 0) pids << static_cast<pid_t>(pid);
    }
    // The list is sorted into ascending pid order, not the order in which readdir returns entries.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// ---- systemd over the system bus ----

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");
const int kCallTimeoutMs = 10000;

// A bare name gets ".service" added: "ssh" becomes "ssh.service", while "backup.timer" is passed
// through unchanged.
QString UnitName(const QString& service) {
    static const QStringList types{QStringLiteral(".service"), QStringLiteral(".socket"),
                                   QStringLiteral(".target"),  QStringLiteral(".mount"),
                                   QStringLiteral(".timer"),   QStringLiteral(".path")};
    for (const QString& t : types)
        if (service.endsWith(t)) return service;
    return service + QStringLiteral(".service");
}

// A connection per use, so that these calls, which may come from any thread, reach the bus of this moment.
class TSystemBus {
public:
    // FBus is built from FConnection.Get(), which relies on FConnection being declared, and so
    // constructed, first.
    TSystemBus() : FBus(FConnection.Get()) {}

    bool IsConnected() const { return FBus.isConnected(); }
    QString LastError() const { return FBus.lastError().message(); }

    // The reply, or an error reply when the call failed.
    QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(kSystemd, path, interface, method);
        m.setArguments(args);
        // The call blocks the calling thread for at most kCallTimeoutMs, 10 s; a timeout comes
        // back as an error message rather than a reply.
        return FBus.call(m, QDBus::Block, kCallTimeoutMs);
    }
    QString UnitProperty(const QString& unitPath, const QString& property, QString* error = nullptr) {
        const QDBusMessage r =
            Call(unitPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                 {QStringLiteral("org.freedesktop.systemd1.Unit"), property});
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) {
            if (error) *error = r.errorMessage();
            return QString();
        }
        // Properties.Get answers with a variant, so the value is unwrapped from QDBusVariant
        // before it is turned into a string.
        return r.arguments().first().value<QDBusVariant>().variant().toString();
    }

private:
    // Member order matters here: moving FBus above FConnection would make FBus use a connection
    // that is not yet constructed.
    TSystemBusConnection FConnection;
    QDBusConnection FBus;
};

QString ObjectPathOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return QString();
    return reply.arguments().first().value<QDBusObjectPath>().path();
}

bool IsWantedState(const QString& activeState, bool running) {
    if (running) return activeState == QLatin1String("active");
    // A stop request counts as met when the unit is "inactive" or "failed"; transitional states
    // such as "activating" or "deactivating" satisfy neither request.
    return activeState == QLatin1String("inactive") || activeState == QLatin1String("failed");
}

[[noreturn]] void RaiseServiceError(const QString& what, const QString& service, const QString& reason) {
    throw EOSError(QStringLiteral("%1 \"%2\": %3").arg(what, service, reason));
}

} // namespace

bool TShell::Spawn(const QStringList& Args, pid_t& Pid, const TSpawnOptions& Options) {
    // An empty list or an empty program name fails without setting errno.
    if (Args.isEmpty() || Args.first().isEmpty()) return false;
    std::vector<QByteArray> bytes;
    for (const QString& a : Args)
        bytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(Options.WorkingDir);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    // Standard error is left as inherited unless StdOutFd is given, in which case both standard
    // output and standard error go to that descriptor.
    if (Options.StdInNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (Options.StdOutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, Options.StdOutFd, 1);
        posix_spawn_file_actions_adddup2(&actions, Options.StdOutFd, 2);
    }
    // Every descriptor from 3 upward is closed in the child, so only standard input, output and
    // error are inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!dir.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // this process had blocked or ignored.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (Options.NewProcessGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    const int rc = Options.SearchPath ? ::posix_spawnp(&Pid, argv[0], &actions, &attr, argv.data(), environ)
                                      : ::posix_spawn(&Pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so it is copied into errno
    // for callers.
    if (rc != 0) errno = rc;
    return rc == 0;
}

void TShell::ReapWhenEnded(pid_t Pid) {
    ReapInBackground(Pid);
}

// ---- Processes -------------------------------------------------------------------------------------------

QStringList TShell::SplitCommandLine(const QString& CommandLine) {
    QStringList words;
    QString word;
    bool inWord = false, quoted = false;
    // A double quote toggles quoting and is dropped, with no escapes: a "b c"d gives ["a", "b
    // cd"], and "" alone gives one empty word because it sets inWord.
    for (QChar c : CommandLine) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (inWord) words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words << word;
    return words;
}

bool TShell::RunProcess(const QString& CommandLine, bool Wait) {
    pid_t pid = 0;
    if (!Spawn(SplitCommandLine(CommandLine), pid, TSpawnOptions::FromPath())) return false;
    // Waiting blocks until the child exits, and the result of the command is not reported; true
    // means only that the spawn succeeded.
    if (Wait)
        Reap(pid);
    else
        ReapInBackground(pid);
    return true;
}

bool TShell::KillProcess(std::uint32_t PID) {
    // 0 and values beyond the pid range would address process groups.
    if (PID == 0 || PID > static_cast<std::uint32_t>(INT_MAX)) {
        errno = EINVAL;
        return false;
    }
    // No parent check is made here, so any process this user may signal can be killed.
    return KillPinned(static_cast<pid_t>(PID));
}

void TShell::KillChildProcesses() {
    // Children first, then the kills: a grandchild orphaned meanwhile may come to this process.
    const pid_t self = ::getpid();
    QList<pid_t> children;
    for (pid_t pid : ProcessIds())
        if (ReadParentPid(pid) == self) children << pid;
    for (pid_t pid : children)
        KillPinned(pid, self);
}

std::vector<TProcessEntry> TShell::GetProcessList() {
    std::vector<TProcessEntry> list;
    for (pid_t pid : ProcessIds()) {
        const long ppid = ReadParentPid(pid);
        // A process that ended between the /proc listing and this read has no stat file and is
        // left out of the list.
        if (ppid < 0) continue; // ended meanwhile
        TProcessEntry e;
        e.PID = static_cast<std::uint32_t>(pid);
        e.ParentPID = static_cast<std::uint32_t>(ppid);
        // ExePath stays empty when the link cannot be read, for example for kernel threads or for
        // processes of other users.
        e.ExePath = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly)) {
            QByteArray raw = cmdline.readAll();
            // Arguments are NUL-terminated, so dropping the final NUL keeps split from producing a
            // trailing empty argument; an empty cmdline leaves CommandLine empty.
            if (raw.endsWith('\0')) raw.chop(1);
            if (!raw.isEmpty())
                for (const QByteArray& arg : raw.split('\0'))
                    e.CommandLine << QString::fromLocal8Bit(arg);
        }
        list.push_back(std::move(e));
    }
    return list;
}

QList<std::uint32_t> TShell::RetrieveProcessListByPartialName(const QString& ImageFileName) {
    QList<std::uint32_t> ids;
    if (ImageFileName.isEmpty()) return ids;
    for (const TProcessEntry& e : GetProcessList())
        if (!e.ExePath.isEmpty() && e.ExePath.contains(ImageFileName, Qt::CaseInsensitive)) ids << e.PID;
    return ids;
}

void TShell::ForcedTerminate() {
    ::_exit(1);
}

std::uint32_t TShell::GetProcessID() {
    return static_cast<std::uint32_t>(::getpid());
}

bool TShell::Open(const QString& FileName, const QString& Parameters) {
    const QUrl url(FileName, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Only absolute http or https URLs that have a host are accepted, and any Parameters value
    // causes a refusal rather than being passed on.
    if (!Parameters.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    pid_t pid = 0;
    if (!Spawn({QStringLiteral("xdg-open"), url.toString(QUrl::FullyEncoded)}, pid,
               TSpawnOptions::FromPath()))
        return false;
    ReapInBackground(pid);
    return true;
}

// ---- Services --------------------------------------------------------------------------------------------

bool TShell::GetServiceActive(const QString& ServiceName) {
    TSystemBus bus;
    if (!bus.IsConnected()) return false;
    const QString path =
        ObjectPathOf(bus.Call(kManagerPath, kManager, QStringLiteral("GetUnit"), {UnitName(ServiceName)}));
    return !path.isEmpty() && IsWantedState(bus.UnitProperty(path, QStringLiteral("ActiveState")), true);
}

void TShell::SetServiceActive(const QString& ServiceName, bool Value) {
    const QString unit = UnitName(ServiceName);
    TSystemBus bus;
    if (!bus.IsConnected())
        RaiseServiceError(QStringLiteral("Cannot reach systemd for"), unit, bus.LastError());
    // LoadUnit is used instead of GetUnit because it returns a path even for a unit that is not
    // loaded yet.
    const QDBusMessage loaded = bus.Call(kManagerPath, kManager, QStringLiteral("LoadUnit"), {unit});
    const QString path = ObjectPathOf(loaded);
    if (path.isEmpty())
        RaiseServiceError(QStringLiteral("Cannot open the service"), unit, loaded.errorMessage());
    QString error;
    const QString loadState = bus.UnitProperty(path, QStringLiteral("LoadState"), &error);
    // Both reads share one error string, so when both fail the message reported is the one from
    // the ActiveState read.
    const QString state = bus.UnitProperty(path, QStringLiteral("ActiveState"), &error);
    if (loadState == QLatin1String("not-found"))
        RaiseServiceError(QStringLiteral("Cannot open the service"), unit, QStringLiteral("no such unit"));
    if (loadState.isEmpty() || state.isEmpty())
        RaiseServiceError(QStringLiteral("Cannot query the service"), unit, error);
    if (IsWantedState(state, Value)) return;

    // With "replace", a conflicting queued job for the unit is replaced by this one.
    const QString mode = QStringLiteral("replace");
    if (Value) {
        bus.Call(kManagerPath, kManager, QStringLiteral("StartUnit"), {unit, mode});
    } else {
        const QDBusMessage r = bus.Call(kManagerPath, kManager, QStringLiteral("StopUnit"), {unit, mode});
        if (r.type() != QDBusMessage::ReplyMessage)
            RaiseServiceError(QStringLiteral("Cannot stop the service"), unit, r.errorMessage());
    }
    // Polls every 100 ms for up to 5 s; once the deadline passes the method returns without
    // raising, whether or not the state was reached.
    const QDeadlineTimer deadline(5000);
    for (;;) {
        const bool reached = IsWantedState(bus.UnitProperty(path, QStringLiteral("ActiveState")), Value);
        QThread::msleep(100);
        if (reached || deadline.hasExpired()) return;
    }
}

} // namespace Quelmar
