/*
 * Runs work on a pool of threads that start on demand and end after idling, builds tasks on top of
 * it, and hands calls to the thread of the QCoreApplication object. Each task keeps its status,
 * failure and end hooks behind its own mutex. Schedule queues a task as a pool item that holds a
 * shared reference to it. Run executes the body, sets the end status and then fires the hooks
 * outside the lock; follow-ups are built on those hooks. Exceptions that no caller waits for, from
 * pool items, hooks and posted calls, all go to HandleUnhandledException, which reads the handler
 * under its own mutex.
 */
#include "ThreadingEx.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QtDebug>
#include <algorithm>
#include <chrono>

namespace Quelmar {

namespace {

// How long a pool thread waits for new work before it ends; a busy pool keeps its threads.
constexpr auto IdleTimeout = std::chrono::seconds(30);

std::mutex HandlerLock;
TUnhandledExceptionHandler UnhandledHandler;

// TTask::Run sets this for the span of a body, so CurrentTask can find it; it is saved and
// restored around each body, so nested runs unwind correctly.
thread_local TTask* RunningTask = nullptr;

// Pre-incremented for each task, so the first task gets id 1 and ids stay unique across threads.
std::atomic<int> LastTaskId{0};

void DefaultUnhandledHandler(std::exception_ptr error) {
    try {
        // Rethrowing recovers the exception's type, so the std::exception branch can read its name
        // and message.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qCritical().noquote() << "Unhandled exception" << ExceptionClassName(e) << ExceptionMessage(e);
    } catch (...) {
        qCritical() << "Unhandled exception of an unknown type";
    }
}

QCoreApplication* RequireApplication() {
    QCoreApplication* app = QCoreApplication::instance();
    // Every main-thread path comes through here, so a missing application object is reported
    // instead of posting to nothing.
    if (!app) throw EInvalidOperation(QStringLiteral("No application object runs the main thread"));
    return app;
}

// One call handed over by Synchronize. The waiting thread learns the outcome, also when the call is dropped
// unrun because the application object goes first.
struct TSyncState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::exception_ptr Error;

    void Finish(std::exception_ptr error) {
        {
            std::lock_guard lock(Lock);
            Finished = true;
            Error = error;
        }
        Done.notify_all();
    }
};

struct TSyncCall {
    Action<> Proc;
    std::shared_ptr<TSyncState> State;
    // Set before Proc runs, so a throwing Proc is finished once by Run and not a second time by
    // the destructor.
    bool Ran = false;

    ~TSyncCall() {
        // Reached when the queued event is destroyed without running, so the waiting thread gets
        // an error instead of waiting forever.
        if (!Ran)
            State->Finish(std::make_exception_ptr(EInvalidOperation(
                QStringLiteral("The application ended before the call ran on the main thread"))));
    }
    void Run() {
        Ran = true;
        try {
            Proc();
            State->Finish(nullptr);
        } catch (...) {
            State->Finish(std::current_exception());
        }
    }
};

} // namespace

// ---- Thread pool ------------------------------------------------------------------------------------

TThreadPool::TThreadPool(int maxThreads) : FMaxThreads(std::max(1, maxThreads)) {}

TThreadPool::~TThreadPool() {
    std::unique_lock lock(FLock);
    // WorkerLoop checks the queue before FClosing, so waking every idle thread makes each one
    // drain the queue first and then exit; the wait ends when the last worker has decremented
    // FThreadCount.
    FClosing = true;
    FWorkReady.notify_all();
    FWorkerEnded.wait(lock, [this] { return FThreadCount == 0; });
    JoinFinishedLocked();
}

TThreadPool& TThreadPool::Default() {
    static TThreadPool* const pool = new TThreadPool(std::max(16, 4 * QThread::idealThreadCount()));
    return *pool;
}

void TThreadPool::Queue(Action<> work) {
    if (!work) return;
    std::lock_guard lock(FLock);
    // Reaps threads that ended on their idle timeout, so FWorkers does not grow with every
    // timeout.
    JoinFinishedLocked();
    // Starts a thread only when the waiting items, not counting this one, already cover every idle
    // thread. Example: 2 idle threads and 1 waiting item start none, because an idle thread will
    // take this item; with 2 waiting items a third thread starts, provided FThreadCount is below
    // the maximum.
    if (FQueue.size() >= FIdleCount && FThreadCount < FMaxThreads) {
        try {
            // The worker is built in a one-element list and spliced in after its thread starts.
            // Splice keeps the element's address, which the thread holds, and a failed thread
            // start leaves FWorkers unchanged.
            std::list<TWorker> node(1);
            node.front().Thread = std::thread(&TThreadPool::WorkerLoop, this, &node.front());
            FWorkers.splice(FWorkers.end(), node);
            FPeakThreadCount = std::max(FPeakThreadCount, ++FThreadCount);
        } catch (...) {
            // The running threads will get to the item; without any it would never run.
            if (FThreadCount == 0) throw;
        }
    }
    FQueue.push_back(std::move(work));
    FWorkReady.notify_one();
}

int TThreadPool::ThreadCount() const {
    std::lock_guard lock(FLock);
    return FThreadCount;
}

int TThreadPool::PeakThreadCount() const {
    std::lock_guard lock(FLock);
    return FPeakThreadCount;
}

void TThreadPool::WorkerLoop(TWorker* self) {
    std::unique_lock lock(FLock);
    for (;;) {
        if (!FQueue.empty()) {
            Action<> work = std::move(FQueue.front());
            FQueue.pop_front();
            // The lock is released only while an item runs, so other workers and Queue can proceed
            // meanwhile.
            lock.unlock();
            try {
                work();
            } catch (...) {
                HandleUnhandledException(std::current_exception());
            }
            work = nullptr; // what it holds goes outside the lock
            lock.lock();
            continue;
        }
        // Checked only once the queue is empty, which is how the destructor gets every queued item
        // run.
        if (FClosing) break;
        // Counts the threads blocked in the wait below; Queue compares it with the queue length to
        // decide whether to start a thread.
        ++FIdleCount;
        const bool woken =
            FWorkReady.wait_for(lock, IdleTimeout, [this] { return !FQueue.empty() || FClosing; });
        --FIdleCount;
        // A timeout with no work and no close ends this thread, so the pool shrinks as load falls.
        if (!woken) break;
    }
    self->Finished = true;
    --FThreadCount;
    FWorkerEnded.notify_all();
}

void TThreadPool::JoinFinishedLocked() {
    // A finished worker has let go of the lock for good, so joining it here cannot wait for us.
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
        if (it->Finished) {
            it->Thread.join();
            it = FWorkers.erase(it);
        } else
            ++it;
    }
}

// ---- Tasks ------------------------------------------------------------------------------------------

TTask::TTask(TThreadPool* pool) : FPool(pool ? pool : &TThreadPool::Default()), FId(++LastTaskId) {}

bool TTask::HasEnded(TTaskStatus status) {
    return status == TTaskStatus::Completed || status == TTaskStatus::Canceled ||
           status == TTaskStatus::Exception;
}

// A negative timeout waits without limit; a timeout of zero checks the status once and returns.
bool TTask::Wait(int timeoutMs) {
    std::unique_lock lock(FLock);
    const auto ended = [this] { return HasEnded(FStatus); };
    if (timeoutMs < 0) {
        FEndedSignal.wait(lock, ended);
        return true;
    }
    return FEndedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

void TTask::Cancel() {
    // Set before the lock is taken, so a body that is already running sees it at its next
    // CheckCanceled, even though its status stays Running below.
    FCancelRequested = true;
    std::vector<Action<>> hooks;
    {
        std::lock_guard lock(FLock);
        if (FStatus != TTaskStatus::Created && FStatus != TTaskStatus::WaitingToRun) return;
        hooks = EndLocked(TTaskStatus::Canceled, nullptr);
    }
    // Hooks run after the lock is released, so a hook may call back into this task without
    // deadlocking.
    Ended(std::move(hooks));
}

void TTask::CheckCanceled() {
    if (FCancelRequested) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
}

void TTask::Start() {
    {
        std::lock_guard lock(FLock);
        if (FStatus == TTaskStatus::Canceled) return;
        if (FStatus != TTaskStatus::Created)
            throw EInvalidOperation(QStringLiteral("The task has already been started"));
        FStatus = TTaskStatus::WaitingToRun;
    }
    Schedule();
}

TTaskStatus TTask::GetStatus() const {
    std::lock_guard lock(FLock);
    return FStatus;
}

std::exception_ptr TTask::Failure() const {
    std::lock_guard lock(FLock);
    return FFailure;
}

void TTask::MarkStarted() {
    std::lock_guard lock(FLock);
    if (FStatus == TTaskStatus::Created) FStatus = TTaskStatus::WaitingToRun;
}

void TTask::Schedule() {
    {
        std::lock_guard lock(FLock);
        // FQueued lets each task enter the pool at most once, even when Start and a follow-up hook
        // both reach Schedule.
        if (FStatus != TTaskStatus::WaitingToRun || FQueued) return;
        FQueued = true;
    }
    // The item's shared reference keeps the task alive until Run returns; the task must already be
    // owned by a shared_ptr for shared_from_this to work.
    FPool->Queue([self = shared_from_this()] { self->Run(); });
}

void TTask::AddCompletionHook(Action<> hook) {
    {
        std::lock_guard lock(FLock);
        // Checked under the same lock as EndLocked, so each hook is either taken by the end or run
        // here at once, exactly one of the two.
        if (!HasEnded(FStatus)) {
            FHooks.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void TTask::Run() {
    {
        std::lock_guard lock(FLock);
        // Cancel may have ended the task while it waited in the pool queue; it then stays Canceled
        // and Execute never runs.
        if (FStatus != TTaskStatus::WaitingToRun) return; // cancelled while queued
        FStatus = TTaskStatus::Running;
    }
    TTask* const outer = RunningTask;
    RunningTask = this;
    TTaskStatus status = TTaskStatus::Completed;
    std::exception_ptr failure;
    try {
        Execute();
    } catch (const EOperationCancelled&) {
        // An EOperationCancelled raised without a cancel request on this task counts as a failure.
        if (FCancelRequested)
            status = TTaskStatus::Canceled;
        else {
            status = TTaskStatus::Exception;
            failure = std::current_exception();
        }
    } catch (...) {
        status = TTaskStatus::Exception;
        failure = std::current_exception();
    }
    RunningTask = outer;
    std::vector<Action<>> hooks;
    {
        std::lock_guard lock(FLock);
        hooks = EndLocked(status, failure);
    }
    Ended(std::move(hooks));
}

std::vector<Action<>> TTask::EndLocked(TTaskStatus status, std::exception_ptr failure) {
    FStatus = status;
    FFailure = failure;
    // Moves the hooks out and leaves FHooks empty, so a later AddCompletionHook sees the ended
    // status and runs its hook at once.
    return std::exchange(FHooks, {});
}

void TTask::Ended(std::vector<Action<>> hooks) {
    // Waiters are released before the hooks run; a hook's exception goes to the unhandled handler
    // and the remaining hooks still run.
    FEndedSignal.notify_all();
    for (auto& hook : hooks) {
        try {
            hook();
        } catch (...) {
            HandleUnhandledException(std::current_exception());
        }
    }
}

std::shared_ptr<ITask> TTask::CurrentTask() {
    return RunningTask ? RunningTask->shared_from_this() : nullptr;
}

bool TTask::WaitForAll(const std::vector<std::shared_ptr<ITask>>& tasks, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline is shared by all tasks. With 100 ms and a first task that takes 70 ms, the
    // second gets about 30 ms; past the deadline each remaining task gets Wait(0), a status check.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (const auto& task : tasks) {
        if (!task) continue;
        // With a negative timeout every wait is unlimited and the deadline goes unused.
        int remaining = InfiniteTimeout;
        if (timeoutMs >= 0)
            remaining = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        if (!task->Wait(remaining)) return false;
    }
    return true;
}

bool TTask::SafeFinalize(const std::vector<std::shared_ptr<ITask>>& tasks, int timeoutMs) {
    try {
        std::vector<std::shared_ptr<ITask>> cancelled;
        for (const auto& task : tasks) {
            if (!task) continue;
            task->Cancel();
            cancelled.push_back(task);
        }
        return cancelled.empty() || WaitForAll(cancelled, timeoutMs);
    } catch (...) {
        return false;
    }
}

// ---- Follow-ups and the main thread -----------------------------------------------------------------

bool Detail::ContinuationFires(TTaskStatus status, TTaskContinuationOptions options) {
    switch (status) {
    case TTaskStatus::Completed:
        return options.Contains(TTaskContinuationOption::OnCompleted);
    case TTaskStatus::Exception:
        return options.Contains(TTaskContinuationOption::OnFaulted);
    case TTaskStatus::Canceled:
        return options.Contains(TTaskContinuationOption::OnCanceled);
    default:
        return false;
    }
}

void Detail::RequireMainThread() {
    // Checks only that an application object exists, not which thread is calling.
    RequireApplication();
}

void Detail::PostToMainThread(Action<> proc) {
    // A queued connection turns the functor into an event run by the application's event loop on
    // its thread; nothing waits for it, so an exception goes to the unhandled handler.
    QMetaObject::invokeMethod(
        RequireApplication(),
        [proc = std::move(proc)] {
            try {
                proc();
            } catch (...) {
                HandleUnhandledException(std::current_exception());
            }
        },
        Qt::QueuedConnection);
}

bool IsMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void Synchronize(Action<> proc) {
    if (IsMainThread()) {
        // Runs in place, so an exception reaches the caller directly and nothing is posted.
        proc();
        return;
    }
    auto state = std::make_shared<TSyncState>();
    {
        // The posted event owns the call alone, so dropping the event unrun releases the waiter.
        const std::shared_ptr<TSyncCall> call(new TSyncCall{std::move(proc), state});
        QMetaObject::invokeMethod(
            RequireApplication(), [call] { call->Run(); }, Qt::QueuedConnection);
    }
    std::unique_lock lock(state->Lock);
    // Waits until the call has run or its event was dropped; the predicate also covers a Finish
    // that happened before this wait began.
    state->Done.wait(lock, [&] { return state->Finished; });
    if (state->Error) std::rethrow_exception(state->Error);
}

void Queue(Action<> proc) {
    // On the main thread an exception reaches the caller, not the handler.
    if (IsMainThread())
        proc();
    else
        Detail::PostToMainThread(std::move(proc));
}

TUnhandledExceptionHandler SetUnhandledExceptionHandler(TUnhandledExceptionHandler handler) {
    std::lock_guard lock(HandlerLock);
    return std::exchange(UnhandledHandler, std::move(handler));
}

void HandleUnhandledException(std::exception_ptr error) {
    TUnhandledExceptionHandler handler;
    {
        std::lock_guard lock(HandlerLock);
        // Copied under the lock and called outside it, so a handler may call
        // SetUnhandledExceptionHandler itself or block without holding up other threads.
        handler = UnhandledHandler;
    }
    try {
        if (handler)
            handler(error);
        else
            DefaultUnhandledHandler(error);
    } catch (...) {
        // A failing handler has nowhere left to report to.
    }
}

} // namespace Quelmar
