#pragma once
// Where a module reports its problems (one line each) until the logging connects: stderr by default.

#include <QString>
#include <functional>
#include <mutex>

namespace Quelmar {

class TReportHook {
public:
    // A null hook restores stderr.
    void Set(std::function<void(const QString&)> hook);
    void Report(const QString& message) const;

private:
    mutable std::mutex FLock;
    std::function<void(const QString&)> FHook;
};

} // namespace Quelmar
