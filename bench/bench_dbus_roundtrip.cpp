// What the service's D-Bus layer adds to a call. One process makes blocking calls over the private bus to
// the idle service's CheckAlive and to its GetSystemState with the public address already known (nothing is
// downloaded), interleaved with calls to a trivial service whose method has the same signature and answers
// (1, "", "") at once. Goals: CheckAlive at most 1.2 times the trivial call, GetSystemState at most 2 times.
// The ratio is taken in process; one gdbus call's time is printed beside it, nearly all of it gdbus starting.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchFigures.h"
#include "BenchService.h"
#include "FakeServiceNames.h"
#include "QuelmarSvcLib_TLB.h"

using namespace Quelmar;
using namespace Quelmar::Bench;
using namespace Quelmar::Testing;

namespace {

constexpr double kCheckAliveGoal = 1.2;
constexpr double kSystemStateGoal = 2.0;

void BM_DBusRoundTrip(benchmark::State& state) {
    if (!GService->Unavailable.isEmpty()) {
        Skip(state, GService->Unavailable);
        return;
    }
    QDBusConnection& bus = GService->Session->Bus();
    // Activates the service and has it learn its public address, so that GetSystemState downloads nothing.
    const TCOMResult first = CallService(QStringLiteral("GetSystemState"));
    if (first.Code != rcOK || !first.Value.ToString().contains(kPublicIP)) {
        Skip(state, "GetSystemState: " + first.Msg + u' ' + first.Value.ToString());
        return;
    }
    ChildProcess trivial(TestBinFolder() + QStringLiteral("/trivial_bus_service"), {});
    if (trivial.ReadLine(30000) != QLatin1String("ready")) {
        state.SkipWithError("the trivial service did not start");
        return;
    }

    const auto call = [&](const QString& service, const QString& path, const QString& method) {
        return QDBusMessage::createMethodCall(service, path, QuelmarSvcLib::InterfaceName, method);
    };
    const QDBusMessage calls[] = {
        call(FakeServiceNames::ControlName, QStringLiteral("/Trivial"), QStringLiteral("CheckAlive")),
        call(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, QStringLiteral("CheckAlive")),
        call(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, QStringLiteral("GetSystemState")),
    };
    std::vector<double> micros[3];
    QString failure;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const QDBusMessage reply = bus.call(calls[i], QDBus::Block, 5000);
            micros[i].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            if (reply.type() != QDBusMessage::ReplyMessage && failure.isEmpty())
                failure = calls[i].service() + u' ' + calls[i].member() + QStringLiteral(": ") +
                          reply.errorMessage();
        }
    }
    if (!failure.isEmpty()) {
        Skip(state, failure);
        return;
    }

    // One gdbus call, process start included, for the demo's readers.
    std::vector<double> gdbus;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        QProcess::execute(QStringLiteral("gdbus"), {"call", "--system", "--dest", QuelmarSvcLib::ServiceName,
                                                    "--object-path", QuelmarSvcLib::ObjectPath, "--method",
                                                    QuelmarSvcLib::InterfaceName + ".CheckAlive"});
        gdbus.push_back(clock.nsecsElapsed() / 1e6);
    }

    const double trivialUs = Median(micros[0]), aliveUs = Median(micros[1]), stateUs = Median(micros[2]);
    state.counters["trivial_us"] = trivialUs;
    state.counters["CheckAlive_us"] = aliveUs;
    state.counters["GetSystemState_us"] = stateUs;
    state.counters["CheckAlive_ratio"] = aliveUs / trivialUs;
    state.counters["GetSystemState_ratio"] = stateUs / trivialUs;
    state.counters["gdbus_call_ms"] = Median(gdbus);
    std::printf(
        "D-Bus round trip, median of %zu interleaved calls each: trivial %.1f us, CheckAlive %.1f us "
        "(%.2fx, goal %.1fx: %s), GetSystemState %.1f us (%.2fx, goal %.1fx: %s); one gdbus call %.1f ms\n",
        micros[0].size(), trivialUs, aliveUs, aliveUs / trivialUs, kCheckAliveGoal,
        aliveUs / trivialUs <= kCheckAliveGoal ? "met" : "MISSED", stateUs, stateUs / trivialUs,
        kSystemStateGoal, stateUs / trivialUs <= kSystemStateGoal ? "met" : "MISSED", Median(gdbus));
}
BENCHMARK(BM_DBusRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return RunServiceBenchmarks(argc, argv);
}
