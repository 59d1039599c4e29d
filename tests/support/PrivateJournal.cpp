/*
 * Runs a systemd-journald apart from the host's. EnterMountNamespace moves the process into its
 * own mount namespace once and records the namespace it left. The constructor checks that it is no
 * longer there, then mounts over journald's runtime places and records each mount in FMounts, so a
 * failed step or the destructor can undo them newest first. Start forks journald with an adjusted
 * environment and polls until its journal folder and socket appear. Stop, Pause and Resume signal
 * it by pid, and Entries and WaitEntries read the journal back as JSON through journalctl.
 */
#include "PrivateJournal.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The whole environment is read from here to build journald's envp for execve.
extern char** environ;

namespace Quelmar::Testing {

namespace {

constexpr const char* JournaldProgram = "/lib/systemd/systemd-journald";

// The mount namespace the process was in before it entered its own; 0 until then.
ino_t GHostNamespace = 0;

// The inode of /proc/self/ns/mnt identifies a mount namespace, so two readings are equal exactly
// when they are made in the same namespace; 0 when stat fails.
ino_t NamespaceInode() {
    struct stat st {};
    return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// Reads errno when it is called, so it must come right after the call that failed.
QString Reason(const char* what) {
    return QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

bool IsDir(const char* path) {
    return QFileInfo(QString::fromUtf8(path)).isDir();
}

const char JournaldConf[] = "[Journal]\n"
                            "Storage=volatile\n"
                            "ReadKMsg=no\n"
                            "RateLimitIntervalSec=0\n"
                            "ForwardToSyslog=no\n"
                            "ForwardToKMsg=no\n"
                            "ForwardToConsole=no\n"
                            "ForwardToWall=no\n";

} // namespace

// The host inode is taken before unshare but stored only after both steps succeed. Any failure
// leaves GHostNamespace at 0, and every later constructor then refuses to mount.
QString TPrivateJournal::EnterMountNamespace() {
    if (::geteuid() != 0) return QStringLiteral("a private journald needs root");
    const ino_t host = NamespaceInode();
    if (::unshare(CLONE_NEWNS) != 0) return Reason("unshare(CLONE_NEWNS)");
    // Nothing mounted here may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Reason("private propagation");
    GHostNamespace = host;
    return {};
}

bool TPrivateJournal::Mount(const char* source, const char* target, const char* type, unsigned long flags,
                            const char* data) {
    if (::mount(source, target, type, flags, data) != 0) {
        FError = Reason(target);
        return false;
    }
    FMounts.push_back(QString::fromUtf8(target));
    return true;
}

TPrivateJournal::TPrivateJournal() {
    // A value of 0 means EnterMountNamespace never succeeded, and an equal inode means the process
    // is still in the host namespace. In both cases the mounts below would land on the host.
    if (GHostNamespace == 0 || NamespaceInode() == GHostNamespace) {
        FError = QStringLiteral("not in a private mount namespace (TPrivateJournal::EnterMountNamespace)");
        return;
    }
    // Mount points must already exist, so both folders are required up front.
    if (!IsDir("/run/systemd") || !IsDir("/run/log")) {
        FError = QStringLiteral("/run/systemd or /run/log is missing");
        return;
    }
    // The lambda runs once and stops at the first failing step; the cleanup below then handles
    // every failure in one place.
    const auto mounted = [this] {
        if (!Mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) return false;
        // The fresh tmpfs is empty: journal will hold journald's socket, and log is bound over
        // /run/log in the next step.
        if (::mkdir("/run/systemd/journal", 0755) != 0 || ::mkdir("/run/systemd/log", 0755) != 0) {
            FError = Reason("/run/systemd");
            return false;
        }
        // After this bind, JournalFolder (/run/log/journal) lies inside the private tmpfs as well.
        if (!Mount("/run/systemd/log", "/run/log", nullptr, MS_BIND)) return false;
        QFile conf(QStringLiteral("/run/systemd/journald.conf"));
        if (!conf.open(QIODevice::WriteOnly) || conf.write(JournaldConf) < 0) {
            FError = QStringLiteral("/run/systemd/journald.conf: ") + conf.errorString();
            return false;
        }
        conf.close();
        // A bind mount needs an existing target, so the configuration is covered only where the
        // host has one.
        if (QFileInfo::exists(QStringLiteral("/etc/systemd/journald.conf")) &&
            !Mount("/run/systemd/journald.conf", "/etc/systemd/journald.conf", nullptr, MS_BIND))
            return false;
        // The empty read-only tmpfs hides any persistent journal, so journald can neither read nor
        // write one there.
        if (IsDir("/var/log/journal") &&
            !Mount("tmpfs", "/var/log/journal", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755"))
            return false;
        // Without a /dev/kmsg there is nothing to cover, and the step counts as done.
        return !QFileInfo::exists(QStringLiteral("/dev/kmsg")) ||
               Mount("/dev/null", "/dev/kmsg", nullptr, MS_BIND);
    }();
    if (!mounted) {
        const QString error = FError;
        // Mounts are undone newest first, so the bind over /run/log goes before the tmpfs that
        // backs it. MNT_DETACH detaches even a busy mount. Clearing FMounts keeps the destructor
        // from unmounting the same places again.
        for (auto it = FMounts.rbegin(); it != FMounts.rend(); ++it)
            ::umount2(QFile::encodeName(*it).constData(), MNT_DETACH);
        FMounts.clear();
        FError = error;
    }
}

// Stop runs first, so journald is gone before the places it uses are unmounted.
TPrivateJournal::~TPrivateJournal() {
    Stop();
    for (auto it = FMounts.rbegin(); it != FMounts.rend(); ++it)
        ::umount2(QFile::encodeName(*it).constData(), MNT_DETACH);
}

// A constructor error blocks any start, and a second Start while journald runs just returns true.
bool TPrivateJournal::Start() {
    if (!FError.isEmpty()) return false;
    if (FPid > 0) return true;
    if (!QFileInfo::exists(QString::fromUtf8(JournaldProgram))) {
        FError = QStringLiteral("%1 is missing").arg(QString::fromUtf8(JournaldProgram));
        return false;
    }
    // Everything the child needs is made before the fork.
    std::vector<QByteArray> env{"SYSTEMD_LOG_TARGET=console", "SYSTEMD_LOG_LEVEL=warning"};
    // The test's own SYSTEMD_LOG_ variables are skipped so the two set above are the only ones;
    // NOTIFY_SOCKET is dropped so journald does not inherit it. The numbers 12 and 14 are the
    // lengths of those prefixes.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "SYSTEMD_LOG_", 12) != 0 && std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    // envp points into env's buffers, so env must stay alive until execve; both are locals that
    // the child still has after fork.
    for (QByteArray& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(JournaldProgram), nullptr};
    // The parent's pid is taken before fork so the child can compare against it.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        FError = Reason("fork");
        return false;
    }
    if (pid == 0) {
        // journald must not outlive the test, or it would keep the namespace alive.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never arrive; the
        // child detects this because its parent pid differs, and exits.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives both fork and execve; clearing it lets journald receive the
        // signals that Stop, Pause and Resume send.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(JournaldProgram, argv, envp.data());
        ::_exit(127);
    }
    FPid = pid;

    // Polls every 10 ms for at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns the pid only once the child has ended; it is reaped here,
        // so Stop has nothing left to wait for.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            FError = QStringLiteral("systemd-journald ended at once");
            return false;
        }
        // Ready means JournalFolder has at least one subfolder and the socket exists.
        const bool files =
            !QDir(QString::fromUtf8(JournalFolder)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
        if (files && QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FError = QStringLiteral("systemd-journald did not open its socket");
    // FError is set before Stop, so Error() still tells why Start failed once journald has been
    // killed and reaped.
    Stop();
    return false;
}

// A stopped process keeps SIGTERM pending, so SIGCONT comes first; otherwise a paused journald
// would never end and the wait below would block.
void TPrivateJournal::Stop() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGCONT);
    ::kill(FPid, SIGTERM);
    int status = 0;
    // The wait blocks until journald ends and is retried only when a signal interrupts it.
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
}

void TPrivateJournal::Pause() {
    if (FPid > 0) ::kill(FPid, SIGSTOP);
}

void TPrivateJournal::Resume() {
    if (FPid > 0) ::kill(FPid, SIGCONT);
}

// journalctl reads the journal files in JournalFolder directly. Its errors go to the test's
// standard error, and its output is one JSON object per line; matches are passed on as extra
// arguments.
std::vector<nlohmann::json> TPrivateJournal::Entries(const QStringList& matches) const {
    QProcess journalctl;
    journalctl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    journalctl.start(QStringLiteral("journalctl"),
                     QStringList{QStringLiteral("-D"), QString::fromUtf8(JournalFolder), QStringLiteral("-o"),
                                 QStringLiteral("json"), QStringLiteral("--all"),
                                 QStringLiteral("--no-pager"), QStringLiteral("--quiet")} +
                         matches);
    std::vector<nlohmann::json> entries;
    // When journalctl has not finished within 30 s, the result is empty, just as for a journal
    // with no entries.
    if (!journalctl.waitForFinished(30000)) return entries;
    for (const QByteArray& line : journalctl.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) entries.push_back(nlohmann::json::parse(line.toStdString()));
    return entries;
}

// At least one query always runs, even with guardMs 0. After the deadline the last result is
// returned, even if it has fewer than count entries.
std::vector<nlohmann::json> TPrivateJournal::WaitEntries(const QStringList& matches, std::size_t count,
                                                         int guardMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    std::vector<nlohmann::json> entries = Entries(matches);
    while (entries.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        entries = Entries(matches);
    }
    return entries;
}

// A null field counts as missing. Any other non-string is read as an array of byte numbers, so
// [104, 105] becomes "hi".
std::string FieldText(const nlohmann::json& entry, const char* name) {
    const auto it = entry.find(name);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    std::string bytes;
    for (const auto& b : *it)
        bytes += char(b.get<int>());
    return bytes;
}

} // namespace Quelmar::Testing
