/*
 * Turns groups of plain key/value pairs into desktop entry text and writes it to disk. Format
 * checks each group name and key and passes each value through EscapeValue, while ExecValue builds
 * a command line that callers then store as an ordinary value. Write formats first, so a bad name,
 * key or value raises before any folder or file is touched. Every failure raises
 * EDesktopEntryError with a system error number.
 */
#include "Quelmar.DesktopEntry.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "FileHelpers.h"

namespace Quelmar {

namespace {

// The single way out for every error here, so callers only need to catch EDesktopEntryError.
[[noreturn]] void Fail(int error, const QString& message) {
    throw EDesktopEntryError(error, message);
}

bool IsControl(QChar c) {
    return c.category() == QChar::Other_Control;
}

// Characters that the Exec key reserves: an argument holding one must be quoted.
bool IsReserved(QChar c) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// Makes the missing folders of the path; 0 or the error number.
int MakeFolders(const QString& folder) {
    // Walks the path prefix by prefix, where each '/' and the end mark one folder to make: "/a/b"
    // tries "/", "/a" and "/a/b", and EEXIST at any step passes. The final stat catches a last
    // prefix that already existed as a file.
    const QByteArray path = QFile::encodeName(folder);
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (::mkdir(path.left(i).constData(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

} // namespace

QString TDesktopEntry::EscapeValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    // lead and trail bound the inner text, and only blanks outside it become "\s". Example: "  a b
    // " gives lead 2, trail 5 and "\s\sa b\s"; an all-blank value gives lead == trail, so every
    // blank is escaped.
    qsizetype lead = 0;
    while (lead < value.size() && value[lead] == QLatin1Char(' '))
        ++lead;
    qsizetype trail = value.size();
    while (trail > lead && value[trail - 1] == QLatin1Char(' '))
        --trail;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (IsControl(c))
            Fail(EINVAL, QStringLiteral("A desktop entry value may not hold control characters"));
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char(' ') && (i < lead || i >= trail))
            out += QStringLiteral("\\s");
        else
            out += c;
    }
    return out;
}

QString TDesktopEntry::ExecArgument(const QString& argument) {
    QString text = argument;
    // Percent is doubled before the reserved check but is not reserved itself, so "50%" comes back
    // bare as "50%%".
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // An empty argument falls through to the quoting and becomes a pair of quotes, so it still
    // counts as one argument.
    if (!text.isEmpty() && std::none_of(text.cbegin(), text.cend(), IsReserved)) return text;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

QString TDesktopEntry::ExecValue(const QStringList& arguments) {
    QStringList quoted;
    for (const QString& argument : arguments)
        quoted << ExecArgument(argument);
    return quoted.join(QLatin1Char(' '));
}

QByteArray TDesktopEntry::Format(const QList<TDesktopEntryGroup>& groups) {
    static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z0-9-]+(\\[[A-Za-z0-9_@.-]+\\])?$"));
    QString text;
    for (const TDesktopEntryGroup& group : groups) {
        const bool badName =
            group.Name.isEmpty() || std::any_of(group.Name.cbegin(), group.Name.cend(), [](QChar c) {
                return IsControl(c) || c == QLatin1Char('[') || c == QLatin1Char(']');
            });
        if (badName) Fail(EINVAL, QStringLiteral("Invalid desktop entry group name \"%1\"").arg(group.Name));
        // A blank line separates groups; the first group starts the text directly.
        if (!text.isEmpty()) text += QLatin1Char('\n');
        text += QLatin1Char('[') + group.Name + QStringLiteral("]\n");
        for (const auto& [key, value] : group.Values) {
            // Accepts a plain key or one with a locale suffix such as "Name[de_DE]".
            if (!keyPattern.match(key).hasMatch())
                Fail(EINVAL, QStringLiteral("Invalid desktop entry key \"%1\"").arg(key));
            text += key + QLatin1Char('=') + EscapeValue(value) + QLatin1Char('\n');
        }
    }
    return text.toUtf8();
}

void TDesktopEntry::Write(const QString& path, const QList<TDesktopEntryGroup>& groups) {
    const QByteArray data = Format(groups);
    if (const int error = MakeFolders(QFileInfo(path).absolutePath()))
        Fail(error, QStringLiteral("Cannot create the folder of %1").arg(path));
    struct stat st {};
    // lstat, not stat, so the link itself is seen rather than its target; a missing file simply
    // passes.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        Fail(ELOOP, QStringLiteral("%1 is a symbolic link").arg(path));
    try {
        FileHelpers::ReplaceFile(path, data);
    } catch (const EStreamError& e) {
        // The file helpers fail right after the system call, with its error number still set.
        const int error = errno;
        Fail(error ? error : EIO, e.Message());
    }
}

bool TDesktopEntry::Remove(const QString& path) {
    // ENOENT counts as success, so removing an entry twice is harmless.
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

} // namespace Quelmar
