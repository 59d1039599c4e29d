#pragma once
// Desktop entry files (the freedesktop.org format that autostart entries and launchers are written in):
// groups of key/value pairs with the format's string escapes and the quoting rules of the Exec key.
// Values are given as plain text; the writer escapes them.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

#include "Exceptions.h"

namespace Quelmar {

// A desktop entry that cannot be written, with the system error number of the cause.
class EDesktopEntryError : public Exception {
public:
    EDesktopEntryError(int error, const QString& message) : Exception(message), FError(error) {}
    const char* ClassName() const noexcept override { return "EDesktopEntryError"; }
    int Error() const noexcept { return FError; }

private:
    int FError;
};

struct TDesktopEntryGroup {
    QString Name;
    // In the order they are written; the values unescaped.
    QList<std::pair<QString, QString>> Values;
};

class TDesktopEntry {
public:
    TDesktopEntry() = delete;

    // A value with the string escapes applied: "\" becomes "\\", blanks at either end "\s". A control
    // character has no place in an entry (nothing may smuggle a new line or key in): EDesktopEntryError
    // (EINVAL).
    static QString EscapeValue(const QString& value);
    // One argument of an Exec command line: quoted when it holds a reserved character or is empty, with
    // "\", '"', "$" and "`" escaped inside the quotes; "%" doubled, so no field code is expanded.
    static QString ExecArgument(const QString& argument);
    // The whole Exec value (unescaped, as Values takes it) of the program and its arguments.
    static QString ExecValue(const QStringList& arguments);

    // The file's text. Group names and keys are checked against the format (EDesktopEntryError, EINVAL).
    static QByteArray Format(const QList<TDesktopEntryGroup>& groups);
    // Writes the file atomically: a temporary file in the same folder renamed over the path, so a reader
    // sees the old or the new entry. Missing folders are made (0700). A symbolic link at the path is
    // refused (ELOOP), not replaced: someone else put it there. Raises EDesktopEntryError with the cause.
    static void Write(const QString& path, const QList<TDesktopEntryGroup>& groups);
    // Removes the file (a link at the path is removed itself, never followed). True when it is gone or was
    // never there; False with errno set when it cannot be removed.
    static bool Remove(const QString& path);
};

} // namespace Quelmar
