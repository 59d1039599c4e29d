#pragma once
// Child processes of the lab: the servers it runs and the plain clients its tests run.

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <sys/types.h>

#include "Exceptions.h"

namespace Quelmar::Testing {

// The lab could not be built or driven; the message names the step and what the tool printed.
QUELMAR_DECLARE_EXCEPTION(ELabError, Exception)

// Runs Args (Args[0] is searched in PATH) to its end, with stdout and stderr in Output when given, and
// returns its exit code (128 + signal number when a signal ended it). NetNs names the network namespace
// ("ip netns" name) it runs in; when empty, that of the calling thread. Raises ELabError when it cannot
// start.
int RunCommand(const QStringList& Args, QString* Output = nullptr, const QString& NetNs = {});

// One child process with stdin from /dev/null and stdout and stderr appended to a log file. The child is
// killed when the thread that started it ends (so a crashed test leaves no server behind), and when this
// object goes.
class TLabProcess {
public:
    // Starts Args in WorkDir (when not empty) and in the network namespace NetNs (a name of "ip netns";
    // when empty, the namespace of the calling thread). Raises ELabError when it cannot start.
    TLabProcess(const QStringList& Args, const QString& LogFile, const QString& WorkDir = {},
                const QString& NetNs = {});
    ~TLabProcess();
    TLabProcess(const TLabProcess&) = delete;
    TLabProcess& operator=(const TLabProcess&) = delete;

    pid_t Pid() const { return FPid; }
    const QString& LogFile() const { return FLogFile; }
    bool IsRunning();
    // SIGKILL: the child gets no chance to say goodbye to its peers.
    void Kill();
    // SIGTERM, then SIGKILL when the child has not ended within Grace.
    void Stop(std::chrono::milliseconds Grace = std::chrono::seconds(5));
    // The exit code (128 + signal number after a signal), or nothing when the child still runs after Timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds Timeout);

    // What the child has printed so far.
    QString Output() const;
    // Waits until the output holds Text Occurrences times. False at the time-out, or as soon as the child
    // has ended without printing it.
    bool WaitForOutput(const QString& Text, std::chrono::milliseconds Timeout, int Occurrences = 1);
    // Waits until a TCP socket of the child's network namespace listens on Port (any local address).
    // False at the time-out or when the child ends first.
    bool WaitForListening(quint16 Port, std::chrono::milliseconds Timeout);

private:
    bool Reap(int Options);

    QString FLogFile;
    pid_t FPid = -1;
    std::optional<int> FExitCode;
};

} // namespace Quelmar::Testing
