#pragma once
// How a client calls the service's object T: synchronous calls on the main thread through one object kept
// for the adapter's life, asynchronous ones on a pool task each with an object of their own. A failed call
// is logged and becomes code 254; nothing is raised to the caller.

#include <QStringList>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "Logging.h"
#include "Quelmar.IPC.Core.h"
#include "RTLHelpers.h"
#include "ThreadingEx.h"

namespace Quelmar {

template <class T>
class TComServiceAdapterBase : public std::enable_shared_from_this<TComServiceAdapterBase<T>> {
public:
    // One call of the service's object.
    using TCall = Func<T&, TIPCResult>;

    // Injected by the container.
    std::shared_ptr<ILogger> FLog;

    virtual ~TComServiceAdapterBase() = default;

    // The object of the synchronous calls, made on first use.
    T& GetInstance() {
        if (!FCoInstance) FCoInstance = CoCreateInstance();
        return *FCoInstance;
    }

    // Only on the main thread, which it blocks for the call.
    TIPCResult Invoke(const TCall& call) {
        try {
            if (!IsMainThread()) throw EThread(QStringLiteral("Method can be invoked only from main thread"));
            return call(GetInstance());
        } catch (const std::exception& e) {
            return Failed(e);
        }
    }

    // From any thread; the adapter must be held by a shared_ptr, and stays alive while the call runs.
    std::shared_ptr<ITaskEx<TIPCResult>> InvokeAsync(TCall call) {
        auto task = TTaskEx<TIPCResult>::RunEx(
            [self = this->shared_from_this(), call = std::move(call)]() -> TIPCResult {
                // Outside the guard: a cancelled task ends cancelled, without a call.
                TTask::CurrentTask()->CheckCanceled();
                try {
                    const std::unique_ptr<T> instance = self->CoCreateInstance();
                    return call(*instance);
                } catch (const std::exception& e) {
                    return self->Failed(e);
                }
            });
        // Weak: a task keeps the adapter alive, so the adapter must not keep the task.
        std::lock_guard lock(FCallsLock);
        std::erase_if(FCalls, [](const std::weak_ptr<ITask>& t) { return t.expired(); });
        FCalls.push_back(task);
        return task;
    }

    // Waits at most timeoutMs for the asynchronous calls started so far (a program that ends would lose a
    // call still on its way). True when none is left running.
    bool WaitForAsyncCalls(int timeoutMs) {
        std::vector<std::shared_ptr<ITask>> calls;
        {
            std::lock_guard lock(FCallsLock);
            for (const std::weak_ptr<ITask>& t : FCalls)
                if (std::shared_ptr<ITask> call = t.lock()) calls.push_back(std::move(call));
        }
        return TTask::WaitForAll(calls, timeoutMs);
    }

    // The result's value; raises for code 0.
    Variant RetrieveResult(const TIPCResult& result) const {
        if (result.Code == rcUndefined)
            throw Exception(TStr::MergeLines({IPCResultDescription[result.Code], result.Msg}));
        return result.Value;
    }

protected:
    // A new object of the service, ready for calls.
    virtual std::unique_ptr<T> CoCreateInstance() = 0;

    std::unique_ptr<T> FCoInstance;

private:
    std::mutex FCallsLock;
    std::vector<std::weak_ptr<ITask>> FCalls;

    TIPCResult Failed(const std::exception& e) {
        FLog->Error(QStringLiteral("Accessing Quelmar service"), e);
        return TIPCResult(rcErrorException, ExceptionMessage(e));
    }
};

} // namespace Quelmar
