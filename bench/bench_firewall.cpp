// Installing (tunnel rule and WebRTC ports) and removing the firewall rules through TzelWindowsFirewall,
// beside "nft -j -f" of the same rules as a child process and libnftables in this process on the same
// JSON, in one run and in a network namespace of the benchmark's own. Needs root.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include "zelWindowsFirewall.h"

using namespace Quelmar;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

extern char** environ;

namespace {

const QString kTunnel = QStringLiteral("VPN Server Tunnel");
const QString kWebRTC = QStringLiteral("WebRTC Block");
std::string GUnavailable;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void Install(TzelWindowsFirewall& firewall) {
    firewall.IPTunnelCreate(kTunnel, IPv4("198.18.0.1"));
    firewall.PortsLock(kWebRTC, QStringLiteral("3478,19302"));
}

void Remove(TzelWindowsFirewall& firewall) {
    firewall.IPTunnelRemove(kTunnel);
    firewall.PortsUnlock(kWebRTC);
}

// The commands that make the table as it is listed now.
json Recreate(TNftables& nft) {
    json commands = json::array();
    const json listing = nft.ListTable("inet", "quelmar").value();
    for (json item : listing)
        for (const char* kind : {"table", "chain", "rule"})
            if (item.contains(kind)) {
                item[kind].erase("handle");
                commands.push_back({{"add", {{kind, item[kind]}}}});
            }
    return {{"nftables", commands}};
}

bool RunNft(const std::string& file) {
    const char* argv[] = {"nft", "-j", "-f", file.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "nft", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_InstallAndRemoveBesideNft(benchmark::State& state) {
    if (!GUnavailable.empty()) {
        state.SkipWithError(GUnavailable.c_str());
        return;
    }
    TzelWindowsFirewall firewall;
    const auto nft = TNftables::Open();
    Install(firewall);
    const json install = Recreate(*nft);
    Remove(firewall);
    const json removal = {
        {"nftables", {{{"delete", {{"table", {{"family", "inet"}, {"name", "quelmar"}}}}}}}}};
    QTemporaryDir folder;
    const std::string installFile = folder.filePath(QStringLiteral("install.json")).toStdString();
    const std::string removalFile = folder.filePath(QStringLiteral("removal.json")).toStdString();
    std::ofstream(installFile) << install.dump();
    std::ofstream(removalFile) << removal.dump();

    double ours = 0, child = 0, inProcess = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Install(firewall);
        Remove(firewall);
        const auto oursTime = Clock::now() - start;

        start = Clock::now();
        if (!RunNft(installFile) || !RunNft(removalFile)) {
            state.SkipWithError("nft -j -f failed");
            break;
        }
        const auto childTime = Clock::now() - start;

        start = Clock::now();
        nft->Run(install);
        nft->Run(removal);
        const auto inProcessTime = Clock::now() - start;

        state.SetIterationTime(std::chrono::duration<double>(oursTime).count());
        ours += Ms(oursTime);
        child += Ms(childTime);
        inProcess += Ms(inProcessTime);
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.counters["ours_ms"] = ours / n;
    state.counters["nft_f_ms"] = child / n;
    state.counters["libnftables_ms"] = inProcess / n;
    state.counters["ratio_to_nft_f"] = ours / child;
    state.counters["ratio_to_libnftables"] = ours / inProcess;
    state.SetLabel("ours: 4 transactions, each after a listing of the table; the others: 2 without");
}
BENCHMARK(BM_InstallAndRemoveBesideNft)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (::unshare(CLONE_NEWNET) != 0) GUnavailable = "needs root for a network namespace of its own";
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
