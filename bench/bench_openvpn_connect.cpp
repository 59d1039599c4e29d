// In the network lab: the time from the OpenVPN manager's Connect to its OnConnect, beside the time a bare
// "openvpn --config" run takes to "Initialization Sequence Completed" against the same server, in the same
// run, and their ratio. The manager waits only for OpenVPN: the management socket, its greeting and the
// reply to each command (the waits left are named in the label). Needs root.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "BenchLab.h"
#include "FileHelpers.h"
#include "Lab.h"
#include "OpenVPNTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_ConnectBesideBareOpenVPN(benchmark::State& state) {
    if (!GLab) {
        state.SkipWithError(GUnavailable.toStdString().c_str());
        return;
    }
    ScopedRoot root;
    TOpenVPNStack stack;
    const QString server = QStringLiteral("Lab-UDP");
    FileHelpers::ReplaceFile(stack.ProfilePath(server), GLab->Profile(TLabPath::Udp).toUtf8());
    QTemporaryDir bare;
    const QString profile = bare.filePath(QStringLiteral("bare.ovpn"));
    const QString auth = bare.filePath(QStringLiteral("bare.auth"));
    FileHelpers::ReplaceFile(profile, GLab->Profile(TLabPath::Udp).toUtf8());
    FileHelpers::ReplaceFile(auth, (GLab->User() + u'\n' + GLab->Password() + u'\n').toUtf8());
    Clock::time_point connectedAt;
    stack.Manager->SetOnConnect([&](TOpenVPNStateEx) { connectedAt = Clock::now(); });

    double manager = 0, plain = 0;
    int round = 0;
    for (auto _ : state) {
        connectedAt = {};
        const auto start = Clock::now();
        stack.Manager->Connect(server, GLab->User(), GLab->Password());
        if (!ProcessEventsUntil([&] { return connectedAt != Clock::time_point{}; })) {
            state.SkipWithError("the manager did not connect");
            break;
        }
        const auto managerTime = connectedAt - start;
        stack.Manager->Disconnect(true);

        const auto bareStart = Clock::now();
        TLabProcess client({"openvpn", "--config", profile, "--auth-user-pass", auth, "--auth-retry", "none"},
                           bare.filePath(QStringLiteral("bare-%1.log").arg(++round)), bare.path());
        if (!client.WaitForOutput(QStringLiteral("Initialization Sequence Completed"),
                                  std::chrono::seconds(30))) {
            state.SkipWithError("the bare OpenVPN client did not connect");
            break;
        }
        const auto bareTime = Clock::now() - bareStart;
        client.Kill();

        state.SetIterationTime(std::chrono::duration<double>(managerTime).count());
        manager += Ms(managerTime);
        plain += Ms(bareTime);
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.counters["manager_ms"] = manager / n;
    state.counters["bare_openvpn_ms"] = plain / n;
    state.counters["ratio"] = manager / plain;
    state.SetLabel("waits: socket accepts (10 ms retries), greeting, 5 replies; no fixed pause");
}
BENCHMARK(BM_ConnectBesideBareOpenVPN)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunLabBenchmarks(argc, argv);
}
