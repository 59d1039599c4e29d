/*
 * Hosts the service controller on the Qt owner thread. The constructor blocks the host signals,
 * reads them through a nonblocking signalfd watched by a socket notifier, registers itself as the
 * current host and the unhandled-exception handler, creates the controller and starts the logind
 * power events; the destructor undoes this roughly in reverse. Signals become Stop, Pause or
 * Continue. Stop and Terminate both end the loop through EndLoop, whose first status is kept.
 * Exceptions that escape event handlers reach HandleException, which passes them to the
 * controller's AppEventsException until the loop is told to end, and only logs them afterwards.
 */
#include "Quelmar.ServiceApplication.h"

#include <QSocketNotifier>
#include <QVariant>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Exceptions.h"
#include "Quelmar.Power.Logind.h"
#include "QuelmarNTService.h"
#include "ShellUtils.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

// The objects whose handlers are the controller's own carry its class name here.
constexpr const char* kSenderClassProperty = "quelmarSenderClass";
const QString kClassName = QStringLiteral("TQuelmarWinSvc");

// Saved and restored by each host, so a host built while another exists hands Current back to it
// when destroyed.
TServiceApplication* gCurrent = nullptr;

sigset_t HostSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&set, signal);
    return set;
}

void MarkOwn(QObject* object) {
    if (object) object->setProperty(kSenderClassProperty, kClassName);
}

// What escaped, as the exception the controller's handler takes.
void Deliver(const std::exception_ptr& error, const std::function<void(const std::exception&)>& handle) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        handle(e);
    } catch (...) {
        handle(Exception(QStringLiteral("Unknown exception")));
    }
}

} // namespace

TServiceCoreApplication::TServiceCoreApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}

bool TServiceCoreApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (...) {
        // The sender is the marked class name, else Qt's class name for the receiver, else
        // "QObject" when there is no receiver; returning false reports the event as not handled.
        QString sender = QStringLiteral("QObject");
        if (receiver) {
            const QVariant own = receiver->property(kSenderClassProperty);
            sender =
                own.isValid() ? own.toString() : QString::fromLatin1(receiver->metaObject()->className());
        }
        if (TServiceApplication* host = TServiceApplication::Current())
            host->HandleException(sender, std::current_exception());
        else
            HandleUnhandledException(std::current_exception());
        return false;
    }
}

void TServiceApplication::BlockSignals() {
    const sigset_t set = HostSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TServiceApplication::TServiceApplication(std::shared_ptr<TQuelmarWinSvc> service)
    : FService(std::move(service)) {
    // Blocked here too, for the owner thread; the program blocked them before any thread was made.
    BlockSignals();
    const sigset_t set = HostSignals();
    // A signalfd only receives signals that are blocked; an unblocked SIGTERM would still take its
    // default action and kill the process.
    FSignalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (FSignalFd < 0) {
        const int error = errno;
        throw EOSError(QStringLiteral("signalfd: ") + QString::fromLocal8Bit(std::strerror(error)), error);
    }
    auto* notifier = new QSocketNotifier(FSignalFd, QSocketNotifier::Read);
    FSignalNotifier.reset(notifier);
    QObject::connect(notifier, &QSocketNotifier::activated, [this] { ReadSignals(); });
    MarkOwn(notifier);

    FPrevious = gCurrent;
    gCurrent = this;
    // The previous handler is kept so the destructor can reinstall it.
    FPreviousHandler = SetUnhandledExceptionHandler(
        [this](std::exception_ptr error) { HandleException(kClassName, error); });
    FService->OnTerminate = [this] { Terminate(); };

    FService->ComServiceCreate();
    MarkOwn(FService->tmrBackground.get());
    MarkOwn(FService->tmrCheckConnection.get());
    MarkOwn(FService->AutoReconnectTimer());

    ehPower = std::make_unique<TLogindPowerEvents>(FService->FLog);
    ehPower->OnSuspend = [this] { FService->ehPowerSuspend(); };
    ehPower->OnResumeSuspend = [this] { FService->ehPowerResume(); };
    MarkOwn(ehPower.get());
    ehPower->Start();
}

TServiceApplication::~TServiceApplication() {
    // Power events go first, so no suspend or resume callback reaches the controller after
    // ComServiceDestroy.
    ehPower.reset();
    FService->ComServiceDestroy();
    // The lambda captures this, so it must not outlive the host.
    FService->OnTerminate = nullptr;
    SetUnhandledExceptionHandler(FPreviousHandler);
    gCurrent = FPrevious;
    // The notifier is dropped before the descriptor is closed, so it never watches a closed
    // descriptor.
    FSignalNotifier.reset();
    if (FSignalFd >= 0) ::close(FSignalFd);
}

TServiceApplication* TServiceApplication::Current() {
    return gCurrent;
}

void TServiceApplication::SetTimerIntervals(const TTimerIntervals& intervals) {
    FService->tmrBackground->setInterval(intervals.BackgroundMs);
    FService->tmrCheckConnection->setInterval(intervals.CheckConnectionMs);
}

void TServiceApplication::Start() {
    if (FStarted || FEnded) return;
    FStarted = true;
    FService->ComServiceStart();
}

int TServiceApplication::Run() {
    if (!FEnded) QCoreApplication::exec();
    return FExitStatus;
}

void TServiceApplication::Stop() {
    if (FStopped || FEnded) return;
    FStopped = true;
    // A host that was never started skips ComServiceStop but still ends the loop with 0.
    if (FStarted) FService->ComServiceStop();
    EndLoop(0);
}

void TServiceApplication::Pause() {
    if (FStarted && !FEnded) FService->ComServicePause();
}

void TServiceApplication::Continue() {}

void TServiceApplication::Terminate() {
    EndLoop(1);
}

bool TServiceApplication::HoldsSleepLock() const {
    return ehPower && ehPower->HoldsLock();
}

void TServiceApplication::HandleException(const QString& senderClass, std::exception_ptr error) {
    // Deliver turns anything that is not a std::exception into Exception("Unknown exception").
    Deliver(error, [&](const std::exception& e) {
        // Once the loop is told to end, a second escape is only logged.
        if (FEnded) {
            FService->FLog->Fatal(QStringLiteral("Unhandled exception %1 in class %2: %3")
                                      .arg(ExceptionClassName(e), senderClass, ExceptionMessage(e)));
            return;
        }
        FService->AppEventsException(senderClass, e);
    });
}

void TServiceApplication::ReadSignals() {
    signalfd_siginfo info;
    // Each read returns one siginfo, and a nonblocking read fails once the queue is empty, so one
    // activation drains every pending signal. For example, with SIGTERM and SIGUSR1 queued, Stop
    // ends the loop and the Pause that follows does nothing because FEnded is set.
    while (::read(FSignalFd, &info, sizeof info) == ssize_t(sizeof info)) {
        switch (int(info.ssi_signo)) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            Stop();
            break;
        case SIGUSR1:
            Pause();
            break;
        case SIGUSR2:
            Continue();
            break;
        default:
            break;
        }
    }
}

void TServiceApplication::EndLoop(int status) {
    // The first end wins: a Terminate after a Stop keeps status 0. Run skips exec once this is
    // set, because QCoreApplication::exit has no effect on a loop that has not started yet.
    if (FEnded) return;
    FEnded = true;
    FExitStatus = status;
    QCoreApplication::exit(status);
}

} // namespace Quelmar
