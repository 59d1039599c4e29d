#pragma once
// Reads a desktop entry the way desktops do: groups of keys, and an Exec value split into the arguments a
// launcher starts (string escapes first, then the Exec key's quoting and "%%").

#include <QFile>
#include <QString>
#include <QStringList>
#include <map>

namespace Quelmar::Testing {

using TEntryGroups = std::map<QString, std::map<QString, QString>>;

inline TEntryGroups ReadDesktopEntry(const QString& path) {
    TEntryGroups groups;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return groups;
    QString group;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(QLatin1Char('['))) {
            group = line.mid(1, line.size() - 2);
            groups[group];
        } else if (const qsizetype eq = line.indexOf(QLatin1Char('=')); eq > 0) {
            groups[group][line.left(eq)] = line.mid(eq + 1);
        }
    }
    return groups;
}

// A key of a group; empty when either is missing.
inline QString EntryValue(const TEntryGroups& groups, const QString& group, const QString& key) {
    const auto g = groups.find(group);
    if (g == groups.end()) return QString();
    const auto k = g->second.find(key);
    return k == g->second.end() ? QString() : k->second;
}

inline QStringList ExecArguments(QString value) {
    value.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    QStringList args;
    QString current;
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted && c == QLatin1Char('\\') && i + 1 < value.size()) {
            current += value[++i];
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (any) args << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) args << current;
    for (QString& a : args)
        a.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return args;
}

} // namespace Quelmar::Testing
