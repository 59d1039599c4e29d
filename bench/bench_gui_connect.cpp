// In the lab and a private desktop session: the time from the double-click on a server in the real manager
// to its "Connected" label, beside the service's own time from a Connect call to code 30 on its pipe, in
// the same run against the same server. Goal: the manager's at most 1.1 times the service's (the manager
// adds one D-Bus call and one pipe message), judged by the median of the rounds' ratios. The manager's time
// is taken inside it by the probe's watch; the service's by this program, which gets the service's records as
// the manager does. Needs root; built only in the tree with the test probe.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "JourneySession.h"
#include "ProbeClient.h"
#include "Quelmar.IPC.Core.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using Quelmar::Bench::Median;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

constexpr int ConnectMs = 120000;
constexpr double kGoal = 1.1;
TJourneySession* GJourney = nullptr;
QString GUnavailable;

double Ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_GuiConnectBesideService(benchmark::State& state) {
    if (!GJourney) {
        state.SkipWithError(GUnavailable.toStdString().c_str());
        return;
    }
    TJourneySession& journey = *GJourney;
    const QString server = TJourneySession::Frankfurt;
    journey.WriteSettings(true);
    const QString credentials = journey.Service().Seal(journey.Lab().User(), journey.Lab().Password());
    auto desktop = journey.NewDesktop();
    if (!desktop->IsRunning()) {
        state.SkipWithError("the desktop session did not start");
        return;
    }
    TSessionProcess& manager = desktop->Start(QStringLiteral("Quelmar"), {}, true);
    TProbeClient probe(*desktop, manager, QStringLiteral("manager"));
    const auto text = [&](const char* name) {
        return probe.Find(QString::fromLatin1(name)).value("text", "");
    };
    // While the window is busy its overlay takes the mouse and a click does nothing.
    const auto idle = [&] {
        return WaitFor([&] { return !probe.Find("pnlTopHover").value("visible", false); }, ConnectMs);
    };
    QStringList names;
    if (!WaitFor(
            [&] {
                names.clear();
                for (const json& row : probe.Act("cells", "grdServers").value("rows", json::array()))
                    names << QString::fromStdString(row[1].get<std::string>());
                return probe.Find("grdServers").value("visible", false) && names.contains(server) &&
                       !probe.Find("pnlTopHover").value("visible", false);
            },
            ConnectMs)) {
        state.SkipWithError("the manager did not show the server list");
        return;
    }
    if (!journey.Service().ConnectPipe()) {
        state.SkipWithError("no pipe to the service");
        return;
    }
    const auto& records = journey.Service().Records();
    const auto serviceRecord = [&](qsizetype from, int code) {
        for (qsizetype i = from; i < records.size(); ++i)
            if (records[i].Code == code) return true;
        return false;
    };
    // Serves this program's events meanwhile, so its pipe client takes the service's records as they come
    // and never reads an earlier connection's ones late. A check that asks the manager runs every 20 ms, so
    // as not to take its time; one that reads the records here runs each time.
    const auto await = [](const std::function<bool()>& done, int everyMs = 20) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectMs);
        auto ask = Clock::now();
        while (Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (Clock::now() >= ask) {
                if (done()) return true;
                ask = Clock::now() + std::chrono::milliseconds(everyMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // Both halves of a round start from the same place: the last connection ended (code 31 read here),
    // the manager showing it, and no OpenVPN process left.
    const auto ended = [&](qsizetype from) {
        return await([&] {
            return serviceRecord(from, rcEventAppDisconnected) &&
                   text("lblConnectionVPNValue") == "Not Connected" &&
                   journey.Running(QStringLiteral("openvpn")).isEmpty();
        });
    };

    // Timed inside the manager: from the moment the double-click is delivered to the first moment the
    // label reads "Connected".
    const auto watched = [&] { return probe.Request({{"action", "watched"}}); };

    std::vector<double> gui, service, ratios;
    for (auto _ : state) {
        idle();
        qsizetype from = records.size();
        probe.Act("watch", "lblConnectionVPNValue", {{"text", "Connected"}});
        probe.Act("doubleClick", "grdServers", {{"row", names.indexOf(server)}, {"column", 1}});
        if (!await([&] { return watched().value("seen", qint64(-1)) >= 0; })) {
            state.SkipWithError("the manager did not connect");
            break;
        }
        const json moments = watched();
        const auto guiTime =
            std::chrono::nanoseconds(moments.value("seen", qint64(0)) - moments.value("acted", qint64(0)));
        idle();
        probe.Act("click", "btnConnect");
        if (!ended(from)) {
            state.SkipWithError("the manager did not disconnect");
            break;
        }

        from = records.size();
        const auto serviceStart = Clock::now();
        journey.Service().Call(QStringLiteral("Connect"), {server, credentials});
        if (!await([&] { return serviceRecord(from, rcEventAppConnected); }, 0)) {
            state.SkipWithError("the service did not connect");
            break;
        }
        const auto serviceTime = Clock::now() - serviceStart;
        journey.Service().Call(QStringLiteral("Disconnect"));
        if (!ended(from)) {
            state.SkipWithError("the service did not disconnect");
            break;
        }

        state.SetIterationTime(std::chrono::duration<double>(guiTime).count());
        gui.push_back(Ms(guiTime));
        service.push_back(Ms(serviceTime));
        ratios.push_back(gui.back() / service.back());
    }
    if (ratios.empty()) return;
    const double ratio = Median(ratios);
    state.counters["gui_ms"] = Median(gui);
    state.counters["service_ms"] = Median(service);
    state.counters["ratio"] = ratio;
    std::printf(
        "Connect from the manager's double-click to \"Connected\", median of %zu rounds: %.1f ms beside the "
        "service's own %.1f ms; median of the rounds' ratios %.2fx (goal at most %.1fx: %s)\n",
        ratios.size(), Median(gui), Median(service), ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
}
BENCHMARK(BM_GuiConnectBesideService)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<TJourneySession> journey;
    GUnavailable = TLab::Unavailable();
    if (GUnavailable.isEmpty()) {
        try {
            // Before any thread: the service harness enters the lab's client namespace.
            journey = std::make_unique<TJourneySession>(false);
            GJourney = journey.get();
        } catch (const std::exception& e) {
            GUnavailable = QString::fromLocal8Bit(e.what());
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GJourney = nullptr;
    return 0;
}
