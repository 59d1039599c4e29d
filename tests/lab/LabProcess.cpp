/*
 * Starts and watches child processes for the lab. RunCommand runs a tool to its end in a named
 * network namespace and collects what it printed, while TLabProcess keeps a long-running child
 * whose output goes to a log file. Both go through Spawn, which forks, moves the child into the
 * namespace opened from /run/netns, and sends any failure before exec back through a close-on-exec
 * pipe, so the parent learns of it before Spawn returns. TLabProcess stores the exit code once it
 * has reaped the child. IsRunning, Kill, Stop and the Wait methods all ask through Reap, and the
 * Wait methods poll every kPollInterval.
 */
#include "LabProcess.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Quelmar::Testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Owns one descriptor and closes it when destroyed; a moved-from TFd holds -1, so only one owner
// ever closes it.
class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() { Close(); }
    TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
};

QString Reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Follows the shell's convention: a child ended by SIGKILL (9) gives 137, a normal exit gives its
// own status.
int ExitCode(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TFd OpenNamespace(const QString& name) {
    // An empty name gives -1, which Spawn takes as "stay in the caller's namespace".
    if (name.isEmpty()) return TFd();
    const QString path = QStringLiteral("/run/netns/") + name;
    TFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        throw ELabError(QStringLiteral("cannot open network namespace %1: %2").arg(path, Reason(errno)));
    return fd;
}

// Forks and starts Args with stdout and stderr on outFd. Everything is prepared before the fork, so the
// child makes only system calls until exec, as a child of a threaded process must.
pid_t Spawn(const QStringList& args, int outFd, const QString& workDir, int nsFd) {
    if (args.isEmpty()) throw ELabError(QStringLiteral("no program to start"));
    std::vector<QByteArray> bytes;
    for (const QString& arg : args)
        bytes.push_back(QFile::encodeName(arg));
    std::vector<char*> argv;
    for (QByteArray& arg : bytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(workDir);

    TFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int errorPipe[2];
    if (null.Get() < 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0)
        throw ELabError(QStringLiteral("cannot start %1: %2").arg(args[0], Reason(errno)));
    // Both ends are close-on-exec: a successful exec closes the child's write end and the parent
    // reads 0 bytes, while a failing step writes {step, errno} first.
    TFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);

    // Taken before the fork: if the parent dies between fork and prctl, the death signal would
    // never come, and getppid then differs.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw ELabError(QStringLiteral("cannot start %1: %2").arg(args[0], Reason(errno)));
    if (pid == 0) {
        const auto fail = [&](int step) {
            const int report[2] = {step, errno};
            [[maybe_unused]] const ssize_t written = ::write(errorWrite.Get(), report, sizeof report);
            ::_exit(127);
        };
        // The servers must not outlive a test that crashed.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(0);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Handlers are reset by exec anyway, but ignored signals would stay ignored in the new
        // program.
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) fail(1);
        // stdin reads from /dev/null, so a tool that reads input sees end of file instead of
        // blocking.
        if (::dup2(null.Get(), 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0) fail(2);
        if (!dir.isEmpty() && ::chdir(dir.constData()) != 0) fail(3);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(argv[0], argv.data());
        fail(4);
    }

    // The parent's copy of the write end must go, or the read below would never see end of file
    // after a successful exec.
    errorWrite.Close();
    int report[2];
    ssize_t got;
    do
        got = ::read(errorRead.Get(), report, sizeof report);
    while (got < 0 && errno == EINTR);
    // A full report means the child failed and exited with 127; it is reaped so no zombie stays
    // behind. The step index picks the text from steps.
    if (got == sizeof report) {
        int status;
        ::waitpid(pid, &status, 0);
        static const char* const steps[] = {"parent death signal", "entering the network namespace",
                                            "redirecting output", "changing to the working folder", "exec"};
        throw ELabError(QStringLiteral("cannot start %1 (%2): %3")
                            .arg(args[0], QLatin1String(steps[report[0]]), Reason(report[1])));
    }
    return pid;
}

} // namespace

// Returns the exit code as ExitCode maps it. Reading ends only when every holder of the pipe's
// write end has closed it, so a tool that leaves a background child holding its output delays the
// return.
int RunCommand(const QStringList& Args, QString* Output, const QString& NetNs) {
    const TFd ns = OpenNamespace(NetNs);
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        throw ELabError(QStringLiteral("cannot start %1: %2").arg(Args.value(0), Reason(errno)));
    TFd outRead(outPipe[0]), outWrite(outPipe[1]);
    const pid_t pid = Spawn(Args, outWrite.Get(), {}, ns.Get());
    // Without closing this copy the read loop below would never reach end of file.
    outWrite.Close();

    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(outRead.Get(), buffer, sizeof buffer);
        if (got > 0)
            bytes.append(buffer, got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (Output) *Output = QString::fromLocal8Bit(bytes);
    return ExitCode(status);
}

TLabProcess::TLabProcess(const QStringList& Args, const QString& LogFile, const QString& WorkDir,
                         const QString& NetNs)
    : FLogFile(LogFile) {
    const TFd ns = OpenNamespace(NetNs);
    // Append mode keeps earlier output when a server restarts on the same log, so Output and
    // WaitForOutput see every run's text.
    const TFd log(
        ::open(QFile::encodeName(LogFile).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log.Get() < 0)
        throw ELabError(QStringLiteral("cannot open log file %1: %2").arg(LogFile, Reason(errno)));
    FPid = Spawn(Args, log.Get(), WorkDir, ns.Get());
}

TLabProcess::~TLabProcess() {
    Kill();
}

// WNOHANG only asks, 0 blocks until the child ends. Once an exit code is stored the pid is never
// waited on again.
bool TLabProcess::Reap(int Options) {
    if (FExitCode) return true;
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(FPid, &status, Options);
    while (got < 0 && errno == EINTR);
    if (got == FPid)
        FExitCode = ExitCode(status);
    else if (got < 0)
        FExitCode = -1; // reaped elsewhere: it has ended all the same
    return FExitCode.has_value();
}

bool TLabProcess::IsRunning() {
    return !Reap(WNOHANG);
}

// SIGKILL, then a blocking reap so the process is gone when Kill returns; a child that already
// ended is left alone.
void TLabProcess::Kill() {
    if (!IsRunning()) return;
    ::kill(FPid, SIGKILL);
    Reap(0);
}

// SIGTERM first; a child still running after Grace gets SIGKILL.
void TLabProcess::Stop(std::chrono::milliseconds Grace) {
    if (!IsRunning()) return;
    ::kill(FPid, SIGTERM);
    if (!WaitForExit(Grace)) Kill();
}

// Gives the exit code, -1 when the child was reaped elsewhere, or nullopt when Timeout passes
// first.
std::optional<int> TLabProcess::WaitForExit(std::chrono::milliseconds Timeout) {
    const auto deadline = Clock::now() + Timeout;
    while (IsRunning()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
    return FExitCode;
}

QString TLabProcess::Output() const {
    QFile file(FLogFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

// Occurrences counts over the whole log, so after a restart a caller asks for one more than the
// log already holds.
bool TLabProcess::WaitForOutput(const QString& Text, std::chrono::milliseconds Timeout, int Occurrences) {
    const auto deadline = Clock::now() + Timeout;
    for (;;) {
        // Whether it still runs is asked before reading, so output printed just before the end is seen.
        const bool running = IsRunning();
        if (Output().count(Text) >= Occurrences) return true;
        if (!running || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool TLabProcess::WaitForListening(quint16 Port, std::chrono::milliseconds Timeout) {
    // /proc/<pid>/net shows the sockets of the child's namespace: "sl local_address rem_address st ...",
    // addresses as hex "ADDR:PORT", state 0A is LISTEN.
    const QString port = QStringLiteral(":%1").arg(Port, 4, 16, QLatin1Char('0')).toUpper();
    const auto deadline = Clock::now() + Timeout;
    while (IsRunning()) {
        for (const char* table : {"tcp", "tcp6"}) {
            QFile file(QStringLiteral("/proc/%1/net/%2").arg(FPid).arg(QLatin1String(table)));
            // A table that cannot be opened, such as tcp6 without IPv6, is skipped.
            if (!file.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() > 3 && fields[3] == "0A" && fields[1].endsWith(port.toLatin1()))
                    return true;
            }
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    // The child ended before it listened.
    return false;
}

} // namespace Quelmar::Testing
