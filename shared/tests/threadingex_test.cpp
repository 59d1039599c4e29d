/*
 * Tests the task library: bodies run on pool threads, results and exceptions are read back,
 * follow-ups fire by option and outcome, tasks are cancelled before start and while running, and
 * calls are handed to the main thread through Synchronize and Queue. main creates the application
 * object first, so a main thread exists to receive handed-over calls. No event loop runs, so each
 * main-thread test pumps the queue itself with ProcessEventsUntil. The UnhandledExceptions fixture
 * installs a collecting handler for each test and restores the previous one afterwards. TGate
 * holds a body mid-run so a test can see a task's state before it finishes.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "ThreadingEx.h"

using namespace Quelmar;
using Opt = TTaskContinuationOption;

namespace {

// Bounds the waits of a test that went wrong, so it fails instead of hanging; no test relies on it.
constexpr int Guard = 30000;

// Tags let a test tell which throw reached a given place; TagOf reads the tag back, and every tag
// used is nonzero.
struct TestError : std::runtime_error {
    explicit TestError(int tag) : std::runtime_error("test error"), Tag(tag) {}
    int Tag;
};

// Keeps a body running until the test lets it go.
class TGate {
public:
    // Open may be called only once: a second set_value on the same promise throws
    // std::future_error.
    void Open() { FPromise.set_value(); }
    void Wait() const { FFuture.wait(); }

private:
    std::promise<void> FPromise;
    // FPromise is declared first, so it is constructed before this initializer calls get_future on
    // it.
    std::shared_future<void> FFuture = FPromise.get_future().share();
};

// The tag of a TestError, 0 for none, -1 for another exception.
int TagOf(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const TestError& e) {
        return e.Tag;
    } catch (...) {
        return -1;
    }
}

// Serves the main thread's queue until the condition holds.
template <class Pred> bool ProcessEventsUntil(Pred done) {
    // The deadline is Guard milliseconds away, and the final done() lets a condition met on the
    // last pass still count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Guard);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    return done();
}

bool OnMainThread() {
    // This needs an application instance, which main creates before any test runs.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Collects what reaches the handler of unhandled exceptions during one test.
class UnhandledExceptions : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler and Errors() may run on different threads, so FLock guards FErrors in both.
        FPrevious = SetUnhandledExceptionHandler([this](std::exception_ptr e) {
            std::lock_guard lock(FLock);
            FErrors.push_back(e);
        });
    }
    // The handler captures this, so restoring the previous one keeps later tests from reporting
    // into a destroyed fixture.
    void TearDown() override { SetUnhandledExceptionHandler(FPrevious); }
    // Returns a copy taken under the lock, so callers can read it without holding FLock.
    std::vector<std::exception_ptr> Errors() {
        std::lock_guard lock(FLock);
        return FErrors;
    }

private:
    TUnhandledExceptionHandler FPrevious;
    std::mutex FLock;
    std::vector<std::exception_ptr> FErrors;
};

TEST(TaskExTest, ValueOfAFuncAndOfAnAction) {
    TGate gate;
    auto task = TTaskEx<int>::RunEx([&gate] {
        gate.Wait();
        return 5;
    });
    // The gate is still closed, so the body cannot have returned, and Wait(0) gives false at once.
    EXPECT_FALSE(task->Wait(0));
    // The gate opens from another thread while GetValue blocks this one, which shows that GetValue
    // waits for the body.
    std::thread opener([&gate] { gate.Open(); });
    EXPECT_EQ(task->GetValue(), 5);
    opener.join();
    EXPECT_EQ(task->GetStatus(), TTaskStatus::Completed);
    EXPECT_FALSE(task->GetExceptObj());

    std::atomic<bool> ran = false;
    // An action with no result, given to TTaskEx<QString>, yields a default QString as its value.
    auto action = TTaskEx<QString>::RunEx([&ran] { ran = true; });
    EXPECT_EQ(action->GetValue(), QString());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(TTaskEx<>::RunEx([] {})->GetValue().IsUnassigned());
}

TEST(TaskExTest, AFailedBodyKeepsTheExceptionItRaised) {
    auto task = TTaskEx<int>::RunEx([]() -> int { throw TestError(7); });
    // A failed body leaves the default value 0 rather than making GetValue throw.
    EXPECT_EQ(task->GetValue(), 0);
    EXPECT_EQ(task->GetStatus(), TTaskStatus::Exception);
    // The very object the body threw, every time it is asked for.
    const std::exception* first = nullptr;
    // Two rethrows of the stored exception are expected to reach the same address both times.
    for (int i = 0; i < 2; ++i) {
        try {
            std::rethrow_exception(task->GetExceptObj());
        } catch (const TestError& e) {
            EXPECT_EQ(e.Tag, 7);
            if (!first) first = &e;
            EXPECT_EQ(first, &e);
        }
    }
    ASSERT_NE(first, nullptr);
}

enum class Outcome { Completed, Faulted, Canceled };

TEST(TaskExTest, FollowUpsFireByOptionAndOutcome) {
    // none is an empty option set, so its follow-ups never fire for any outcome.
    const TTaskContinuationOptions none, completed{Opt::OnCompleted}, faulted{Opt::OnFaulted},
        canceled{Opt::OnCanceled};
    struct Case {
        TTaskContinuationOptions options;
        Outcome outcome;
        bool fires;
    } cases[] = {
        {completed, Outcome::Completed, true}, {completed, Outcome::Faulted, false},
        {completed, Outcome::Canceled, false}, {faulted, Outcome::Completed, false},
        {faulted, Outcome::Faulted, true},     {faulted, Outcome::Canceled, false},
        {canceled, Outcome::Completed, false}, {canceled, Outcome::Faulted, false},
        {canceled, Outcome::Canceled, true},   {tcoAlways, Outcome::Completed, true},
        {tcoAlways, Outcome::Faulted, true},   {tcoAlways, Outcome::Canceled, true},
        {none, Outcome::Completed, false},     {none, Outcome::Faulted, false},
        {none, Outcome::Canceled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options.Bits() << ", outcome " << int(c.outcome));
        // Create does not start the task, so the follow-up named before can be attached while it
        // has not yet ended.
        auto task = TTaskEx<int>::Create([outcome = c.outcome]() -> int {
            if (outcome == Outcome::Faulted) throw TestError(3);
            return 7;
        });
        struct Seen {
            TTaskStatus Status;
            int Value;
            int Tag;
        };
        std::mutex lock;
        std::vector<Seen> seen;
        const auto record = [&](const std::shared_ptr<ITaskEx<int>>& t) {
            std::lock_guard guard(lock);
            seen.push_back({t->GetStatus(), t->GetValue(), TagOf(t->GetExceptObj())});
        };

        // One follow-up attached before the task ends, one after.
        auto before = task->ContinueWith(record, c.options);
        // Cancelling the unstarted task produces the Canceled outcome; the other two outcomes
        // start it.
        if (c.outcome == Outcome::Canceled)
            task->Cancel();
        else
            task->Start();
        ASSERT_TRUE(task->Wait(Guard));
        // Attached to a task that has already ended, this follow-up must obey the same options as
        // one attached earlier.
        auto after = task->ContinueWith(record, c.options);
        // Even a follow-up whose options do not match ends Completed, so waiting on both works in
        // all 15 cases.
        ASSERT_TRUE(TTask::WaitForAll({before, after}, Guard));

        EXPECT_EQ(before->GetStatus(), TTaskStatus::Completed);
        EXPECT_EQ(after->GetStatus(), TTaskStatus::Completed);
        // Either both follow-ups fire or neither does; each expected entry is checked by the
        // switch below.
        ASSERT_EQ(seen.size(), c.fires ? 2u : 0u);
        for (const Seen& s : seen) {
            switch (c.outcome) {
            case Outcome::Completed:
                EXPECT_EQ(s.Status, TTaskStatus::Completed);
                EXPECT_EQ(s.Value, 7);
                break;
            case Outcome::Faulted:
                EXPECT_EQ(s.Status, TTaskStatus::Exception);
                EXPECT_EQ(s.Value, 0);
                EXPECT_EQ(s.Tag, 3);
                break;
            case Outcome::Canceled:
                EXPECT_EQ(s.Status, TTaskStatus::Canceled);
                EXPECT_EQ(s.Value, 0);
                break;
            }
        }
    }
}

TEST(TaskExTest, AFollowUpHasAnOutcomeOfItsOwn) {
    auto task = TTaskEx<int>::RunEx([] { return 1; });
    // The follow-up's own exception becomes the follow-up's outcome, and the task it follows stays
    // Completed.
    auto failing = task->ContinueWith([](auto) { throw TestError(9); }, tcoAlways);
    ASSERT_TRUE(failing->Wait(Guard));
    EXPECT_EQ(failing->GetStatus(), TTaskStatus::Exception);
    EXPECT_EQ(TagOf(failing->GetExceptObj()), 9);
    EXPECT_EQ(task->GetStatus(), TTaskStatus::Completed);

    // A follow-up cancelled while its task still runs never calls its action.
    TGate gate;
    auto slow = TTaskEx<int>::RunEx([&gate] {
        gate.Wait();
        return 2;
    });
    std::atomic<bool> called = false;
    auto dropped = slow->ContinueWith([&called](auto) { called = true; }, tcoAlways);
    // The gate is still closed here, so the follow-up is cancelled while its task is running.
    dropped->Cancel();
    gate.Open();
    EXPECT_EQ(slow->GetValue(), 2);
    // Waiting on a follow-up attached after slow ended gives dropped time to run, had its
    // cancellation been lost, before called is checked.
    auto later = slow->ContinueWith([](auto) {}, tcoAlways);
    ASSERT_TRUE(later->Wait(Guard));
    EXPECT_EQ(dropped->GetStatus(), TTaskStatus::Canceled);
    EXPECT_FALSE(called);
}

TEST(TaskExTest, CancellationBeforeStartAndWhileRunning) {
    // With one thread, busy holds the pool while the gate is closed, so queued stays WaitingToRun
    // until it is cancelled.
    TThreadPool pool(1);
    TGate gate;
    auto busy = TTaskEx<int>::RunEx(
        [&gate] {
            gate.Wait();
            return 1;
        },
        &pool);
    std::atomic<bool> queuedRan = false;
    auto queued = TTaskEx<int>::RunEx(
        [&queuedRan] {
            queuedRan = true;
            return 2;
        },
        &pool);
    EXPECT_EQ(queued->GetStatus(), TTaskStatus::WaitingToRun);
    queued->Cancel();
    EXPECT_EQ(queued->GetStatus(), TTaskStatus::Canceled);
    // An OnCanceled follow-up attached after the cancellation still runs and completes.
    auto onCanceled = queued->ContinueWith([](auto) {}, {Opt::OnCanceled});
    gate.Open();
    ASSERT_TRUE(TTask::WaitForAll({busy, queued, onCanceled}, Guard));
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(queued->GetValue(), 0);
    EXPECT_EQ(onCanceled->GetStatus(), TTaskStatus::Completed);

    std::atomic<bool> unstartedRan = false;
    auto unstarted = TTaskEx<>::Create([&unstartedRan] { unstartedRan = true; }, &pool);
    unstarted->Cancel();
    // Wait(0) then returns true, because a cancelled task counts as finished.
    unstarted->Start(); // a cancelled task stays cancelled
    EXPECT_TRUE(unstarted->Wait(0));
    EXPECT_EQ(unstarted->GetStatus(), TTaskStatus::Canceled);
    EXPECT_FALSE(unstartedRan);
    // Starting a task that has already started throws EInvalidOperation.
    EXPECT_THROW(busy->Start(), EInvalidOperation);

    std::atomic<bool> running = false;
    auto cooperative = TTaskEx<int>::RunEx(
        [&running] {
            running = true;
            // Only cancellation ends this loop, and the task then ends Canceled with no exception
            // object.
            for (;;)
                TTask::CurrentTask()->CheckCanceled();
            // The return statement is never reached; it gives the lambda its int result type.
            return 4;
        },
        &pool);
    // Spinning until the body runs makes Cancel reach a running task, not a queued one.
    while (!running)
        std::this_thread::yield();
    cooperative->Cancel();
    ASSERT_TRUE(cooperative->Wait(Guard));
    EXPECT_EQ(cooperative->GetStatus(), TTaskStatus::Canceled);
    EXPECT_FALSE(cooperative->GetExceptObj());
}

TEST(TaskExTest, TwoThreadsServeTwentyTasksWithTwentyFollowUps) {
    TThreadPool pool(2);
    std::vector<std::shared_ptr<TTaskEx<int>>> tasks;
    std::vector<std::shared_ptr<ITask>> followUps;
    std::atomic<int> fired = 0, sum = 0;
    // Every follow-up is attached before any task runs: follow-ups that held a thread while they wait
    // would take both threads and starve the tasks.
    for (int i = 1; i <= 20; ++i) {
        // The values 1 to 20 add up to 210, the sum checked below.
        tasks.push_back(TTaskEx<int>::Create([i] { return i; }, &pool));
        followUps.push_back(tasks.back()->ContinueWith(
            [&](const std::shared_ptr<ITaskEx<int>>& t) {
                sum += t->GetValue();
                ++fired;
            },
            {Opt::OnCompleted}));
    }
    for (const auto& t : tasks)
        t->Start();
    ASSERT_TRUE(TTask::WaitForAll(followUps, Guard));
    EXPECT_EQ(fired, 20);
    EXPECT_EQ(sum, 210);
    EXPECT_LE(pool.PeakThreadCount(), 2);
}

TEST(TaskExTest, SafeFinalize) {
    // An empty list, and a list holding only nulls, give true even with a time-out of 0.
    EXPECT_TRUE(TTask::SafeFinalize({}, 0));
    EXPECT_TRUE(TTask::SafeFinalize({nullptr, nullptr}, 0));

    std::vector<std::shared_ptr<ITask>> cooperative;
    for (int i = 0; i < 3; ++i)
        cooperative.push_back(TTaskEx<>::RunEx([] {
            for (;;)
                TTask::CurrentTask()->CheckCanceled();
        }));
    cooperative.push_back(nullptr);
    // SafeFinalize cancels each task and skips the null entry; the three cooperative bodies end
    // Canceled.
    EXPECT_TRUE(TTask::SafeFinalize(cooperative, Guard));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cooperative[i]->GetStatus(), TTaskStatus::Canceled);

    // A body that does not look at the cancellation outlasts a short time-out.
    TGate gate;
    std::atomic<bool> running = false;
    auto stubborn = TTaskEx<>::RunEx([&] {
        running = true;
        gate.Wait();
    });
    while (!running)
        std::this_thread::yield();
    // The 20 ms time-out passes while the body ignores cancellation, so this returns false; the
    // body still completes once the gate opens.
    EXPECT_FALSE(TTask::SafeFinalize({stubborn}, 20));
    gate.Open();
    EXPECT_TRUE(stubborn->Wait(Guard));
    EXPECT_EQ(stubborn->GetStatus(), TTaskStatus::Completed);
}

using MainThreadTest = UnhandledExceptions;

TEST_F(MainThreadTest, FollowUpOnTheMainThreadRunsAfterItsTaskCompleted) {
    auto task = TTaskEx<int>::RunEx([] { return 3; });
    std::shared_ptr<ITaskEx<int>> followUp;
    bool ran = false, onMain = false;
    int value = 0;
    TTaskStatus followUpStatus = TTaskStatus::Created;
    // The true argument sends the action to the main thread's queue instead of running it on a
    // pool thread.
    followUp = task->ContinueWith(
        [&](const std::shared_ptr<ITaskEx<int>>& t) {
            ran = true;
            onMain = OnMainThread();
            value = t->GetValue();
            followUpStatus = followUp->GetStatus();
        },
        tcoAlways, true);
    // The follow-up reports itself finished before its action has run, because the action waits
    // for the queue to be served.
    ASSERT_TRUE(followUp->Wait(Guard));
    EXPECT_FALSE(ran); // waits for the main thread's queue
    ASSERT_TRUE(ProcessEventsUntil([&] { return ran; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(followUpStatus, TTaskStatus::Completed);

    // Served while the follow-ups run, the action still never sees its follow-up unfinished.
    for (int i = 0; i < 200; ++i) {
        std::shared_ptr<ITaskEx<int>> f;
        std::atomic<bool> done = false;
        f = TTaskEx<int>::RunEx([] { return 0; })
                ->ContinueWith(
                    [&](auto) {
                        // f is already assigned here, because the action runs only inside
                        // ProcessEventsUntil, after the assignment.
                        followUpStatus = f->GetStatus();
                        done = true;
                    },
                    tcoAlways, true);
        ASSERT_TRUE(ProcessEventsUntil([&] { return done.load(); }));
        ASSERT_EQ(followUpStatus, TTaskStatus::Completed) << "round " << i;
    }

    // The action's exception reaches the handler; the follow-up task had already completed.
    auto failing = task->ContinueWith([](auto) { throw TestError(4); }, tcoAlways, true);
    ASSERT_TRUE(failing->Wait(Guard));
    // An exception from a main-thread action goes to the unhandled-exception handler, and the
    // follow-up's status is unaffected.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Errors().empty(); }));
    EXPECT_EQ(TagOf(Errors().front()), 4);
    EXPECT_EQ(failing->GetStatus(), TTaskStatus::Completed);
}

TEST_F(MainThreadTest, SynchronizeFromAWorker) {
    std::atomic<bool> onMain = false;
    auto task = TTaskEx<int>::RunEx([&onMain] {
        int n = 0;
        // Synchronize blocks the worker until the main thread runs the procedure; the main thread
        // serves it in the ProcessEventsUntil below.
        Synchronize([&] {
            onMain = OnMainThread();
            n = 41;
        });
        ++n; // the procedure has run when Synchronize returns
        // This exception is raised on the main thread but ends the worker's body, so it never
        // reaches the handler.
        Synchronize([] { throw TestError(5); });
        return n;
    });
    ASSERT_TRUE(ProcessEventsUntil([&] { return task->Wait(0); }));
    EXPECT_TRUE(onMain);
    // The main thread's exception ended the worker's body, as the very object raised there.
    EXPECT_EQ(task->GetStatus(), TTaskStatus::Exception);
    EXPECT_EQ(TagOf(task->GetExceptObj()), 5);
    EXPECT_TRUE(Errors().empty());

    bool inPlace = false;
    // Called on the main thread, Synchronize runs the procedure in place, with no queue to serve.
    Synchronize([&] { inPlace = true; });
    EXPECT_TRUE(inPlace);
}

TEST_F(MainThreadTest, QueueRunsInPlaceOnTheMainThreadAndPostsFromAWorker) {
    bool inPlace = false;
    Queue([&] { inPlace = true; });
    EXPECT_TRUE(inPlace);

    std::atomic<bool> posted = false, onMain = false;
    std::thread worker([&] {
        Queue([&] {
            onMain = OnMainThread();
            posted = true;
        });
        // Nothing has served the queue yet, so after join neither posted call has run.
        Queue([] { throw TestError(6); });
    });
    worker.join();
    EXPECT_FALSE(posted);
    // Both posted calls run here; the second one's exception reaches the handler.
    ASSERT_TRUE(ProcessEventsUntil([&] { return posted && !Errors().empty(); }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(TagOf(Errors().front()), 6);
}

} // namespace

int main(int argc, char** argv) {
    // The application object must exist before any test runs, because the main-thread tests need
    // its thread.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
