#pragma once
// The file appender that writes every log file of the system, and the log line format:
//
//     "hh:nn:ss:zzz" ": " <seven-character level tag> " " "[%5d] %s" CR LF, in UTF-8 without a byte-order
//     mark
//
// with the logging thread's id in the thread tag. Each line goes to the file with one write under the
// appender's lock, unbuffered: lines never interleave, a crash loses none, and a reader sees them at once.

#include <QByteArray>
#include <QString>
#include <mutex>

#include "Logging.h"

namespace Quelmar {


// Level tags by level, Unknown to Fatal.
extern const char* const LEVEL_FIXED[8];

class TQuelmarFileAppender : public TLogAppenderBase {
public:
    TQuelmarFileAppender() = default;
    ~TQuelmarFileAppender() override;

    QString FileName() const;
    // Creates the file anew (truncating an old one). Refuses a symbolic link and anything but a regular file
    // with EFCreateError; the file stays closed to child processes. An empty name closes the file.
    void SetFileName(const QString& fileName);
    // "FileName".
    void SetProperty(const QString& name, const QString& value) override;

    // The whole line, encoded.
    static QByteArray FormatBuffer(const TLogEvent& event);
    // FormatText; with an exception, FormatException after ": " (alone, without thread tag, for an empty
    // message).
    static QString FormatMsg(const TLogEvent& event);
    // "[%5d] %s" with the thread id and the body for the event's type.
    static QString FormatText(const TLogEvent& event);
    static QString FormatEntering(const QString& className, const QString& methodName);
    static QString FormatLeaving(const QString& className, const QString& methodName);
    static QString FormatMethodName(const QString& className, const QString& methodName);
    // Trace for Entering and Leaving, Debug for CallStack, else the event's own level.
    static TLogLevel GetLevelOverride(const TLogEvent& event);

protected:
    // Writes the line when enabled, with the event's type and the overriding level among this appender's.
    void DoSend(const TLogEvent& event) override;

private:
    mutable std::mutex FLock;
    int FHandle = -1;
    QString FFileName;
    bool FWriteFailed = false;
};

// The service's file appender; it writes exactly like its base.
class TThreadFileAppender : public TQuelmarFileAppender {};

} // namespace Quelmar
