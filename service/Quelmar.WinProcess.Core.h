#pragma once
// What the service knows of a child process it runs: start, end, running flag and the callbacks for its
// start, its end and each line of its console output.

#include <QString>
#include <functional>

namespace Quelmar {

class IProcessManager;
class TConsoleProcessLauncherThread;

// Sender: the process manager. It stays valid for the call; it is null when the notification comes from a
// manager that has already been destroyed (released while its process ran).
using TNotifyEvent = std::function<void(IProcessManager* Sender)>;
// Sender: the launcher thread that read the line.
using TReadLineEvent = std::function<void(TConsoleProcessLauncherThread* Sender, const QString& Line)>;

class IProcessManager {
public:
    virtual ~IProcessManager() = default;
    virtual bool IsRunning() = 0;
    // Raised once the process has been started, on the thread that called Start.
    virtual TNotifyEvent OnStart() const = 0;
    virtual void SetOnStart(TNotifyEvent value) = 0;
    // Raised once when the process manager has ended, always on the main thread.
    virtual TNotifyEvent OnTerminate() const = 0;
    virtual void SetOnTerminate(TNotifyEvent value) = 0;
    // True when the process was started (also when the launcher started but the program could not).
    virtual bool Start() = 0;
    // Ends the process; a second call does nothing.
    virtual void Terminate() = 0;
};

class IConsoleProcessManager : public virtual IProcessManager {
public:
    // Each non-empty line of the output, on the main thread; the launcher waits until the callback returns.
    virtual TReadLineEvent OnStdOut() const = 0;
    virtual void SetOnStdOut(TReadLineEvent value) = 0;

    // A wait of the main thread that still lets this process be served: waits up to timeoutMs (bounded) or
    // until done() holds (checked after each delivery and every 10 ms), and on the main thread meanwhile
    // runs this manager's pending line callbacks and, with includeEnd, its end notification (OnTerminate,
    // or the launcher's end that leads to it). Nothing else runs: no event loop is entered. On any other
    // thread it only waits, and the main thread delivers as usual. Returns whether done() held. The caller
    // holds a reference to the manager for the wait.
    virtual bool WaitServing(int timeoutMs, const std::function<bool()>& done = {},
                             bool includeEnd = true) = 0;
};

} // namespace Quelmar
