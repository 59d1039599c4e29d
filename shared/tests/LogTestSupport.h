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
    // The messages of one level.
    QStringList Lines(TLogLevel wanted) const {
        std::lock_guard lock(FLock);
        QStringList lines;
        for (qsizetype i = 0; i < FLines.size(); ++i)
            if (FLevels[static_cast<std::size_t>(i)] == wanted) lines << FLines.at(i);
        return lines;
    }
    // How many messages are exactly the text.
    qsizetype Count(const QString& text) const { return Lines().count(text); }
    bool Contains(const QString& text) const { return Count(text) > 0; }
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
