/*
 * Writes formatted log lines to one file descriptor guarded by a mutex. SetFileName opens the new
 * file before it takes the lock, then swaps it in and closes the old one, so a refused name leaves
 * the old file in use. DoSend filters on the enabled state, the event type and the overridden
 * level. It builds the line outside the lock with the static Format helpers and writes it under
 * the lock. After a failed write, stderr is told once, and SetFileName clears that flag again.
 */
#include "Quelmar.Logging.h"

#include "FileHelpers.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quelmar {

// Indexed by the TLogLevel value; each tag is padded to seven characters so that the messages line
// up in one column.
const char* const LEVEL_FIXED[8] = {"[UNK]  ", "[TRACE]", "[DEBUG]", "[TEXT] ",
                                    "[INFO] ", "[WARN] ", "[ERROR]", "[FATAL]"};

namespace {

[[noreturn]] void RaiseCreateError(const QString& fileName, const QString& reason) {
    throw EFCreateError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, reason));
}

// Opened without following a symbolic link and without blocking on a FIFO; truncated only once it is
// known to be a regular file.
int OpenLogFile(const QString& fileName) {
    const QByteArray path = QFile::encodeName(fileName);
    // Mode 0644 applies only when the file is created; an existing file keeps its own permissions.
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW makes a final symbolic link fail with ELOOP, which gets its own message; any
        // other error gives the errno text.
        RaiseCreateError(fileName, error == ELOOP ? QStringLiteral("It is a symbolic link.")
                                                  : QString::fromLocal8Bit(std::strerror(error)));
    }
    struct stat st {};
    // The type is checked on the descriptor that was opened, not on the path, so the file tested
    // is the file that gets written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        RaiseCreateError(fileName, QStringLiteral("It is not a regular file."));
    }
    // F_SETFL with only O_APPEND also clears O_NONBLOCK, so later writes block as usual; errno is
    // saved before close can change it.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        const int error = errno;
        ::close(fd);
        RaiseCreateError(fileName, QString::fromLocal8Bit(std::strerror(error)));
    }
    return fd;
}

} // namespace

TQuelmarFileAppender::~TQuelmarFileAppender() {
    if (FHandle >= 0) ::close(FHandle);
}

QString TQuelmarFileAppender::FileName() const {
    std::lock_guard lock(FLock);
    return FFileName;
}

void TQuelmarFileAppender::SetFileName(const QString& fileName) {
    // Opened before the lock: if the open throws, the handle and the name stay unchanged, and
    // writers are not held up by a slow open.
    const int fd = fileName.isEmpty() ? -1 : OpenLogFile(fileName);
    std::lock_guard lock(FLock);
    if (FHandle >= 0) ::close(FHandle);
    FHandle = fd;
    FFileName = fileName;
    // A new file gets its own chance to report a failed write.
    FWriteFailed = false;
}

void TQuelmarFileAppender::SetProperty(const QString& name, const QString& value) {
    if (name == QLatin1String("FileName"))
        SetFileName(value);
    else
        TLogAppenderBase::SetProperty(name, value);
}

TLogLevel TQuelmarFileAppender::GetLevelOverride(const TLogEvent& event) {
    switch (event.EventType) {
    case TLogEventType::Entering:
    case TLogEventType::Leaving:
        return TLogLevel::Trace;
    case TLogEventType::CallStack:
        return TLogLevel::Debug;
    default:
        return event.Level;
    }
}

QString TQuelmarFileAppender::FormatMethodName(const QString& className, const QString& methodName) {
    return className.isEmpty() ? methodName : className + QLatin1Char('.') + methodName;
}

QString TQuelmarFileAppender::FormatEntering(const QString& className, const QString& methodName) {
    return QStringLiteral(" >>> ") + FormatMethodName(className, methodName);
}

QString TQuelmarFileAppender::FormatLeaving(const QString& className, const QString& methodName) {
    return QStringLiteral("<<<  ") + FormatMethodName(className, methodName);
}

QString TQuelmarFileAppender::FormatText(const TLogEvent& event) {
    QString body;
    switch (event.EventType) {
    case TLogEventType::Entering:
        body = FormatEntering(event.ClassName, event.Message);
        break;
    case TLogEventType::Leaving:
        body = FormatLeaving(event.ClassName, event.Message);
        break;
    // A Value event has no body, so its text is the thread tag alone.
    case TLogEventType::Value:
        break;
    default:
        body = event.Message;
    }
    // Right-aligned in five places and widened, never cut, for longer ids.
    return QLatin1Char('[') + QString::number(event.ThreadId).rightJustified(5, QLatin1Char(' ')) +
           QStringLiteral("] ") + body;
}

QString TQuelmarFileAppender::FormatMsg(const TLogEvent& event) {
    if (!event.Exception) return FormatText(event);
    // With an exception and an empty message, the thread tag is dropped as well.
    if (event.Message.isEmpty()) return FormatException(*event.Exception);
    return FormatText(event) + QStringLiteral(": ") + FormatException(*event.Exception);
}

QByteArray TQuelmarFileAppender::FormatBuffer(const TLogEvent& event) {
    // An invalid timestamp is replaced by the current time.
    const QTime time = (event.TimeStamp.isValid() ? event.TimeStamp : QDateTime::currentDateTime()).time();
    const auto level = static_cast<std::size_t>(GetLevelOverride(event));
    QByteArray line =
        QString::asprintf("%02d:%02d:%02d:%03d: ", time.hour(), time.minute(), time.second(), time.msec())
            .toLatin1();
    // A level outside the eight table entries gets "[UNK]  " instead of reading past the table,
    // e.g. level value 9 uses index 0.
    line += LEVEL_FIXED[level < std::size(LEVEL_FIXED) ? level : 0];
    line += ' ';
    line += FormatMsg(event).toUtf8();
    // Every line ends in CR LF, whatever the platform.
    line += "\r\n";
    return line;
}

void TQuelmarFileAppender::DoSend(const TLogEvent& event) {
    // The level filter uses the overridden level, so an Entering event logged at Info passes only
    // if Trace is among Levels().
    if (!Enabled() || !Contains(EventTypes(), event.EventType) ||
        !Contains(Levels(), GetLevelOverride(event)))
        return;
    // Formatted before the lock is taken, so other threads wait only for the write.
    const QByteArray line = FormatBuffer(event);
    std::lock_guard lock(FLock);
    // No open file, a successful write, or a failure already reported: each returns here, so only
    // the first failure since SetFileName reaches stderr.
    if (FHandle < 0 || FileHelpers::WriteAll(FHandle, line) || FWriteFailed) return;
    // Said once per file, where someone may still read it.
    FWriteFailed = true;
    std::fprintf(stderr, "Writing the log file %s failed: %s\n", qPrintable(FFileName), std::strerror(errno));
}

} // namespace Quelmar
