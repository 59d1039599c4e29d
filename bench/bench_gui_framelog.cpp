// The connection log under a stream of service log lines, offscreen: GUI-thread time per line (the
// message through the frame's hook, then the layout and paint it causes) of a log already at its line cap,
// beside a bare text area with the same cap doing the same appends. Goals: at most twice the bare area,
// and no single line over 16 ms (one frame at 60 Hz); counter "max_ms" is the longest line.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "FrameLog.h"
#include "Quelmar.FMX.Application.h"

using namespace Quelmar;

namespace {

constexpr int Lines = 10000;
const QString Sample = QStringLiteral(
    "Mon Dec 14 15:05:09 2026 Data Channel: cipher 'AES-256-GCM', peer-id: 0, compression: off");

class TAppEvents : public IApplicationEvents {
public:
    TServiceMessageEvent& OnServiceMessage() override { return FEvent; }
    TServiceMessageEvent FEvent;
};

// Times each append with what it sets off on the GUI thread, and keeps the longest.
void TimeAppends(benchmark::State& state, const std::function<void(int)>& append) {
    double longest = 0;
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        append(i++);
        QCoreApplication::processEvents();
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        longest = std::max(longest, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["max_ms"] = longest * 1000;
}

void BM_FrameLog(benchmark::State& state) {
    auto events = std::make_shared<TAppEvents>();
    TfLog frame;
    frame.FAppEvents = events;
    frame.Initialize();
    frame.resize(640, 480);
    frame.show();
    TServiceMessage message;
    message.Code = rcEventLogConsole;
    for (int i = 0; i < TfLog::MaxLines; ++i) {
        message.Value = Sample;
        events->OnServiceMessage().Invoke(nullptr, message);
    }
    QCoreApplication::processEvents();
    TimeAppends(state, [&](int i) {
        message.Value = Sample + QString::number(i);
        events->OnServiceMessage().Invoke(nullptr, message);
    });
}
BENCHMARK(BM_FrameLog)->Iterations(Lines)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareTextArea(benchmark::State& state) {
    QPlainTextEdit area;
    area.setReadOnly(true);
    area.setMaximumBlockCount(TfLog::MaxLines);
    area.resize(640, 480);
    area.show();
    const QString stamp = QTime::currentTime().toString(QStringLiteral("[HH:mm:ss] "));
    for (int i = 0; i < TfLog::MaxLines; ++i)
        area.appendPlainText(stamp + Sample);
    QCoreApplication::processEvents();
    TimeAppends(state, [&](int i) {
        area.appendPlainText(QTime::currentTime().toString(QStringLiteral("[HH:mm:ss] ")) + Sample +
                             QString::number(i));
    });
}
BENCHMARK(BM_BareTextArea)->Iterations(Lines)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Inside the running state, where the frame takes service messages.
    QTimer::singleShot(0, [] {
        benchmark::RunSpecifiedBenchmarks();
        QCoreApplication::quit();
    });
    Application::Run(app);
    benchmark::Shutdown();
    return 0;
}
