// UpdateServersLoad as a client waits for it, through the real service program on a private bus, with
// 1,000, 5,000 and 20,000 range profiles and a load-list line for each server (the fake provider serves
// it). The first call of each size loads the catalogue and is not timed. While each call runs, the first
// too, a second client calls CheckAlive back to back: the slowest answer is the longest the owner thread was
// kept from other callers. Beside it, the slowest CheckAlive of as long a stretch with no update running:
// the pauses the machine gives any program. Goals: the cost per server at 20,000 at most 1.5 times that at
// 1,000, and no CheckAlive slower than 50 ms during the timed calls.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchService.h"
#include "QuelmarSvcLib_TLB.h"

using namespace Quelmar;
using namespace Quelmar::Bench;
using namespace Quelmar::Testing;

namespace {

constexpr int kSizes[] = {1000, 5000, 20000};
constexpr int kTimedCalls = 5;
constexpr double kGrowthGoal = 1.5;
constexpr double kCheckAliveGoalMs = 50;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CheckAlive calls of one stretch.
struct TCheckAlives {
    double SlowestMs = 0;
    int Count = 0;
    void Add(const TCheckAlives& other) {
        SlowestMs = std::max(SlowestMs, other.SlowestMs);
        Count += other.Count;
    }
};

struct TSizeFigures {
    double MedianMs = 0;
    TCheckAlives FirstUpdate;
    TCheckAlives Timed;
    TCheckAlives Idle;
};

QDBusMessage Method(const QString& name) {
    return QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                          QuelmarSvcLib::InterfaceName, name);
}

// CheckAlive back to back on the other connection until Done says so (checked after each answer, so at least
// one is asked); false with the reason on State.
template <class F>
bool CheckAliveUntil(benchmark::State& state, QDBusConnection& other, F done, TCheckAlives& figures) {
    do {
        const Clock::time_point asked = Clock::now();
        const QDBusMessage alive = other.call(Method(QStringLiteral("CheckAlive")), QDBus::Block, 600000);
        figures.SlowestMs = std::max(figures.SlowestMs, MsSince(asked));
        ++figures.Count;
        if (alive.type() != QDBusMessage::ReplyMessage) {
            Skip(state, "CheckAlive: " + alive.errorMessage());
            return false;
        }
    } while (!done());
    return true;
}

// An UpdateServersLoad with CheckAlive asked beside it; its time in Ms. False with the reason on State.
bool UpdateBesideCheckAlive(benchmark::State& state, QDBusConnection& other, double& ms,
                            TCheckAlives& figures) {
    const Clock::time_point start = Clock::now();
    QDBusPendingCall update =
        GService->Session->Bus().asyncCall(Method(QStringLiteral("UpdateServersLoad")), 600000);
    // Replies are read on the bus connections' own thread: the pending call finishes without this thread
    // serving events.
    if (!CheckAliveUntil(
            state, other, [&] { return update.isFinished(); }, figures))
        return false;
    ms = MsSince(start);
    if (update.isError()) {
        Skip(state, "UpdateServersLoad: " + update.error().message());
        return false;
    }
    const TCOMResult result = qdbus_cast<TCOMResult>(update.reply().arguments().value(0));
    if (result.Code != rcOK) {
        Skip(state, "UpdateServersLoad: " + result.Msg);
        return false;
    }
    return true;
}

// The service loaded with Count profiles; false with the reason on State.
bool TimeSize(benchmark::State& state, QDBusConnection& other, int count, TSizeFigures& figures) {
    TServiceSession& session = *GService->Session;
    session.StopService();
    QByteArray loads;
    WriteRangeProfiles(session.ProfileFolder(), count, loads);
    GService->Provider->Put(QStringLiteral("load.txt"), loads);
    // Activates the service, which learns its public address; the first update loads the catalogue.
    const TCOMResult system = CallService(QStringLiteral("GetSystemState"));
    if (system.Code != rcOK || !system.Value.ToString().contains(kPublicIP)) {
        Skip(state, "GetSystemState: " + system.Msg + u' ' + system.Value.ToString());
        return false;
    }
    if (!session.ConnectPipe()) {
        state.SkipWithError("the service's pipe does not answer");
        return false;
    }
    double firstMs = 0;
    if (!UpdateBesideCheckAlive(state, other, firstMs, figures.FirstUpdate)) return false;

    std::vector<double> times;
    for (int i = 0; i < kTimedCalls; ++i)
        if (!UpdateBesideCheckAlive(state, other, times.emplace_back(), figures.Timed)) return false;
    // As long again with nothing running beside.
    double timedMs = 0;
    for (const double ms : times)
        timedMs += ms;
    const Clock::time_point idle = Clock::now();
    if (!CheckAliveUntil(
            state, other, [&] { return MsSince(idle) >= timedMs; }, figures.Idle))
        return false;
    std::sort(times.begin(), times.end());
    figures.MedianMs = times[times.size() / 2];
    std::printf("  %d servers: UpdateServersLoad median %.1f ms of %d (%.2f us a server), slowest CheckAlive "
                "%.1f ms of %d; the first update (loading the catalogue) %.1f ms, slowest CheckAlive %.1f ms "
                "of %d; with no update running, slowest CheckAlive %.1f ms of %d\n",
                count, figures.MedianMs, kTimedCalls, figures.MedianMs * 1000 / count,
                figures.Timed.SlowestMs, figures.Timed.Count, firstMs, figures.FirstUpdate.SlowestMs,
                figures.FirstUpdate.Count, figures.Idle.SlowestMs, figures.Idle.Count);
    return true;
}

void BM_UpdateServersLoad(benchmark::State& state) {
    if (!GService->Unavailable.isEmpty()) {
        Skip(state, GService->Unavailable);
        return;
    }
    // CheckAlive from a connection of its own, as another client's call would come.
    QDBusConnection other = QDBusConnection::connectToBus(GService->Session->BusAddress(),
                                                          QStringLiteral("bench-servers-load-other"));
    if (!other.isConnected()) {
        state.SkipWithError("a second bus connection failed");
        return;
    }
    TSizeFigures figures[std::size(kSizes)];
    for (auto _ : state)
        for (std::size_t i = 0; i < std::size(kSizes); ++i)
            if (!TimeSize(state, other, kSizes[i], figures[i])) return;
    GService->Session->StopService();
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-servers-load-other"));

    const double perServerSmall = figures[0].MedianMs / kSizes[0];
    const double perServerLarge = figures[2].MedianMs / kSizes[2];
    const double growth = perServerLarge / perServerSmall;
    TCheckAlives first, timed, idle;
    for (const TSizeFigures& f : figures) {
        first.Add(f.FirstUpdate);
        timed.Add(f.Timed);
        idle.Add(f.Idle);
    }
    const double slowest = timed.SlowestMs;
    for (std::size_t i = 0; i < std::size(kSizes); ++i)
        state.counters["ms_" + std::to_string(kSizes[i])] = figures[i].MedianMs;
    state.counters["per_server_growth"] = growth;
    state.counters["slowest_CheckAlive_ms"] = slowest;
    state.counters["first_update_CheckAlive_ms"] = first.SlowestMs;
    state.counters["idle_CheckAlive_ms"] = idle.SlowestMs;
    std::printf("UpdateServersLoad: cost per server at %d %.2fx that at %d (goal at most %.1fx: %s); slowest "
                "CheckAlive during it %.1f ms (goal at most %.0f ms: %s), during the first updates %.1f ms; "
                "with no update running %.1f ms (the machine's own pauses; no goal)\n",
                kSizes[2], growth, kSizes[0], kGrowthGoal, growth <= kGrowthGoal ? "met" : "MISSED", slowest,
                kCheckAliveGoalMs, slowest <= kCheckAliveGoalMs ? "met" : "MISSED", first.SlowestMs,
                idle.SlowestMs);
}
BENCHMARK(BM_UpdateServersLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunServiceBenchmarks(argc, argv);
}
