#pragma once
// The start of the lab benchmarks: the process enters the lab's client namespace before any thread starts,
// then runs the benchmarks. Where no lab can be made, GLab stays null and GUnavailable says why, for each
// benchmark to skip with.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>
#include <memory>

#include "Lab.h"

namespace Quelmar::Testing {

inline TLab* GLab = nullptr;
inline QString GUnavailable;

inline int RunLabBenchmarks(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<TLab> lab;
    GUnavailable = TLab::Unavailable();
    if (GUnavailable.isEmpty()) {
        try {
            lab = std::make_unique<TLab>();
            lab->EnterClientNamespace();
            GLab = lab.get();
        } catch (const std::exception& e) {
            GUnavailable = QString::fromLocal8Bit(e.what());
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GLab = nullptr;
    return 0;
}

} // namespace Quelmar::Testing
