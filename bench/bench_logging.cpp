// Cost of a log line written to the file, of an event the levels filter out, and of resolving a singleton.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "Logging.h"

using namespace Quelmar;

namespace {

// Fixture whose default logger passes Info, Warn, Error and Fatal events of the Text and Value
// types to one file appender. Members are built in declaration order, so dir exists before the
// constructor asks it for the file path, and it is destroyed last, after the logger and container
// that write into it.
struct Logging {
    QTemporaryDir dir;
    TContainer container;
    std::shared_ptr<ILogger> log;
    Logging() {
        // Debug is left out here and in every filter below, which is what BM_LogFilteredOut
        // measures.
        const TLogLevels levels{TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error, TLogLevel::Fatal};
        const TLogEventTypes types{TLogEventType::Text, TLogEventType::Value};
        LoadLoggingConfiguration(
            container,
            {.Controllers =
                 {{.Name = "default", .Levels = levels, .EventTypes = types, .Appenders = {"file"}}},
             .Loggers = {{.Name = "default", .Controller = "default", .Levels = levels, .EventTypes = types}},
             .Appenders = {{.Name = "file",
                            .ClassName = "TQuelmarFileAppender",
                            .Levels = levels,
                            .EventTypes = types,
                            .Properties = {{"FileName", dir.filePath("bench.log")}}}}});
        log = container.Resolve<ILogger>();
    }
};

void BM_LogLineToFile(benchmark::State& state) {
    // A function-local static is built once, by the first thread to arrive, and shared by every
    // thread that ThreadRange starts, so all threads write through one logger to one file.
    static Logging logging;
    const QString message = QStringLiteral("> Sat Nov  9 18:10:30 2022 Initialization Sequence Completed");
    for (auto _ : state)
        logging.log->Info(message);
}
BENCHMARK(BM_LogLineToFile)->ThreadRange(1, 8);

void BM_LogFilteredOut(benchmark::State& state) {
    // A separate static from the one above, so this benchmark has its own container and temporary
    // file.
    static Logging logging;
    const QString message = QStringLiteral("* Connection state");
    for (auto _ : state)
        logging.log->Debug(message);
}
BENCHMARK(BM_LogFilteredOut)->ThreadRange(1, 8);

// Registration and Build run before the timed loop, so only Resolve is measured; DoNotOptimize
// keeps its result from being dropped.
void BM_ResolveSingleton(benchmark::State& state) {
    TContainer c;
    c.RegisterType<TLogging>().AsSingleton();
    c.Build();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.Resolve<TLogging>());
}
BENCHMARK(BM_ResolveSingleton);

} // namespace
