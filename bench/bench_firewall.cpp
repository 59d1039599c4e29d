// Installing (tunnel rule and WebRTC ports) and removing the firewall rules through TzelWindowsFirewall,
// beside libnftables in this process running the same JSON documents that the firewall committed (echoed,
// as the firewall has them), in turns in one run. Each runs in a network namespace of the benchmark's own,
// so that the floor's transactions do not change the ruleset the firewall knows, as nothing else changes
// the service's. Judged by the median of the rounds' ratios (goal at most 1.1). Needs root.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <vector>

#include "BenchFigures.h"
#include "zelWindowsFirewall.h"

using namespace Quelmar;
using Quelmar::Bench::Median;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

const QString kTunnel = QStringLiteral("VPN Server Tunnel");
const QString kWebRTC = QStringLiteral("WebRTC Block");
constexpr double kGoal = 1.1;
std::string GUnavailable;
// The namespaces of the firewall and of the floor.
int GOursNs = -1, GFloorNs = -1;

void Enter(int ns) {
    if (::setns(ns, CLONE_NEWNET) != 0) std::abort();
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// This thread's processor time, the kernel's share included: what a loaded machine does not add to.
double CpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void Install(TzelWindowsFirewall& firewall) {
    firewall.IPTunnelCreate(kTunnel, IPv4("198.18.0.1"));
    firewall.PortsLock(kWebRTC, QStringLiteral("3478,19302"));
}

void Remove(TzelWindowsFirewall& firewall) {
    firewall.IPTunnelRemove(kTunnel);
    firewall.PortsUnlock(kWebRTC);
}

void BM_InstallAndRemoveBesideLibnftables(benchmark::State& state) {
    if (!GUnavailable.empty()) {
        state.SkipWithError(GUnavailable.c_str());
        return;
    }
    Enter(GFloorNs);
    const auto nft = TNftables::Open();
    Enter(GOursNs);
    std::vector<json> documents;
    TzelWindowsFirewall firewall;
    firewall.SetTranscript([&](const json& document) { documents.push_back(document); });
    // The first round lists the table, as a service starting with rules of an earlier run does.
    Install(firewall);
    Remove(firewall);
    const std::vector<json> round = documents;

    // The table is gone after each round, so its handles begin anew: every round runs the same documents.
    // The two take turns at going first.
    double ours = 0, floor = 0, oursCpu = 0, floorCpu = 0;
    std::vector<double> ratios;
    bool oursFirst = true;
    for (auto _ : state) {
        const auto runOurs = [&] {
            Enter(GOursNs);
            documents.clear();
            const auto start = Clock::now();
            const double cpu = CpuMs();
            Install(firewall);
            Remove(firewall);
            oursCpu += CpuMs() - cpu;
            return Clock::now() - start;
        };
        const auto runFloor = [&] {
            Enter(GFloorNs);
            const auto start = Clock::now();
            const double cpu = CpuMs();
            for (const json& document : round)
                nft->Run(document, true);
            floorCpu += CpuMs() - cpu;
            return Clock::now() - start;
        };
        Clock::duration oursTime{}, floorTime{};
        if (oursFirst) {
            oursTime = runOurs();
            floorTime = runFloor();
        } else {
            floorTime = runFloor();
            oursTime = runOurs();
        }
        oursFirst = !oursFirst;
        if (documents != round) {
            state.SkipWithError("the firewall ran other documents than in the first round");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(oursTime).count());
        ours += Ms(oursTime);
        floor += Ms(floorTime);
        ratios.push_back(Ms(oursTime) / Ms(floorTime));
    }
    const double n = double(state.iterations());
    if (n == 0 || ratios.empty()) return;
    const double ratio = Median(ratios);
    state.counters["ours_ms"] = ours / n;
    state.counters["libnftables_ms"] = floor / n;
    state.counters["ratio"] = ratio;
    state.counters["mean_ratio"] = ours / floor;
    state.counters["cpu_ratio"] = oursCpu / floorCpu;
    std::printf(
        "Firewall install and removal, %zu rounds: mean %.2f ms, libnftables on the same %zu documents "
        "%.2f ms; median of the rounds' ratios %.2fx (goal at most %.1fx: %s); ratio of the means %.2fx, "
        "in processor time %.2fx\n",
        ratios.size(), ours / n, round.size(), floor / n, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED",
        ours / floor, oursCpu / floorCpu);
}
BENCHMARK(BM_InstallAndRemoveBesideLibnftables)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int* ns : {&GOursNs, &GFloorNs}) {
        if (::unshare(CLONE_NEWNET) != 0) {
            GUnavailable = "needs root for network namespaces of its own";
            break;
        }
        *ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
