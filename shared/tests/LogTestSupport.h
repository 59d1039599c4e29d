#pragma once
// A logger that keeps what it is sent, for tests; safe to log to from several threads.

#include <QStringList>
#include <mutex>
#include <vector>

#include "Logging.h"

namespace Quelmar::Testing {

class RecordingLogger : public ILogger {
public:
    bool IsEnabled(TLogLevel, TLogEventTypes) const override { return true; }
    void Log(TLogEvent event) override {
        std::lock_guard lock(FLock);
        FLevels.push_back(event.Level);
        FLines << TLogAppenderBase::FormatMessage(event);
    }
    // The messages as the appenders format them, with the exception after ": ".
    QStringList Lines() const {
        std::lock_guard lock(FLock);
        return FLines;
    }
    std::vector<TLogLevel> Levels() const {
        std::lock_guard lock(FLock);
        return FLevels;
    }
    // The lines that contain the text.
    QStringList Matching(const QString& text) const { return Lines().filter(text); }
    void Clear() {
        std::lock_guard lock(FLock);
        FLines.clear();
        FLevels.clear();
    }

private:
    mutable std::mutex FLock;
    QStringList FLines;
    std::vector<TLogLevel> FLevels;
};

} // namespace Quelmar::Testing
