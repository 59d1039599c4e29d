/*
 * Keeps one replaceable report function under a mutex; when none is set, messages go to stderr.
 */
#include "ReportHook.h"

#include <cstdio>

namespace Quelmar {

void TReportHook::Set(std::function<void(const QString&)> hook) {
    std::lock_guard lock(FLock);
    FHook = std::move(hook);
}

void TReportHook::Report(const QString& message) const {
    // The hook is called outside the lock, so it may itself call Set or Report.
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(FLock);
        hook = FHook;
    }
    if (hook)
        hook(message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace Quelmar
