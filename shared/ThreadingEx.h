#pragma once
// Tasks on a thread pool of our own: typed values, the original exception object of a failed body,
// cancellation, follow-ups chosen by outcome (optionally run on the main thread), and calls handed to the
// main thread. The main thread is the thread of the QCoreApplication object.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "RTLHelpers.h"
#include "Variant.h"

namespace Quelmar {

// ---- Procedure types --------------------------------------------------------------------------------
// Action<> takes nothing, Action<T> one argument; Func<T> returns T, Func<A, R> maps an A to an R.
template <class... Args> using Action = std::function<void(Args...)>;

namespace Detail {
template <class... Ts> struct FuncOf;
template <class R> struct FuncOf<R> { using Type = std::function<R()>; };
template <class A, class R> struct FuncOf<A, R> { using Type = std::function<R(A)>; };
} // namespace Detail
template <class... Ts> using Func = typename Detail::FuncOf<Ts...>::Type;

inline constexpr int InfiniteTimeout = -1;

// ---- Thread pool ------------------------------------------------------------------------------------
// Threads start on demand up to the maximum and end after a while without work.
class TThreadPool {
public:
    explicit TThreadPool(int maxThreads);
    // Runs every queued item (and what those queue in turn) to its end, then joins the threads. Must not
    // run on one of the pool's own threads.
    ~TThreadPool();
    TThreadPool(const TThreadPool&) = delete;
    TThreadPool& operator=(const TThreadPool&) = delete;

    // The pool that tasks use when none is given: 4 threads per core, at least 16. Never destroyed, so a
    // task still running at exit does not hold the process up.
    static TThreadPool& Default();

    // An exception that escapes the item goes to the handler of unhandled exceptions (below).
    void Queue(Action<> work);

    int MaxThreads() const { return FMaxThreads; }
    int ThreadCount() const;
    // The most threads that ever ran at the same time.
    int PeakThreadCount() const;

private:
    struct TWorker {
        std::thread Thread;
        bool Finished = false;
    };
    void WorkerLoop(TWorker* self);
    void JoinFinishedLocked();

    const int FMaxThreads;
    mutable std::mutex FLock;
    std::condition_variable FWorkReady;
    std::condition_variable FWorkerEnded;
    std::list<Action<>> FQueue;
    std::list<TWorker> FWorkers;
    int FThreadCount = 0;
    int FPeakThreadCount = 0;
    std::size_t FIdleCount = 0;
    bool FClosing = false;
};

// ---- Tasks ------------------------------------------------------------------------------------------
enum class TTaskStatus : std::uint8_t { Created, WaitingToRun, Running, Completed, Canceled, Exception };

enum class TTaskContinuationOption : std::uint8_t { OnCompleted, OnFaulted, OnCanceled };
using TTaskContinuationOptions = TSet<TTaskContinuationOption>;
inline constexpr TTaskContinuationOptions tcoAlways{TTaskContinuationOption::OnCompleted,
                                                    TTaskContinuationOption::OnFaulted,
                                                    TTaskContinuationOption::OnCanceled};

class ITask {
public:
    virtual ~ITask() = default;
    // True when the task has ended (completed, failed or cancelled) within the time; never raises.
    virtual bool Wait(int timeoutMs = InfiniteTimeout) = 0;
    // Before the body runs: the task ends cancelled and its body never runs. While it runs: the body's
    // next CheckCanceled raises, which ends the task cancelled. After the end: nothing.
    virtual void Cancel() = 0;
    // Raises EOperationCancelled once cancellation was requested.
    virtual void CheckCanceled() = 0;
    // Queues a created task on its pool; nothing for a task cancelled before it started. Raises
    // EInvalidOperation for a task already started.
    virtual void Start() = 0;
    virtual TTaskStatus GetStatus() const = 0;
    virtual int GetId() const = 0;
};

template <class T = Variant> class ITaskEx : public virtual ITask {
public:
    // The exception object the body raised (the original one, not a copy or a wrapper); null when the
    // task has not failed.
    virtual std::exception_ptr GetExceptObj() const = 0;
    // Waits without limit for the end, then gives the value; the empty value of T after a failure or a
    // cancellation, and for a task that runs an action.
    virtual T GetValue() = 0;
    // Attaches a follow-up and returns its task, which carries no value. When this task ends (at once when
    // it already has), the follow-up is queued on this task's pool; it fires when the options hold the
    // outcome (completed, failed, cancelled) and then calls the action with this task, on the pool
    // thread, or, with invokeInMainThread, posted to the main thread once the follow-up task has
    // completed. A waiting follow-up holds no pool thread. An exception of the action fails the follow-up
    // task on the pool; on the main thread it goes to the handler of unhandled exceptions.
    virtual std::shared_ptr<ITaskEx<T>> ContinueWith(Action<std::shared_ptr<ITaskEx<T>>> action,
                                                     TTaskContinuationOptions options,
                                                     bool invokeInMainThread = false) = 0;
};

// What every task shares: status, cancellation, the failure, the actions run at its end.
class TTask : public virtual ITask, public std::enable_shared_from_this<TTask> {
public:
    bool Wait(int timeoutMs = InfiniteTimeout) override;
    void Cancel() override;
    void CheckCanceled() override;
    void Start() override;
    TTaskStatus GetStatus() const override;
    int GetId() const override { return FId; }

    // The task whose body runs on the calling thread; null outside a body.
    static std::shared_ptr<ITask> CurrentTask();
    // True when every set entry has ended within the time.
    static bool WaitForAll(const std::vector<std::shared_ptr<ITask>>& tasks, int timeoutMs);
    // Cancels every set entry and waits for them; True at once when none is set, else True when all ended
    // in time. Never raises: a failure while cancelling or waiting gives False.
    static bool SafeFinalize(const std::vector<std::shared_ptr<ITask>>& tasks, int timeoutMs);

protected:
    explicit TTask(TThreadPool* pool);
    // The body; runs once on a pool thread.
    virtual void Execute() = 0;

    TThreadPool& Pool() const { return *FPool; }
    std::exception_ptr Failure() const;
    // Runs the hook after the task has ended (status set and waiters released), at once when it already
    // has, on the thread that ends it.
    void AddCompletionHook(Action<> hook);
    // For follow-ups: counts as started, queued later by Schedule.
    void MarkStarted();
    void Schedule();

private:
    void Run();
    std::vector<Action<>> EndLocked(TTaskStatus status, std::exception_ptr failure);
    void Ended(std::vector<Action<>> hooks);
    static bool HasEnded(TTaskStatus status);

    TThreadPool* const FPool;
    const int FId;
    mutable std::mutex FLock;
    std::condition_variable FEndedSignal;
    TTaskStatus FStatus = TTaskStatus::Created;
    bool FQueued = false;
    std::atomic<bool> FCancelRequested{false};
    std::exception_ptr FFailure;
    std::vector<Action<>> FHooks;
};

// A task producing a value of type T. TTaskEx<> (T = Variant) is the untyped form.
template <class T = Variant> class TTaskEx : public TTask, public ITaskEx<T> {
public:
    // An unstarted task running the body, a Func<T> or an action, on the pool (the default pool when none
    // is given); Start queues it.
    template <class F> static std::shared_ptr<TTaskEx> Create(F&& body, TThreadPool* pool = nullptr) {
        return std::shared_ptr<TTaskEx>(new TTaskEx(MakeFunc(std::forward<F>(body)), pool));
    }
    // Creates and starts a task for a Func<T> or an action.
    template <class F> static std::shared_ptr<ITaskEx<T>> RunEx(F&& body, TThreadPool* pool = nullptr) {
        auto task = Create(std::forward<F>(body), pool);
        task->Start();
        return task;
    }

    std::exception_ptr GetExceptObj() const override { return Failure(); }
    T GetValue() override {
        Wait(InfiniteTimeout);
        return FValue;
    }
    std::shared_ptr<ITaskEx<T>> ContinueWith(Action<std::shared_ptr<ITaskEx<T>>> action,
                                             TTaskContinuationOptions options,
                                             bool invokeInMainThread = false) override;

protected:
    TTaskEx(Func<T> func, TThreadPool* pool) : TTask(pool), FFunc(std::move(func)) {}
    void Execute() override {
        if (FFunc) FValue = FFunc();
    }

private:
    class TFollowUp;

    template <class F> static Func<T> MakeFunc(F&& body) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
            return [action = Action<>(std::forward<F>(body))] {
                if (action) action();
                return T{};
            };
        else
            return Func<T>(std::forward<F>(body));
    }

    Func<T> FFunc;
    T FValue{};
};

namespace Detail {
bool ContinuationFires(TTaskStatus status, TTaskContinuationOptions options);
// Posts to the main thread without running in place; raises EInvalidOperation without an application.
void PostToMainThread(Action<> proc);
void RequireMainThread();
} // namespace Detail

template <class T> class TTaskEx<T>::TFollowUp : public TTaskEx<T> {
public:
    TFollowUp(Action<std::shared_ptr<ITaskEx<T>>> action, TTaskContinuationOptions options, bool inMainThread,
              TThreadPool* pool)
        : TTaskEx<T>(nullptr, pool), FAction(std::move(action)), FOptions(options),
          FInMainThread(inMainThread) {}

    // Set by the antecedent as it ends, before the follow-up is queued.
    std::shared_ptr<ITaskEx<T>> FAntecedent;

protected:
    void Execute() override {
        if (!FAction || !Detail::ContinuationFires(FAntecedent->GetStatus(), FOptions)) return;
        if (!FInMainThread) {
            FAction(FAntecedent);
            return;
        }
        Detail::RequireMainThread();
        // Posted only once this follow-up has completed, so the action always sees it completed.
        this->AddCompletionHook([action = FAction, antecedent = FAntecedent] {
            Detail::PostToMainThread([action, antecedent] { action(antecedent); });
        });
    }

private:
    Action<std::shared_ptr<ITaskEx<T>>> FAction;
    TTaskContinuationOptions FOptions;
    bool FInMainThread;
};

template <class T>
std::shared_ptr<ITaskEx<T>> TTaskEx<T>::ContinueWith(Action<std::shared_ptr<ITaskEx<T>>> action,
                                                     TTaskContinuationOptions options,
                                                     bool invokeInMainThread) {
    auto followUp = std::make_shared<TFollowUp>(std::move(action), options, invokeInMainThread, &Pool());
    followUp->MarkStarted();
    // The hook lives in this task and runs only while this task is alive.
    AddCompletionHook([this, followUp] {
        followUp->FAntecedent = std::static_pointer_cast<TTaskEx>(shared_from_this());
        followUp->Schedule();
    });
    return followUp;
}

// ---- Main thread ------------------------------------------------------------------------------------
// The application object must outlive the threads that hand calls to it.
bool IsMainThread();
// On the main thread: runs the procedure at once. Elsewhere: runs it on the main thread and waits; an
// exception it raises is raised again in the waiting thread. Raises EInvalidOperation when there is no
// application object, or when it goes before running the call.
void Synchronize(Action<> proc);
// On the main thread: runs the procedure at once. Elsewhere: posts it to the main thread and returns; an
// exception it raises there goes to the handler of unhandled exceptions. Raises EInvalidOperation when
// there is no application object.
void Queue(Action<> proc);

// Receives the exceptions that no caller waits for: of queued calls, main-thread follow-up actions and pool
// items. The default writes a critical Qt message. Returns the previous handler; an empty one restores the
// default.
using TUnhandledExceptionHandler = std::function<void(std::exception_ptr)>;
TUnhandledExceptionHandler SetUnhandledExceptionHandler(TUnhandledExceptionHandler handler);
void HandleUnhandledException(std::exception_ptr error);

} // namespace Quelmar
