/*
 * Tests TComServiceAdapter against a fake service on a private system bus, where the fake is
 * started by bus activation on the first call. Each fixture gets a fresh root, a bus, the fake and
 * an adapter whose logger keeps its lines, so tests check the methods the fake saw, the results
 * returned and the Trace and Error lines written. TRecordingAdapter notes the thread and proxy of
 * each object the adapter creates, which shows whether asynchronous calls run concurrently on
 * separate threads and whether refused or cancelled calls create nothing. The fixture's tests skip
 * unless run as root; further tests cover an unreachable service and result checking.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <grp.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unistd.h>

#include "FakeService.h"
#include "LogTestSupport.h"
#include "PrivateBus.h"
#include "Quelmar.COMServiceAdapter.h"
#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.Configuration.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

using TCall = TFakeService::TCall;

// Prefix of each Error line the adapter writes for a failed call; the exception class in brackets
// and its message follow.
const QString Failure = QStringLiteral("Accessing Quelmar service: ");

// Call bodies for Invoke and InvokeAsync; Result wraps the proxy's reply as a TIPCResult.
TComServiceAdapter::TCall CheckUpdates = [](TQuelmarSvcProxy& svc) {
    return TComServiceAdapter::Result(svc.CheckUpdates());
};
TComServiceAdapter::TCall CheckAlive = [](TQuelmarSvcProxy& svc) {
    return TComServiceAdapter::Result(svc.CheckAlive());
};

// Notes the thread and the object of every object it makes.
class TRecordingAdapter : public TComServiceAdapter {
public:
    std::set<std::thread::id> Threads;
    std::set<const TQuelmarSvcProxy*> Objects;

protected:
    // Asynchronous calls reach here on pool threads at once, so both sets are updated under FLock.
    // As sets, a thread reused by two calls counts once, which lets tests prove distinct threads
    // by size.
    std::unique_ptr<TQuelmarSvcProxy> CoCreateInstance() override {
        auto proxy = TComServiceAdapter::CoCreateInstance();
        std::lock_guard lock(FLock);
        Threads.insert(std::this_thread::get_id());
        Objects.insert(proxy.get());
        return proxy;
    }

private:
    std::mutex FLock;
};

// A private system bus with the fake ready to be activated by the first call, a fresh QUELMAR_ROOT, and the
// adapter with a logger that keeps its lines.
class ComServiceAdapterTest : public ::testing::Test {
protected:
    // The fake and bus are built before SetUp runs, since they are members declared ahead of the
    // adapter; the logger is attached here so every test's lines are captured.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may own the service's name";
        ASSERT_TRUE(FBus.IsRunning());
        FAdapter->FLog = FLog;
    }

    // The calls the fake recorded, once there are at least that many.
    std::vector<TCall> CallsOnceThere(std::size_t count) {
        std::vector<TCall> calls;
        // Each poll keeps the event loop running and re-reads the fake's calls, so the vector
        // returned is the last snapshot taken; callers check its size.
        ProcessEventsUntil([&] { return (calls = FFake.Calls()).size() >= count; });
        return calls;
    }
    // The result of the call, made synchronously or on a task.
    TIPCResult Call(bool async, const TComServiceAdapter::TCall& call) {
        // The asynchronous path blocks on the task's value, so both forms return the same kind of
        // result for comparison.
        return async ? FAdapter->InvokeAsync(call)->GetValue() : FAdapter->Invoke(call);
    }
    QString Lines() const { return FLog->Lines().join('\n'); }

    ScopedRoot FRoot;
    TPrivateBus FBus;
    TFakeService FFake{FBus};
    std::shared_ptr<RecordingLogger> FLog = std::make_shared<RecordingLogger>();
    std::shared_ptr<TRecordingAdapter> FAdapter = std::make_shared<TRecordingAdapter>();
};

// Each operation must make exactly one call to its own service method with the right arguments,
// and write exactly one Trace line naming the operation, with no Error line. Names need not match,
// as IsUpdateAvailable calls CheckUpdates.
TEST_F(ComServiceAdapterTest, EveryOperationTracesItsNameAndCallsItsMethod) {
    auto config = std::make_shared<TRegistryStoredConfig>(
        std::make_shared<TDefaultConfig>(std::make_shared<TNullValueConfig>()));
    config->SetBool(TConfigItemID::BlockAds, true);
    const QString changes = config->SerializeChanges();
    // There must be a pending change, so the SaveConfiguration argument is not an empty list.
    ASSERT_NE(changes, "[]");

    struct Case {
        QString trace;
        std::function<void()> operation;
        TCall expected;
    };
    const Case cases[] = {
        {"GetSystemState", [&] { FAdapter->GetSystemState(); }, {"GetSystemState", {}}},
        {"IsUpdateAvailable", [&] { FAdapter->IsUpdateAvailable(); }, {"CheckUpdates", {}}},
        {"SaveConfigurationAsync",
         [&] { FAdapter->SaveConfigurationAsync(config); },
         {"SaveConfiguration", {changes}}},
        {"ConnectAsync",
         [&] { FAdapter->ConnectAsync("Alpha", "sealed credentials"); },
         {"Connect", {"Alpha", "sealed credentials"}}},
        {"DisonnectAsync", [&] { FAdapter->DisconnectAsync(); }, {"Disconnect", {}}},
        {"ReloadServersAsync", [&] { FAdapter->ReloadServersAsync(); }, {"ReloadServers", {}}},
        {"UpdateServersLoadAsync", [&] { FAdapter->UpdateServersLoadAsync(); }, {"UpdateServersLoad", {}}},
        {"UpdateServersPingAsync",
         [&] { FAdapter->UpdateServersPingAsync(" alpha\r\nbeta "); },
         {"UpdateServersPing", {" alpha\r\nbeta "}}},
        {"SetKillSwitchAsync", [&] { FAdapter->SetKillSwitchAsync(false); }, {"KillSwitch", {"false"}}},
        {"SetKillSwitchAsync", [&] { FAdapter->SetKillSwitchAsync(true); }, {"KillSwitch", {"true"}}},
        {"CheckAliveAsync", [&] { FAdapter->CheckAliveAsync(); }, {"CheckAlive", {}}},
        {"CheckConnectionAsync", [&] { FAdapter->CheckConnectionAsync(); }, {"CheckConnection", {}}},
    };
    // Counts calls made so far; asynchronous operations return before the fake records them, so
    // each case waits for the count to grow by one.
    std::size_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace.toStdString());
        FLog->Clear();
        c.operation();
        // One at a time, so that each call is the last one recorded.
        const std::vector<TCall> calls = CallsOnceThere(++made);
        ASSERT_EQ(calls.size(), made);
        EXPECT_EQ(calls.back(), c.expected);
        EXPECT_EQ(FLog->Lines(TLogLevel::Trace), QStringList{"TComServiceAdapter." + c.trace});
        EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList()) << Lines().toStdString();
    }
}

// Only rcEventNewVersionAvailable means an update; rcOK and an error code both give false, and
// neither is logged as an error.
TEST_F(ComServiceAdapterTest, IsUpdateAvailableOnlyForANewVersion) {
    const std::pair<COMResultCode, bool> cases[] = {
        {rcEventNewVersionAvailable, true}, {rcOK, false}, {rcErrorUnknown, false}};
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        FFake.SetReply("CheckUpdates", {code, "2.0.1", ""});
        EXPECT_EQ(FAdapter->IsUpdateAvailable(), expected);
    }
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList()) << Lines().toStdString();
}

TEST_F(ComServiceAdapterTest, GetSystemStateReadsTheServicesJson) {
    // The value is JSON whose fields fill TSystemState in the order the expected value lists them.
    FFake.SetReply("GetSystemState",
                   {rcOK, "",
                    R"({"ConnectionSate":10,"ConnectedServer":"Zürich","PublicIP":"198.18.0.9",)"
                    R"("LocalIP":"198.18.0.2","FirewallEnabled":false,"KillSwitchActive":true})"});
    EXPECT_EQ(FAdapter->GetSystemState(),
              (TSystemState{rcStateConnected, "Zürich", "198.18.0.9", "198.18.0.2", false, true}));
    // Whatever the code, the value is read; an empty one is the empty state.
    FFake.SetReply("GetSystemState", {rcErrorUnknown, "failed", ""});
    EXPECT_EQ(FAdapter->GetSystemState(), TSystemState());
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList()) << Lines().toStdString();
}

// Text that is not JSON, is not an object, or has a field of the wrong type makes GetSystemState
// throw nlohmann::json::exception to its caller rather than log it.
TEST_F(ComServiceAdapterTest, AStateThatIsNoJsonObjectRaisesToTheCaller) {
    const char* const cases[] = {"not json",
                                 "[1,2]",
                                 "\"text\"",
                                 R"({"ConnectionSate":"ten"})",
                                 R"({"KillSwitchActive":"yes"})",
                                 R"({"PublicIP":7})"};
    for (const char* value : cases) {
        SCOPED_TRACE(value);
        FFake.SetReply("GetSystemState", {rcOK, "", QString::fromUtf8(value)});
        EXPECT_THROW(FAdapter->GetSystemState(), nlohmann::json::exception);
    }
    // Not a failed call: nothing logged.
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList()) << Lines().toStdString();
}

TEST_F(ComServiceAdapterTest, AFailedCallGivesTheEmptyStateAndOneErrorLine) {
    // The fake answers with a bus error, which the adapter turns into the empty state and one
    // Error line naming EDBusCallError.
    FFake.SetError("GetSystemState", "Access violation at address 0");
    EXPECT_EQ(FAdapter->GetSystemState(), TSystemState());
    EXPECT_EQ(FLog->Lines(TLogLevel::Error),
              QStringList{Failure + "[EDBusCallError] Access violation at address 0"});
}

TEST_F(ComServiceAdapterTest, SynchronousOperationsRefuseOtherThreads) {
    // Starting values differ from the defaults, so the assignments on the other thread are seen to
    // happen.
    TSystemState state{rcStateConnected, "Alpha", "", "", true, true};
    bool update = true;
    std::thread([&] {
        state = FAdapter->GetSystemState();
        update = FAdapter->IsUpdateAvailable();
    }).join();
    EXPECT_EQ(state, TSystemState());
    EXPECT_FALSE(update);
    const QString refused = Failure + "[EThread] Method can be invoked only from main thread";
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), (QStringList{refused, refused}));
    // The refusal happens before any proxy is created, so no object is recorded and the fake sees
    // no call.
    EXPECT_TRUE(FAdapter->Objects.empty());
    EXPECT_EQ(FFake.Calls(), std::vector<TCall>());
}

// Saving sends only the pending changes and clears them at once, before the asynchronous call
// ends. The first save has nothing pending, and only the second save's call is expected.
TEST_F(ComServiceAdapterTest, SaveConfigurationSendsPendingChangesAndDropsThemAtOnce) {
    auto config = std::make_shared<TRegistryStoredConfig>(
        std::make_shared<TDefaultConfig>(std::make_shared<TNullValueConfig>()));
    FAdapter->SaveConfigurationAsync(config);
    EXPECT_EQ(config->SerializeChanges(), "[]");

    config->SetBool(TConfigItemID::KillSwitchFirewall, true);
    config->SetValue(TConfigItemID::PrimaryDNS, QStringLiteral("198.18.0.53"));
    const QString changes = config->SerializeChanges();
    FAdapter->SaveConfigurationAsync(config);
    EXPECT_EQ(config->SerializeChanges(), "[]");
    EXPECT_EQ(CallsOnceThere(1), (std::vector<TCall>{{"SaveConfiguration", {changes}}}));
}

TEST_F(ComServiceAdapterTest, AsynchronousCallsRunAtOnceEachOnItsOwnThreadWithItsOwnObject) {
    // No more than the pool has threads (16 on two cores): a call beyond them waits for a thread.
    const int count = std::min(20, TThreadPool::Default().MaxThreads());
    // Held calls get no answer until released, so every call must be in flight at the same time;
    // this can only be done with one thread and one proxy per call.
    FFake.Hold("CheckAlive");
    std::vector<std::shared_ptr<ITaskEx<TIPCResult>>> tasks;
    for (int i = 0; i < count; ++i)
        tasks.push_back(FAdapter->InvokeAsync(CheckAlive));
    // All are recorded while every one of them still waits for its answer.
    EXPECT_EQ(CallsOnceThere(count).size(), static_cast<std::size_t>(count));
    for (const auto& task : tasks)
        EXPECT_EQ(task->GetStatus(), TTaskStatus::Running);
    FFake.Release("CheckAlive");
    for (const auto& task : tasks)
        EXPECT_EQ(task->GetValue().Code, rcOK);
    EXPECT_EQ(FAdapter->Threads.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(FAdapter->Objects.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList()) << Lines().toStdString();
}

TEST_F(ComServiceAdapterTest, WaitForCallsWaitsOnlyForCallsInFlightAndOnlyAsLongAsAllowed) {
    // Nothing in flight: even a zero wait succeeds. A held call makes the 100 ms wait fail, and
    // once released the longer Guard bound sees it end.
    EXPECT_TRUE(FAdapter->WaitForCalls(0));
    FFake.Hold("KillSwitch");
    FAdapter->SetKillSwitchAsync(false);
    ASSERT_EQ(CallsOnceThere(1).size(), 1u);
    // Still on its way: a short wait gives up, a long one sees it end.
    EXPECT_FALSE(FAdapter->WaitForCalls(100));
    FFake.Release("KillSwitch");
    EXPECT_TRUE(FAdapter->WaitForCalls(Guard));
    EXPECT_TRUE(FAdapter->WaitForCalls(0));
}

// Fills each pool thread with a task blocked on the gate, so the adapter's call waits queued and
// can be cancelled before it starts. The gate is shared so the blocked tasks keep it alive
// whatever the test's scope.
TEST_F(ComServiceAdapterTest, ACallCancelledBeforeItRunsIsNotMade) {
    // Every thread of the pool held, so the call waits in the queue behind them.
    struct TGate {
        std::mutex Lock;
        std::condition_variable Opened;
        bool Open = false;
    };
    auto gate = std::make_shared<TGate>();
    TThreadPool& pool = TThreadPool::Default();
    for (int i = 0; i < pool.MaxThreads(); ++i)
        pool.Queue([gate] {
            std::unique_lock lock(gate->Lock);
            gate->Opened.wait(lock, [&] { return gate->Open; });
        });
    const auto task = FAdapter->InvokeAsync(CheckAlive);
    task->Cancel();
    {
        // Open is set under the lock, so a waiting thread cannot check it and then miss the
        // notify.
        std::lock_guard lock(gate->Lock);
        gate->Open = true;
    }
    gate->Opened.notify_all();
    ASSERT_TRUE(task->Wait(Guard));
    EXPECT_EQ(task->GetStatus(), TTaskStatus::Canceled);
    // The cancelled call never ran, so it created no proxy and the fake saw nothing.
    EXPECT_TRUE(FAdapter->Objects.empty());
    EXPECT_EQ(FFake.Calls(), std::vector<TCall>());
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList()) << Lines().toStdString();
}

// A service error must give rcErrorException with the error's text as message and no value, and
// log one Error line, whether called synchronously or on a task.
TEST_F(ComServiceAdapterTest, TheServicesErrorGives254WithItsMessage) {
    FFake.SetError("CheckUpdates", "Access violation at address 0");
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FLog->Clear();
        const TIPCResult result = Call(async, CheckUpdates);
        EXPECT_EQ(result.Code, rcErrorException);
        EXPECT_EQ(result.Msg, "Access violation at address 0");
        EXPECT_TRUE(result.Value.IsUnassigned());
        EXPECT_EQ(FLog->Lines(TLogLevel::Error),
                  QStringList{Failure + "[EDBusCallError] Access violation at address 0"});
    }
}

// The fake dies during the call, which must give rcErrorException with some message. The next call
// must start a fresh fake through bus activation, seen by its new process id; a fresh fake reports
// not connected.
TEST_F(ComServiceAdapterTest, AServiceThatDiesInTheCallGives254AndTheNextCallStartsItAgain) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FLog->Clear();
        const qint64 first = FFake.Pid();
        FFake.AbortAtNextCall("CheckUpdates");
        const TIPCResult died = Call(async, CheckUpdates);
        EXPECT_EQ(died.Code, rcErrorException);
        EXPECT_FALSE(died.Msg.isEmpty());
        EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList{Failure + "[EDBusCallError] " + died.Msg});

        // The fresh fake answers with its own state, not connected.
        if (async)
            EXPECT_EQ(Call(true, CheckAlive).Code, rcOK);
        else
            EXPECT_EQ(FAdapter->GetSystemState().ConnectionSate, rcStateNotConnected);
        EXPECT_NE(FFake.Pid(), first);
    }
}

TEST_F(ComServiceAdapterTest, AUserOutsideTheGroupIsRefusedByTheBus) {
    // setpriv runs the peer as another user with no supplementary groups, so the bus policy
    // refuses the call before the fake sees it.
    ChildProcess peer(QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                  TestBinFolder() + "/adapter_peer"});
    const QString result = peer.ReadLine();
    const QString error = peer.ReadLine();
    // dbus-daemon's text of AccessDenied.
    ASSERT_TRUE(result.startsWith("254 Rejected send message")) << result.toStdString();
    // The peer prints "<code> <msg>"; mid(4) drops the code and its space, leaving the message the
    // Error line must carry.
    EXPECT_EQ(error, Failure + "[EDBusCallError] " + result.mid(4));
    // An empty read within 1000 ms means the peer wrote no second Error line.
    EXPECT_EQ(peer.ReadLine(1000), QString()); // one Error line
    EXPECT_EQ(FFake.Calls(), std::vector<TCall>());
}

// With no fake registered nothing can be activated, so the call fails: no update, exactly one
// Error line, and the default state.
TEST(ComServiceAdapter, AServiceThatCannotBeReachedIsNoUpdateAndOneErrorLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the private system bus";
    ScopedRoot root;
    TPrivateBus bus; // nothing can be activated on it
    ASSERT_TRUE(bus.IsRunning());
    auto log = std::make_shared<RecordingLogger>();
    auto adapter = std::make_shared<TComServiceAdapter>();
    adapter->FLog = log;
    EXPECT_FALSE(adapter->IsUpdateAvailable());
    const QStringList errors = log->Lines(TLogLevel::Error);
    ASSERT_EQ(errors.size(), 1) << log->Lines().join('\n').toStdString();
    EXPECT_TRUE(errors.first().startsWith(Failure + "[EDBusCallError] ")) << errors.first().toStdString();
    EXPECT_EQ(adapter->GetSystemState(), TSystemState());
}

// RetrieveResult gives back the value of an rcOK result. An rcUndefined one raises Exception whose
// message is the code's description, CRLF, then the result's own message.
TEST(ComServiceAdapter, RetrieveResultRefusesAnUndefinedResult) {
    TComServiceAdapter adapter;
    EXPECT_EQ(adapter.RetrieveResult({rcOK, "", "1.2.3"}).ToString(), "1.2.3");
    try {
        adapter.RetrieveResult({rcUndefined, "no answer"});
        FAIL() << "an undefined result must raise";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), IPCResultDescription[rcUndefined] + "\r\nno answer");
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
