#pragma once
// Child processes of the service whose combined standard output and standard error are read line by line,
// and the client of OpenVPN's management socket.
//
// A process manager (derived from TConsoleProcessManager) names the program, its arguments and its working
// folder; its launcher thread starts the child, reads its output and hands every line to the main thread
// (the thread of the QCoreApplication), waiting until the line callback has returned. The end of the
// process reaches the main thread too: OnTerminate always runs there, once.
//
// Waits on the main thread: a thread that waits on the main thread for something a process does (its
// output, its end) calls the manager's WaitServing, which delivers that manager's lines and end while it
// waits; a plain sleep there would leave the launcher waiting. Releasing the last reference to a manager on
// the main thread drops a line that waits for delivery, stops the launcher and kills the process.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.WinProcess.Core.h"
#include "ThreadingEx.h"

namespace Quelmar {

// The text of an output line as it may stand in the log (a line can carry a secret the program was given).
using TLineRedaction = std::function<QString(const QString& Line)>;

// Calls handed from worker threads to the main thread, in order. A worker either waits until its call has
// run (Send) or not (Post). The owner can drop what is pending and what comes later (Cancel), and a thread
// waiting on the main thread can run the pending calls itself (Serve), so neither side can block the other
// for good. Held by shared_ptr.
class TMainThreadHandOff : public std::enable_shared_from_this<TMainThreadHandOff> {
public:
    // From a worker thread: runs the call on the main thread and waits. False when it was dropped (Cancel,
    // or no application to run it). An exception of the call goes to the handler of unhandled exceptions.
    bool Send(Action<> proc);
    // Runs the call on the main thread later; dropped after Cancel.
    void Post(Action<> proc);
    // Drops pending calls and every later one; waiting senders return at once. Off the main thread it also
    // waits for a call that runs there now.
    void Cancel();
    // See IConsoleProcessManager::WaitServing; withPosted also runs the posted calls.
    bool Serve(int timeoutMs, const std::function<bool()>& done, bool withPosted);
    // From any thread: a wait in Serve looks at its condition now rather than at its next slice.
    void Wake();

private:
    struct TItem {
        Action<> Proc;
        bool Waited = false;
        bool Done = false;
    };
    // Main thread: runs the pending calls (only the sent ones unless withPosted) until none is left.
    void RunPending(bool withPosted);
    void SchedulePump();

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::shared_ptr<TItem>> FQueue;
    int FRunning = 0;
    bool FCancelled = false;
    bool FWoken = false;
};

// Owns one child process and its output pipe. The child starts without a shell, with stdin from
// /dev/null, stdout and stderr on one pipe, no other descriptor, in its working folder, with default signal
// handling. The body waits on the pipe, the process and a wake-up descriptor; it reads the output in chunks
// of 255 bytes, carries an unfinished line over to the next read (up to 64 KiB, beyond which it is handed on
// as a line), logs each line as "> " + line (redacted when a redaction is set) and hands non-empty lines to
// the line callback on the main thread. When the child has exited, what it left in the pipe is still read
// (a grandchild holding the pipe open does not keep the body waiting). The body ends when the child has
// exited or when told to stop; it then kills the child if it still runs, reaps it, and posts its end
// notification.
class TConsoleProcessLauncherThread {
public:
    explicit TConsoleProcessLauncherThread(std::shared_ptr<TMainThreadHandOff> handOff);
    // Tells the body to stop and waits for it (the body kills the child as it ends).
    ~TConsoleProcessLauncherThread();
    TConsoleProcessLauncherThread(const TConsoleProcessLauncherThread&) = delete;
    TConsoleProcessLauncherThread& operator=(const TConsoleProcessLauncherThread&) = delete;

    // What the body uses; ignored once the thread has been started, since they belong to its one child.
    void SetLogger(std::shared_ptr<ILogger> log);
    // Applied to each line before it is logged; the line callback still gets the line as read.
    void SetLogRedaction(TLineRedaction redaction);
    void SetProgram(const QString& exePath, const QString& commandLine, const QString& workingDir);
    QString ExePath() const;
    void SetOnReadLine(TReadLineEvent value);
    // Posted through the hand-off once the body has ended.
    void SetOnThreadEnd(Action<> value);

    // Raises EInvalidOperation when the thread has been started before.
    void Start();
    // Asks the body to end; it wakes from any wait of its own.
    void Terminate();
    bool Started() const { return FStarted; }
    // A child process is held (started and not yet reaped).
    bool HasProcess() const { return FPid.load() != 0; }

private:
    void Execute();
    bool CreateConsoleProcess();
    void TerminateConsoleProcess();
    // One drain of the pipe: chunks while they come full, up to maxBytes; then the complete lines are handed
    // on. The number of bytes read; -1 when the pipe is at its end.
    qsizetype ReadOutput(qsizetype maxBytes);
    void HandOnLines();
    void ReadLine(const QByteArray& bytes);

    const std::shared_ptr<TMainThreadHandOff> FHandOff;
    mutable std::mutex FLock; // the fields below up to FOnThreadEnd
    std::shared_ptr<ILogger> FLog;
    TLineRedaction FLogRedaction;
    QString FExePath, FCommandLine, FWorkingDir;
    TReadLineEvent FOnReadLine;
    Action<> FOnThreadEnd;

    std::thread FThread;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<pid_t> FPid{0};
    int FPidFd = -1;
    int FStdOutPipeRead = -1;
    int FWakeFd = -1;
    QByteArray FUnfinished; // bytes of a line not yet complete
};

// Base of the service's process managers. Created by the container (transient), which sets FLog and FCfg;
// always held by shared_ptr. Start: Initialize, Prepare, DoStart, DoStarted.
class TConsoleProcessManager : public virtual IConsoleProcessManager,
                               public std::enable_shared_from_this<TConsoleProcessManager> {
public:
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;

    TConsoleProcessManager();
    // Stops the launcher (dropping a line that waits for delivery), which kills a process that still
    // runs. Without an earlier Dispose it logs " process killed" and posts OnTerminate with a null sender.
    ~TConsoleProcessManager() override;
    TConsoleProcessManager(const TConsoleProcessManager&) = delete;
    TConsoleProcessManager& operator=(const TConsoleProcessManager&) = delete;

    bool IsRunning() override;
    TNotifyEvent OnStart() const override;
    void SetOnStart(TNotifyEvent value) override;
    TNotifyEvent OnTerminate() const override;
    void SetOnTerminate(TNotifyEvent value) override;
    TReadLineEvent OnStdOut() const override;
    void SetOnStdOut(TReadLineEvent value) override;
    bool Start() override;
    void Terminate() override;
    bool WaitServing(int timeoutMs, const std::function<bool()>& done = {}, bool includeEnd = true) override;

protected:
    virtual QString GetExePath() = 0;
    virtual QString GetCommandLine() { return QString(); }
    // A path as one word of the command line, in double quotes. The line is split at blanks outside double
    // quotes, so a double quote in the path would hand the program words of its own; a line break or NUL has
    // no place in an argument either. Raises "The path <path> cannot be handed to <program>" for such a path.
    static QString QuotedPath(const QString& path, const QString& program);
    // Empty: the service's own working folder.
    virtual QString GetWorkingDir() { return QString(); }
    // Starts the launcher and waits 100 ms, serving the process's lines.
    virtual bool DoStart();
    // DoStart without its pause, for a manager that waits for something of its own instead.
    bool StartLauncher();
    // From any thread: a WaitServing in progress looks at its condition at once.
    void WakeWaiter();
    virtual void Initialize();
    // What the launcher logs of each output line; empty: the line as it is.
    virtual TLineRedaction LogRedaction() const { return {}; }
    // Tells the launcher to stop, logs " process terminated" and delivers OnTerminate; clears the
    // callbacks. Only the first call does anything, whichever thread makes it.
    virtual void Dispose();
    virtual void Prepare();
    virtual void DoStarted(bool started);

    // The program's file name, for log lines.
    QString ExeFileName() const;
    void LogInfo(const QString& message) const;
    void LogError(const QString& message) const;

private:
    void DoOnTerminate();
    void LaunchThreadTerminated();

    const std::shared_ptr<TMainThreadHandOff> FHandOff;
    std::unique_ptr<TConsoleProcessLauncherThread> FProcLaunchThread;
    std::atomic<bool> FDisposing{false};
    std::atomic<bool> FDisposed{false};
    mutable std::mutex FLock; // the callbacks
    TNotifyEvent FOnStart;
    TNotifyEvent FOnTerminate;
    TReadLineEvent FOnStdOut;
};

// Writes one-line commands to OpenVPN's management interface, a Unix stream socket, and reads what OpenVPN
// sends back on a thread of its own: the greeting (">INFO:") and the replies to commands ("SUCCESS:" or
// "ERROR:") are kept for the owner; notifications and log lines are dropped, so OpenVPN never blocks on a
// full socket. No write can raise SIGPIPE.
class TTCPCommandSender {
public:
    explicit TTCPCommandSender(const QString& socketPath);
    ~TTCPCommandSender(); // Dispose
    TTCPCommandSender(const TTCPCommandSender&) = delete;
    TTCPCommandSender& operator=(const TTCPCommandSender&) = delete;

    const QString& SocketPath() const { return FSocketPath; }
    // Connects. Raises EOSError when the socket cannot be reached, or EInvalidOperation when connected.
    void Initialize();
    // Closes the connection; nothing when there is none.
    void Dispose();
    // Connected, and OpenVPN has not closed its end.
    bool CanSend() const;
    // Writes the command in UTF-8 followed by CR LF and returns True; returns False without writing when
    // it cannot send, or when the command holds CR, LF or NUL (it would not be one line). A failed or
    // stuck write (5 s) raises EOSError.
    bool SendCommand(const QString& Command);

    // Runs on the reader thread after the greeting or a reply has come, and when OpenVPN closes its end.
    void SetOnReceived(Action<> value);
    bool GreetingReceived() const;
    // The oldest reply not taken yet, in the order OpenVPN sent them.
    std::optional<QString> TakeReply();

private:
    void ReadReplies(int fd);
    void TakeLine(QByteArrayView line);

    const QString FSocketPath;
    mutable std::mutex FLock;
    int FSocket = -1;
    std::thread FReader;
    std::atomic<bool> FPeerOpen{false};
    mutable std::mutex FReplyLock; // the fields below
    bool FGreeting = false;
    std::deque<QString> FReplies;
    Action<> FOnReceived;
};

} // namespace Quelmar
