#pragma once
// The service's host: what the service control manager and the power events are to the controller here.
// It runs the controller's start, stop and pause on the owner thread (the main Qt loop), reads the stop,
// pause and continue signals there through a signalfd, takes logind's sleep announcements with a delay
// inhibitor lock, and hands every exception that escapes an owner-thread handler to the controller's
// last-chance handler.
//
// The program's use, in this order:
//
//     TServiceApplication::BlockSignals();         // first thing in main, before any thread exists
//     TServiceCoreApplication app(argc, argv);
//     ... container, controller resolved (injected and initialized), lock file, bus name ...
//     TServiceApplication host(controller);        // ComServiceCreate
//     host.Start();                                // ComServiceStart, once the program owns the bus name
//     return host.Run();                           // the loop; 0 after a stop, 1 after the last chance
//
// The host's destructor runs ComServiceDestroy.

#include <QCoreApplication>
#include <QString>
#include <exception>
#include <functional>
#include <memory>

namespace Quelmar {

class TQuelmarWinSvc;
class TLogindPowerEvents;

// The process's application object for the service: an exception that escapes a handler of an event goes
// to the last-chance handler of the host that runs, never through Qt's event dispatch.
class TServiceCoreApplication : public QCoreApplication {
public:
    TServiceCoreApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

class TServiceApplication {
public:
    // The intervals of the controller's timers. The program keeps the defaults; tests shorten them.
    struct TTimerIntervals {
        int BackgroundMs = 600000;
        int CheckConnectionMs = 180000;
    };

    // SIGTERM, SIGINT, SIGHUP (stop), SIGUSR1 (pause), SIGUSR2 (continue). Blocked by the program first thing
    // in main, so every thread inherits the mask and only the host's signalfd reads them. Child processes
    // are started with the default mask.
    static void BlockSignals();

    // The application object must exist. Installs the last-chance handlers, opens the signalfd, subscribes
    // to logind and runs the controller's ComServiceCreate. Raises EOSError when the signalfd cannot be made.
    explicit TServiceApplication(std::shared_ptr<TQuelmarWinSvc> service);
    // Runs ComServiceDestroy and gives the last-chance handlers back.
    ~TServiceApplication();
    TServiceApplication(const TServiceApplication&) = delete;
    TServiceApplication& operator=(const TServiceApplication&) = delete;

    // The host that runs in this process, null when none; the application object's notify goes to it.
    static TServiceApplication* Current();

    // For tests only: the intervals of the controller's timers, set before Start.
    void SetTimerIntervals(const TTimerIntervals& intervals);

    // ComServiceStart, once; later calls do nothing. Nothing after a stop or the last chance.
    void Start();
    // Runs the main loop until the stop or the last chance has ended it, and returns the exit status. Returns
    // at once when it has already ended.
    int Run();
    // What SIGTERM, SIGINT and SIGHUP do: ComServiceStop once (when started), then the loop ends with 0.
    void Stop();
    // SIGUSR1: ComServicePause. SIGUSR2: nothing, since nothing was paused.
    void Pause();
    void Continue();
    // The last chance's end: the loop ends with status 1, without the stop sequence.
    void Terminate();

    bool Started() const { return FStarted; }
    // True once the loop has been told to end (by a stop or the last chance).
    bool Ended() const { return FEnded; }
    // 0 after a stop, 1 after the last chance.
    int ExitStatus() const { return FExitStatus; }
    // Whether a logind delay lock for sleep is held now.
    bool HoldsSleepLock() const;

    // Hands an exception that escaped an owner-thread handler to the controller's last-chance handler, with
    // the class that raised it ("TQuelmarWinSvc" for the controller's own handlers).
    void HandleException(const QString& senderClass, std::exception_ptr error);

private:
    void ReadSignals();
    void EndLoop(int status);

    std::shared_ptr<TQuelmarWinSvc> FService;
    std::unique_ptr<TLogindPowerEvents> ehPower;
    std::unique_ptr<QObject> FSignalNotifier;
    int FSignalFd = -1;
    bool FStarted = false;
    bool FStopped = false;
    bool FEnded = false;
    int FExitStatus = 0;
    TServiceApplication* FPrevious = nullptr;
    std::function<void(std::exception_ptr)> FPreviousHandler;
};

} // namespace Quelmar
