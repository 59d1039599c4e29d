/*
 * Runs a console child process from a launcher thread and carries its output lines and its end to
 * the main thread through a hand-off queue. The launcher spawns the program with stdout on a pipe,
 * then polls the pipe, a pidfd and a wake eventfd. It splits the output into lines, logs each one
 * and sends it to the main thread, waiting until it has run. At its end it kills and reaps the
 * child and posts the end callback. TConsoleProcessManager owns the hand-off and the launcher,
 * runs Initialize, Prepare, DoStart and DoStarted in that order on Start, and turns the launcher's
 * end into one OnTerminate; TTCPCommandSender writes one-line commands to a Unix-domain socket
 * while a reader thread queues the SUCCESS and ERROR replies.
 */
#include "Quelmar.WinProcess.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "LogSafeText.h"
#include "ShellUtils.h"

extern char** environ;

namespace Quelmar {

namespace {

using Clock = std::chrono::steady_clock;

// Each read takes at most 255 bytes; a read that returns less is taken as having emptied the pipe
// for now.
constexpr qsizetype ChunkSize = 255;
// Bounds memory for output without line ends: a pending piece of 64 KiB is handed on as a line,
// and the reply reader drops a pending tail above this size.
constexpr qsizetype MaxUnfinishedLine = 64 * 1024;
// How often a wait looks at its condition when nothing is delivered.
constexpr auto ServeSlice = std::chrono::milliseconds(10);

// The field is set to -1 after closing, so a second call on it does nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

QString ErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// ---- TMainThreadHandOff --------------------------------------------------------------------------------

bool TMainThreadHandOff::Send(Action<> proc) {
    // Queues proc as a waited item and blocks until the main thread has run it; returns false when
    // the hand-off is cancelled before it ran, also when it already was at entry. The item is
    // shared so that this waiter and RunPending both see its Done flag.
    auto item = std::make_shared<TItem>(TItem{std::move(proc), true});
    {
        std::lock_guard lock(FLock);
        if (FCancelled) return false;
        FQueue.push_back(item);
    }
    // One pump is queued per item and each pump runs every pending item, so a later pump may find
    // the queue empty.
    SchedulePump();
    std::unique_lock lock(FLock);
    // Woken by RunPending after each call and by Cancel; Cancel drops the item unrun, so Done
    // stays false.
    FChanged.wait(lock, [&] { return item->Done || FCancelled; });
    return item->Done;
}

void TMainThreadHandOff::Post(Action<> proc) {
    {
        std::lock_guard lock(FLock);
        // Nobody waits for a posted item; after Cancel it is dropped without a word.
        if (FCancelled) return;
        FQueue.push_back(std::make_shared<TItem>(TItem{std::move(proc), false}));
    }
    SchedulePump();
}

// Stops the hand-off for good: later Send and Post do nothing, queued items are dropped unrun, and
// every waiter in Send returns false.
void TMainThreadHandOff::Cancel() {
    std::deque<std::shared_ptr<TItem>> dropped;
    {
        std::unique_lock lock(FLock);
        FCancelled = true;
        dropped.swap(FQueue);
        FChanged.notify_all();
        // A call running on the main thread may still use what the owner is about to free.
        if (!IsMainThread()) FChanged.wait(lock, [this] { return FRunning == 0; });
    }
    // A dropped call may hold the last reference to the owner, whose destruction comes back here.
    dropped.clear();
}

void TMainThreadHandOff::SchedulePump() {
    // The pump is dropped unrun when the application goes first; nobody would run the calls then.
    struct TPump {
        std::weak_ptr<TMainThreadHandOff> HandOff;
        bool Ran = false;
        ~TPump() {
            if (Ran) return;
            if (auto self = HandOff.lock()) self->Cancel();
        }
    };
    // A pump destroyed without having run cancels the hand-off in its destructor, so that senders
    // blocked in Send do not wait forever.
    auto pump = std::make_shared<TPump>();
    pump->HandOff = weak_from_this();
    try {
        // The pump holds only a weak reference, so a queued pump does not keep the hand-off alive.
        Queue([pump] {
            pump->Ran = true;
            if (auto self = pump->HandOff.lock()) self->RunPending(true);
        });
    } catch (const std::exception&) {
        Cancel(); // no application object to run anything
    }
}

// Runs queued items one at a time on the calling thread until none qualifies: every item with
// withPosted, otherwise only those a Send waits for. The lock is released while an item runs, so
// the item may queue more; FRunning counts items in progress so that Cancel can wait for them.
void TMainThreadHandOff::RunPending(bool withPosted) {
    for (;;) {
        std::shared_ptr<TItem> item;
        {
            std::lock_guard lock(FLock);
            const auto it = std::find_if(FQueue.begin(), FQueue.end(),
                                         [&](const auto& i) { return withPosted || i->Waited; });
            if (it == FQueue.end()) return;
            item = *it;
            FQueue.erase(it);
            ++FRunning;
        }
        // An exception from the call is handed on, so the loop goes on and Done is still set,
        // which releases the sender.
        try {
            item->Proc();
        } catch (...) {
            HandleUnhandledException(std::current_exception());
        }
        // Moving the callable out of the shared item destroys its captures here on this thread,
        // not later on the sender's thread when it lets go of the item.
        Action<> proc = std::move(item->Proc);
        {
            std::lock_guard lock(FLock);
            item->Done = true;
            --FRunning;
        }
        FChanged.notify_all();
        proc = nullptr; // what the call holds goes outside the lock
    }
}

// Ends a Serve sleep early so that its condition is looked at again; the flag is cleared at the
// end of each Serve turn.
void TMainThreadHandOff::Wake() {
    {
        std::lock_guard lock(FLock);
        FWoken = true;
    }
    FChanged.notify_all();
}

// On the main thread, runs pending items (only waited ones unless withPosted) between checks of
// done; on other threads it only sleeps. Each sleep lasts at most 10 ms or until the deadline, and
// a negative timeout counts as 0, so done is still checked once. Example: timeoutMs 25 with done
// never true sleeps 10, 10 and 5 ms, then returns false.
bool TMainThreadHandOff::Serve(int timeoutMs, const std::function<bool()>& done, bool withPosted) {
    const auto keep = shared_from_this(); // a call run here may release the owner
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const bool mainThread = IsMainThread();
    for (;;) {
        if (mainThread) RunPending(withPosted);
        if (done && done()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock lock(FLock);
        const auto until = std::min(deadline, now + ServeSlice);
        if (mainThread)
            FChanged.wait_until(lock, until, [&] {
                return FWoken || std::any_of(FQueue.begin(), FQueue.end(),
                                             [&](const auto& i) { return withPosted || i->Waited; });
            });
        else
            FChanged.wait_until(lock, until, [&] { return FWoken; });
        FWoken = false;
    }
}

// ---- TConsoleProcessLauncherThread ---------------------------------------------------------------------

TConsoleProcessLauncherThread::TConsoleProcessLauncherThread(std::shared_ptr<TMainThreadHandOff> handOff)
    : FHandOff(std::move(handOff)) {}

// Terminate first wakes the loop in Execute out of its poll; the eventfd that Terminate writes to
// is closed only after the join.
TConsoleProcessLauncherThread::~TConsoleProcessLauncherThread() {
    Terminate();
    if (FThread.joinable()) FThread.join();
    CloseFd(FWakeFd);
}

// Logger, redaction and program are taken only before Start and later calls are ignored, so the
// thread reads settings that no longer change.
void TConsoleProcessLauncherThread::SetLogger(std::shared_ptr<ILogger> log) {
    std::lock_guard lock(FLock);
    if (!FStarted) FLog = std::move(log);
}

void TConsoleProcessLauncherThread::SetLogRedaction(TLineRedaction redaction) {
    std::lock_guard lock(FLock);
    if (!FStarted) FLogRedaction = std::move(redaction);
}

void TConsoleProcessLauncherThread::SetProgram(const QString& exePath, const QString& commandLine,
                                               const QString& workingDir) {
    std::lock_guard lock(FLock);
    if (FStarted) return;
    FExePath = exePath;
    FCommandLine = commandLine;
    FWorkingDir = workingDir;
}

QString TConsoleProcessLauncherThread::ExePath() const {
    std::lock_guard lock(FLock);
    return FExePath;
}

// Unlike the program settings, the line and end callbacks may be replaced at any time; ReadLine
// and Execute copy them under the lock before calling them.
void TConsoleProcessLauncherThread::SetOnReadLine(TReadLineEvent value) {
    std::lock_guard lock(FLock);
    FOnReadLine = std::move(value);
}

void TConsoleProcessLauncherThread::SetOnThreadEnd(Action<> value) {
    std::lock_guard lock(FLock);
    FOnThreadEnd = std::move(value);
}

// A second call throws. The eventfd exists before the thread does, so Terminate always has
// something to signal; it is non-blocking and close-on-exec, so the child does not inherit it.
void TConsoleProcessLauncherThread::Start() {
    std::lock_guard lock(FLock);
    if (FStarted) throw EInvalidOperation(QStringLiteral("The launcher thread has already been started"));
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0)
        throw EOSError(
            QStringLiteral("Cannot create the launcher's wake-up descriptor: %1").arg(ErrorText(errno)),
            errno);
    FThread = std::thread(&TConsoleProcessLauncherThread::Execute, this);
    FStarted = true;
}

// The flag is set before the lock and the eventfd write wakes the poll. The counter is never read
// back, so poll keeps returning at once and the loop leaves on FTerminated at its next check.
// Before Start there is no eventfd, and only the flag ends the loop at its first check.
void TConsoleProcessLauncherThread::Terminate() {
    FTerminated = true;
    std::lock_guard lock(FLock);
    if (FWakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
    }
}

// Thread body: start the child and serve its output until it exits, Terminate is called or poll
// fails. Then drain what is queued in the pipe, hand on a last line without a line end, kill and
// reap the child, and post the end callback to the main thread.
void TConsoleProcessLauncherThread::Execute() {
    try {
        CreateConsoleProcess(); // a failed start leaves no process, and the loop ends at once
        // poll ignores entries whose fd is negative, so a missing pidfd, or a pipe set to -1
        // below, is simply not watched.
        pollfd fds[3] = {{FStdOutPipeRead, POLLIN, 0}, {FPidFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        while (!FTerminated && HasProcess()) {
            // Without a pidfd the process is looked at every 10 ms.
            const int n = ::poll(fds, 3, FPidFd >= 0 ? -1 : 10);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            bool exited = false;
            if (FPidFd >= 0)
                exited = fds[1].revents & POLLIN;
            else {
                siginfo_t info{};
                // WNOWAIT leaves the child unreaped, so its pid cannot be reused before
                // TerminateConsoleProcess reaps it; with WNOHANG si_pid stays 0 while the child
                // still runs.
                exited = ::waitid(P_PID, id_t(FPid.load()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid != 0;
            }
            // Once the pipe is at its end only the process is watched.
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && ReadOutput(MaxUnfinishedLine) < 0)
                fds[0].fd = -1;
            // The exit is acted on only after the pipe was read in the same turn, so output
            // written just before exiting is kept.
            if (exited) break;
        }
        // What is in the pipe at the end, and no more: a grandchild may hold it open and write on.
        int left = 0;
        // When FIONREAD fails or there is no pipe, nothing more is read.
        if (FStdOutPipeRead < 0 || ::ioctl(FStdOutPipeRead, FIONREAD, &left) != 0) left = 0;
        while (left > 0) {
            const qsizetype n = ReadOutput(left);
            if (n <= 0) break;
            left -= int(n);
        }
        // A last line without a line end is handed on only here, after the drain.
        if (!FUnfinished.isEmpty()) ReadLine(std::exchange(FUnfinished, {}));
    } catch (const std::exception& e) {
        std::shared_ptr<ILogger> log;
        {
            std::lock_guard lock(FLock);
            log = FLog;
        }
        if (log) log->Error(QStringLiteral("Launcher thread"), e);
    }
    // Also reached after an exception, so the child is killed and reaped before its end is
    // reported.
    TerminateConsoleProcess();
    Action<> onEnd;
    {
        std::lock_guard lock(FLock);
        onEnd = FOnThreadEnd;
    }
    // Posted rather than sent, so this thread ends without waiting for the main thread; after
    // Cancel the callback is dropped.
    if (onEnd) FHandOff->Post(std::move(onEnd));
}

// Returns false and leaves no process when no program is set, the pipe cannot be made or the spawn
// fails.
bool TConsoleProcessLauncherThread::CreateConsoleProcess() {
    QString exePath, commandLine, workingDir;
    {
        std::lock_guard lock(FLock);
        exePath = FExePath;
        commandLine = FCommandLine;
        workingDir = FWorkingDir;
    }
    if (exePath.isEmpty()) return false;

    int pipeFds[2];
    // Both ends are close-on-exec, so no other program started meanwhile inherits them.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // Only our end reads without blocking; the child's end stays as programs expect it.
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);

    pid_t pid = 0;
    TSpawnOptions options;
    options.StdInNull = true;
    options.StdOutFd = pipeFds[1];
    options.WorkingDir = workingDir;
    const bool started =
        TShell::Spawn(QStringList{exePath} + TShell::SplitCommandLine(commandLine), pid, options);
    ::close(pipeFds[1]);
    if (!started) {
        ::close(pipeFds[0]);
        return false;
    }
    FStdOutPipeRead = pipeFds[0];
    // When pidfd_open fails FPidFd is -1, and the loop then looks at the child with waitid every
    // 10 ms instead.
    FPidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    FPid = pid;
    return true;
}

// Kills with SIGKILL through the pidfd when there is one, else by pid, then reaps, retrying
// waitpid on EINTR; a child that has already exited is just reaped. Closing both descriptors and
// clearing FPid makes a second call do nothing to any process.
void TConsoleProcessLauncherThread::TerminateConsoleProcess() {
    const pid_t pid = FPid.load();
    if (pid != 0) {
        // Not reaped yet, so the pid cannot belong to another process.
        if (FPidFd < 0 || ::syscall(SYS_pidfd_send_signal, FPidFd, SIGKILL, nullptr, 0) != 0)
            ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    CloseFd(FPidFd);
    CloseFd(FStdOutPipeRead);
    FPid = 0;
}

// Reads up to maxBytes from the non-blocking pipe into FUnfinished and hands complete lines on.
// Returns the bytes read, or -1 when nothing was read and the pipe is at end of file or failed
// with an error other than EAGAIN. Example: with 600 bytes waiting and maxBytes 65,536 it reads
// 255, 255 and 90, stops at the short read and returns 600.
qsizetype TConsoleProcessLauncherThread::ReadOutput(qsizetype maxBytes) {
    qsizetype total = 0;
    bool atEnd = false;
    char buffer[ChunkSize];
    while (total < maxBytes) {
        const ssize_t n = ::read(FStdOutPipeRead, buffer, std::min(ChunkSize, maxBytes - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            atEnd = n == 0 || errno != EAGAIN;
            break;
        }
        FUnfinished.append(buffer, n);
        total += n;
        // Also stops once 64 KiB are pending, so that HandOnLines hands that piece on before more
        // is read.
        if (n < ChunkSize || FUnfinished.size() >= MaxUnfinishedLine) break;
    }
    HandOnLines();
    return total == 0 && atEnd ? -1 : total;
}

// Hands on each piece that ends in CR or LF and keeps the rest for the next read. Example:
// "ab\ncd" hands on "ab" and keeps "cd".
void TConsoleProcessLauncherThread::HandOnLines() {
    qsizetype start = 0;
    for (qsizetype i = 0; i < FUnfinished.size(); ++i) {
        const char c = FUnfinished.at(i);
        if (c != '\r' && c != '\n') continue;
        // CR LF is one line end; an empty line in between is not handed on anyway.
        ReadLine(FUnfinished.mid(start, i - start));
        start = i + 1;
    }
    FUnfinished.remove(0, start);
    // A piece without a line end that reaches 64 KiB is handed on as a line of its own, and what
    // follows it starts a new line.
    if (FUnfinished.size() >= MaxUnfinishedLine) ReadLine(std::exchange(FUnfinished, {}));
}

// Logs the line, redacted when a redaction is set, then sends it to the main thread; this thread
// blocks until the callback has returned or the hand-off is cancelled, and reads no output
// meanwhile.
void TConsoleProcessLauncherThread::ReadLine(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    // Invalid UTF-8 bytes become replacement characters rather than failing.
    const QString line = QString::fromUtf8(bytes);
    std::shared_ptr<ILogger> log;
    TLineRedaction redaction;
    TReadLineEvent onReadLine;
    {
        std::lock_guard lock(FLock);
        log = FLog;
        redaction = FLogRedaction;
        onReadLine = FOnReadLine;
    }
    if (log) log->Info(QStringLiteral("> ") + (redaction ? redaction(line) : line));
    // The raw this is captured because Send returns only after the call has run or has been
    // dropped, and the manager's destructor cancels the hand-off before it joins this thread.
    if (onReadLine) FHandOff->Send([this, onReadLine, line] { onReadLine(this, line); });
}

// ---- TConsoleProcessManager ----------------------------------------------------------------------------

TConsoleProcessManager::TConsoleProcessManager()
    : FHandOff(std::make_shared<TMainThreadHandOff>()),
      FProcLaunchThread(std::make_unique<TConsoleProcessLauncherThread>(FHandOff)) {}

// Clearing the end callback first stops a launcher that ends now from posting
// LaunchThreadTerminated; destroying the launcher then kills and reaps the child.
TConsoleProcessManager::~TConsoleProcessManager() {
    QString fileName;
    if (auto thread = std::move(FProcLaunchThread)) {
        fileName = QFileInfo(thread->ExePath()).fileName();
        thread->SetOnThreadEnd({});
        // The launcher may be waiting for the main thread, which may be this one.
        FHandOff->Cancel();
        thread.reset();
    }
    // After Dispose the end has already been reported; otherwise it is reported here once, with a
    // null Sender.
    if (FDisposed) return;
    LogInfo(fileName + QStringLiteral(" process killed"));
    TNotifyEvent onTerminate;
    {
        std::lock_guard lock(FLock);
        onTerminate = std::exchange(FOnTerminate, {});
    }
    if (!onTerminate) return;
    // Posted even on the main thread: running it here would re-enter the owner while it releases us.
    try {
        Detail::PostToMainThread([onTerminate] { onTerminate(nullptr); });
    } catch (const std::exception&) {
        // No application object: nobody is left to tell.
    }
}

// False once the destructor has moved the launcher out.
bool TConsoleProcessManager::IsRunning() {
    return FProcLaunchThread && FProcLaunchThread->Started() && FProcLaunchThread->HasProcess();
}

TNotifyEvent TConsoleProcessManager::OnStart() const {
    std::lock_guard lock(FLock);
    return FOnStart;
}

void TConsoleProcessManager::SetOnStart(TNotifyEvent value) {
    std::lock_guard lock(FLock);
    FOnStart = std::move(value);
}

TNotifyEvent TConsoleProcessManager::OnTerminate() const {
    std::lock_guard lock(FLock);
    return FOnTerminate;
}

void TConsoleProcessManager::SetOnTerminate(TNotifyEvent value) {
    std::lock_guard lock(FLock);
    FOnTerminate = std::move(value);
}

TReadLineEvent TConsoleProcessManager::OnStdOut() const {
    std::lock_guard lock(FLock);
    return FOnStdOut;
}

// Kept here and also passed to the launcher; StartLauncher passes it again just before the thread
// starts.
void TConsoleProcessManager::SetOnStdOut(TReadLineEvent value) {
    std::lock_guard lock(FLock);
    FOnStdOut = value;
    if (FProcLaunchThread) FProcLaunchThread->SetOnReadLine(std::move(value));
}

// Wraps the path in double quotes for a command line. A path containing a double quote, CR, LF or
// NUL is refused with an exception instead, and the message shows the path through LogSafeText.
QString TConsoleProcessManager::QuotedPath(const QString& path, const QString& program) {
    for (const QChar c : {u'"', u'\r', u'\n', u'\0'})
        if (path.contains(c))
            throw Exception(
                QStringLiteral("The path %1 cannot be handed to %2").arg(LogSafeText(path), program));
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// Steps in fixed order: Initialize gives the launcher its logger and redaction, Prepare its
// program, DoStart starts it, and DoStarted logs and raises OnStart only on success.
bool TConsoleProcessManager::Start() {
    Initialize();
    Prepare();
    const bool ok = DoStart();
    DoStarted(ok);
    return ok;
}

void TConsoleProcessManager::Terminate() {
    Dispose();
}

bool TConsoleProcessManager::WaitServing(int timeoutMs, const std::function<bool()>& done, bool includeEnd) {
    return FHandOff->Serve(timeoutMs, done, includeEnd);
}

void TConsoleProcessManager::Initialize() {
    FProcLaunchThread->SetLogger(FLog);
    FProcLaunchThread->SetLogRedaction(LogRedaction());
}

void TConsoleProcessManager::Prepare() {
    const QString exePath = GetExePath();
    const QString commandLine = GetCommandLine();
    FProcLaunchThread->SetProgram(exePath, commandLine, GetWorkingDir());
    LogInfo(exePath + QLatin1Char(' ') + commandLine);
}

// True once the launcher thread runs, also when the program itself then fails to start. The 100 ms
// wait lets the first lines reach the main thread before Start returns.
bool TConsoleProcessManager::DoStart() {
    if (!StartLauncher()) return false;
    // Lines only: the end of a process that could not start is reported after Start has returned.
    WaitServing(100, {}, false);
    return FProcLaunchThread != nullptr;
}

bool TConsoleProcessManager::StartLauncher() {
    try {
        FProcLaunchThread->SetOnReadLine(OnStdOut());
        // The end callback holds only a weak reference, so a posted end does nothing once the
        // manager is gone; the destructor then reports the end itself.
        FProcLaunchThread->SetOnThreadEnd([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->LaunchThreadTerminated();
        });
        FProcLaunchThread->Start();
        return true;
    } catch (const std::exception& e) {
        LogError(QStringLiteral("%1: %2").arg(ExceptionClassName(e), ExceptionMessage(e)));
        return false;
    }
}

// Lets another thread end a WaitServing sleep early, so that its condition is checked again.
void TConsoleProcessManager::WakeWaiter() {
    FHandOff->Wake();
}

void TConsoleProcessManager::DoStarted(bool started) {
    if (!started) {
        LogError(ExeFileName() + QStringLiteral(" cannot be started"));
        return;
    }
    LogInfo(ExeFileName() + QStringLiteral(" started"));
    if (const TNotifyEvent onStart = OnStart()) onStart(this);
}

// Runs once, whichever of Terminate and the launcher's end comes first. It wakes the launcher to
// kill the child, reports OnTerminate and clears every callback; it does not wait for the launcher
// thread, which the destructor joins.
void TConsoleProcessManager::Dispose() {
    if (FDisposing.exchange(true)) return;
    if (FProcLaunchThread) {
        FProcLaunchThread->Terminate();
        LogInfo(ExeFileName() + QStringLiteral(" process terminated"));
        DoOnTerminate();
    }
    {
        std::lock_guard lock(FLock);
        FOnTerminate = nullptr;
        FOnStdOut = nullptr;
        FOnStart = nullptr;
    }
    FDisposed = true;
}

// Taking the callback out under the lock reports the end at most once across Dispose and the
// destructor. On the main thread it runs at once with this as Sender.
void TConsoleProcessManager::DoOnTerminate() {
    TNotifyEvent onTerminate;
    {
        std::lock_guard lock(FLock);
        onTerminate = std::exchange(FOnTerminate, {});
    }
    if (!onTerminate) return;
    if (IsMainThread()) {
        onTerminate(this);
        return;
    }
    // The posted call keeps the manager alive until it has run.
    FHandOff->Post([self = shared_from_this(), onTerminate] { onTerminate(self.get()); });
}

void TConsoleProcessManager::LaunchThreadTerminated() {
    Dispose();
}

QString TConsoleProcessManager::ExeFileName() const {
    return FProcLaunchThread ? QFileInfo(FProcLaunchThread->ExePath()).fileName() : QString();
}

void TConsoleProcessManager::LogInfo(const QString& message) const {
    if (FLog) FLog->Info(message);
}

void TConsoleProcessManager::LogError(const QString& message) const {
    if (FLog) FLog->Error(message);
}

// ---- TTCPCommandSender ---------------------------------------------------------------------------------

TTCPCommandSender::TTCPCommandSender(const QString& socketPath) : FSocketPath(socketPath) {}

TTCPCommandSender::~TTCPCommandSender() {
    Dispose();
}

// Connects to the Unix-domain socket at FSocketPath and starts the reply reader on it. Throws when
// already connected, when the encoded path is empty, contains NUL or leaves no room for the
// terminating NUL (with a 108-byte sun_path, 107 bytes fit and 108 do not), or when socket or
// connect fails.
void TTCPCommandSender::Initialize() {
    std::lock_guard lock(FLock);
    if (FSocket >= 0) throw EInvalidOperation(QStringLiteral("The management socket is already connected"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(FSocketPath);
    if (path.isEmpty() || path.size() >= qsizetype(sizeof address.sun_path) || path.contains('\0'))
        throw EOSError(QStringLiteral("Unusable management socket path %1").arg(FSocketPath), ENAMETOOLONG);
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw EOSError(QStringLiteral("Cannot create a socket: %1").arg(ErrorText(errno)), errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw EOSError(QStringLiteral("Cannot connect to %1: %2").arg(FSocketPath, ErrorText(error)), error);
    }
    // Sends time out after 5 s, so SendCommand, which holds FLock, cannot block forever on a peer
    // that stops reading; a timed-out send throws there.
    const timeval sendTimeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // Set before the reader starts because the reader clears it when the peer closes; when the
    // thread cannot be created, the socket is closed and the exception passed on.
    FPeerOpen = true;
    try {
        FReader = std::thread(&TTCPCommandSender::ReadReplies, this, fd);
    } catch (...) {
        FPeerOpen = false;
        ::close(fd);
        throw;
    }
    FSocket = fd;
}

// The shutdown under the lock makes the reader's recv return; the join happens outside the lock,
// and the descriptor is closed only after the join, so its number cannot be reused while the
// reader still reads from it.
void TTCPCommandSender::Dispose() {
    int fd;
    {
        std::lock_guard lock(FLock);
        fd = std::exchange(FSocket, -1);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR); // ends the reader's wait
    }
    if (FReader.joinable()) FReader.join();
    FPeerOpen = false;
    if (fd >= 0) ::close(fd);
}

bool TTCPCommandSender::CanSend() const {
    std::lock_guard lock(FLock);
    return FSocket >= 0 && FPeerOpen;
}

// Returns false for a command containing CR, LF or NUL, because CR LF is appended to end it, and
// also when not connected or the peer has closed. Writes everything under FLock, retrying partial
// writes and EINTR; MSG_NOSIGNAL turns a closed peer into an exception rather than SIGPIPE.
bool TTCPCommandSender::SendCommand(const QString& Command) {
    if (Command.contains(QLatin1Char('\r')) || Command.contains(QLatin1Char('\n')) ||
        Command.contains(QChar(0)))
        return false;
    const QByteArray data = Command.toUtf8() + "\r\n";
    std::lock_guard lock(FLock);
    if (FSocket < 0 || !FPeerOpen) return false;
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n =
            ::send(FSocket, data.constData() + sent, std::size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw EOSError(QStringLiteral("Cannot write to %1: %2").arg(FSocketPath, ErrorText(errno)),
                           errno);
        sent += n;
    }
    return true;
}

void TTCPCommandSender::SetOnReceived(Action<> value) {
    std::lock_guard lock(FReplyLock);
    FOnReceived = std::move(value);
}

bool TTCPCommandSender::GreetingReceived() const {
    std::lock_guard lock(FReplyLock);
    return FGreeting;
}

// Oldest reply first; nullopt when none is queued.
std::optional<QString> TTCPCommandSender::TakeReply() {
    std::lock_guard lock(FReplyLock);
    if (FReplies.empty()) return std::nullopt;
    QString reply = std::move(FReplies.front());
    FReplies.pop_front();
    return reply;
}

// Reader thread: splits the stream at LF, hands each line to TakeLine and keeps the unfinished
// tail, until recv returns 0 or fails. It then clears FPeerOpen and calls OnReceived once more, on
// this thread, so that a waiter learns that no reply will come.
void TTCPCommandSender::ReadReplies(int fd) {
    char buffer[4096];
    QByteArray pending;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // closed by OpenVPN, or shut down by Dispose
        pending.append(buffer, n);
        qsizetype start = 0;
        for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1)
            TakeLine(QByteArrayView(pending).sliced(start, end - start));
        pending.remove(0, start);
        // Only short lines matter here; the tail of a longer one is dropped with it.
        if (pending.size() > MaxUnfinishedLine) pending.clear();
    }
    FPeerOpen = false;
    Action<> onReceived;
    {
        std::lock_guard lock(FReplyLock);
        onReceived = FOnReceived;
    }
    if (onReceived) onReceived();
}

// Strips one trailing CR. An >INFO: line marks the greeting; SUCCESS: and ERROR: lines are queued
// as replies in order; any other line returns without calling OnReceived.
void TTCPCommandSender::TakeLine(QByteArrayView line) {
    if (line.endsWith('\r')) line.chop(1);
    Action<> onReceived;
    {
        std::lock_guard lock(FReplyLock);
        if (line.startsWith(">INFO:"))
            FGreeting = true;
        else if (line.startsWith("SUCCESS:") || line.startsWith("ERROR:"))
            FReplies.push_back(QString::fromUtf8(line));
        else
            return; // notifications and log lines: OpenVPN prints what matters on its console too
        onReceived = FOnReceived;
    }
    // Called outside FReplyLock, so the callback may call TakeReply or GreetingReceived.
    if (onReceived) onReceived();
}

} // namespace Quelmar
