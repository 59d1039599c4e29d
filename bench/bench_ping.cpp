// In the network lab: a ping run over 1,000 addresses of 198.18.32.0/22, 50 answered after 10 ms by the
// ICMP responder, 950 silent, time-out 2000 ms. Reports the time from Execute to OnPingFinished over the
// pacing floor (5 ms per request plus one time-out; goal at most 1.05, judged by the median of five
// rounds), and the CPU time of the process (the worker; the main thread only waits) beside that of fping
// over the same list, spacing and time-out, in the same round (no goal). Needs root and fping.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <vector>

#include "BenchFigures.h"
#include "BenchLab.h"
#include "Lab.h"
#include "TestSupport.h"
#include "uPing.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using Quelmar::Bench::Median;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAddresses = 1000;
// Every 20th index is answered (0, 20, …, 980), which gives 50 of the 1,000 addresses.
constexpr int kAnsweredEvery = 20;
constexpr int kTimeoutMs = 2000;
constexpr double kGoal = 1.05;
// A /22 holds 1,024 addresses, so offsets 0 to 999 from its first address all fall inside it.
const QString kRange = QStringLiteral("198.18.32.0/22");

IPv4 Address(int i) {
    return IPv4(std::uint32_t(IPv4("198.18.32.0").Raw()) + std::uint32_t(i));
}

// Sums user and system time in milliseconds. RUSAGE_SELF covers every thread of the process,
// including the sender's worker. RUSAGE_CHILDREN counts only children that have ended and been
// waited for.
double CpuMs(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    // Example: 1 s user plus 250,000 µs system gives 1,000 + 250 = 1,250 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_PingRunBesideFping(benchmark::State& state) {
    if (!GLab) {
        state.SkipWithError(GUnavailable.toStdString().c_str());
        return;
    }
    QTemporaryDir dir;
    std::vector<IPv4> servers;
    QStringList answers;
    QByteArray list;
    // One pass builds three inputs: the sender's list, fping's file with one address per line, and
    // the responder's "address=10" arguments for the answered addresses.
    for (int i = 0; i < kAddresses; ++i) {
        servers.push_back(Address(i));
        list += Address(i).ToString().toUtf8() + '\n';
        if (i % kAnsweredEvery == 0) answers << Address(i).ToString() + QStringLiteral("=10");
    }
    const QString listFile = dir.filePath(QStringLiteral("targets"));
    QFile file(listFile);
    // A short write counts as a failure, as an unopened file does.
    if (!file.open(QIODevice::WriteOnly) || file.write(list) != list.size()) {
        state.SkipWithError("cannot write the target list");
        return;
    }
    file.close();
    // The current value is kept so that the cleanup at the end can restore it.
    const QString echoOff = GLab->RunInServer({"sysctl", "-n", "net.ipv4.icmp_echo_ignore_all"}).trimmed();
    GLab->RunInServer({"sysctl", "-w", "net.ipv4.icmp_echo_ignore_all=1"});
    // The local route takes the whole /22 in the server. With the kernel's own echo replies
    // switched off by the line above, only the responder answers, and only for the addresses it
    // was given.
    GLab->RunInServer({"ip", "route", "add", "local", kRange, "dev", "lo"});
    {
        // The responder is built beside the test programs.
        TLabProcess responder(QStringList{TestBinFolder() + "/../tests/icmp_responder"} + answers,
                              dir.filePath(QStringLiteral("responder.log")), QString(),
                              GLab->ServerNamespace());
        // On a failed start the loop is skipped, but the route and the setting are still restored
        // below.
        if (!responder.WaitForOutput(QStringLiteral("ready"), std::chrono::seconds(10))) {
            state.SkipWithError("the responder did not start");
        } else {
            // Example: with 5 ms pacing, 5 × 1,000 + 2,000 = 7,000 ms.
            const double floorMs = TPingSender::PacingMs * kAddresses + kTimeoutMs;
            std::vector<double> ratios, senderCpu, fpingCpu, cpuRatios;
            int round = 0;
            for (auto _ : state) {
                TPingSender sender(servers);
                sender.SetTimeout(kTimeoutMs);
                std::mutex lock;
                std::condition_variable ended;
                // A zero time point means "not finished yet". The wait's predicate also covers a
                // callback that fires before the wait begins.
                Clock::time_point finishedAt{};
                // Runs on the sender's thread, so finishedAt is written under the lock.
                sender.SetOnPingFinished([&] {
                    std::lock_guard guard(lock);
                    finishedAt = Clock::now();
                    ended.notify_all();
                });
                const double cpuBefore = CpuMs(RUSAGE_SELF);
                const auto start = Clock::now();
                if (!sender.Execute()) {
                    state.SkipWithError("Execute refused");
                    // The break still lets the cleanup below run.
                    break;
                }
                {
                    std::unique_lock guard(lock);
                    ended.wait(guard, [&] { return finishedAt != Clock::time_point{}; });
                }
                senderCpu.push_back(CpuMs(RUSAGE_SELF) - cpuBefore);
                const double elapsed = std::chrono::duration<double, std::milli>(finishedAt - start).count();
                // Example: 7,350 ms over a 7,000 ms floor gives 1.05, just at the goal.
                ratios.push_back(elapsed / floorMs);
                state.SetIterationTime(elapsed / 1e3);

                const double childBefore = CpuMs(RUSAGE_CHILDREN);
                // Same spacing and time-out as the sender, with no retries (-r 0), reading the
                // same target list.
                TLabProcess fping({"fping", "-q", "-r", "0", "-i", QString::number(TPingSender::PacingMs),
                                   "-t", QString::number(kTimeoutMs), "-f", listFile},
                                  dir.filePath(QStringLiteral("fping-%1.log").arg(++round)));
                // fping's processor time is read only after it has exited, since RUSAGE_CHILDREN
                // adds a child only once it has ended.
                if (!fping.WaitForExit(std::chrono::seconds(60))) {
                    state.SkipWithError("fping did not end");
                    break;
                }
                fpingCpu.push_back(CpuMs(RUSAGE_CHILDREN) - childBefore);
                cpuRatios.push_back(senderCpu.back() / fpingCpu.back());
            }
            // Holds entries only when at least one round ran both the sender and fping to the end.
            if (!cpuRatios.empty()) {
                const double ratio = Median(ratios);
                state.counters["elapsed_over_floor"] = ratio;
                state.counters["sender_cpu_ms"] = Median(senderCpu);
                state.counters["fping_cpu_ms"] = Median(fpingCpu);
                std::printf(
                    "Ping run over %d addresses, median of %zu rounds: %.0f ms from Execute to the end over "
                    "the pacing floor of %.0f ms, %.3fx (goal at most %.2fx: %s); processor time %.1f ms "
                    "beside fping's %.1f ms, %.2fx (no goal)\n",
                    kAddresses, ratios.size(), ratio * floorMs, floorMs, ratio, kGoal,
                    ratio <= kGoal ? "met" : "MISSED", Median(senderCpu), Median(fpingCpu),
                    Median(cpuRatios));
            }
        }
    }
    // Runs on every path after the setup, including skips, so the server is left as it was found.
    GLab->RunInServer({"ip", "route", "del", "local", kRange, "dev", "lo"});
    GLab->RunInServer({"sysctl", "-w", QStringLiteral("net.ipv4.icmp_echo_ignore_all=%1").arg(echoOff)});
}
BENCHMARK(BM_PingRunBesideFping)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunLabBenchmarks(argc, argv);
}
