#include "Quelmar.ServerCollection.h"

#include <QRegularExpression>

#include "RTLHelpers.h"

namespace Quelmar {

namespace {

// Group 1 the name, group 2 the value, group 3 the tail. The expression cannot match an empty text, so
// it needs no "not empty" match option. Compiled once and only read afterwards, from any thread.
const QRegularExpression& LineExpression() {
    static const QRegularExpression expression = [] {
        QRegularExpression e(QStringLiteral(R"(^\h*(\S+)(?:\h+(.+?))??(\h+(?:#.*)?)?$)"));
        e.optimize();
        return e;
    }();
    return expression;
}

bool HasInnerBlank(const QString& trimmedName) {
    return trimmedName.contains(QLatin1Char(' '));
}

} // namespace

void TOvpnFile::SplitLine(const QString& line, QString& name, QString& value, QString& tail) {
    // A group that took no part in the match captures the empty text.
    const QRegularExpressionMatch match = LineExpression().match(line);
    name = match.captured(1);
    value = match.captured(2);
    tail = match.captured(3);
}

bool TOvpnFile::FindParam(const QString& name, QString& value, int& lineIndex) const {
    value.clear();
    const QString trimmed = TrimControls(name);
    if (HasInnerBlank(trimmed)) return false;
    return TTextConfigFile::FindParam(trimmed, value, lineIndex);
}

int TOvpnFile::GetParamLineIndex(const QString& name) const {
    if (HasInnerBlank(TrimControls(name)))
        throw Exception(QStringLiteral("Wrong parameter ('%1'). Parameter cannot contain spaces.").arg(name));
    return TTextConfigFile::GetParamLineIndex(name);
}

int TOvpnFile::FindParamLineIndex(const QString& name) const {
    return TTextConfigFile::FindParamLineIndex(TrimControls(name));
}

bool TOvpnFile::ParamMatches(int lineIndex, const QString& name) const {
    if (!InList(lineIndex)) return false;
    const QString wanted = TrimControls(name);
    const QString& line = FProperties.at(lineIndex);
    if (TrimControls(line).compare(wanted, Qt::CaseInsensitive) == 0) return true;
    return line.size() > wanted.size() && line.at(wanted.size()) == QLatin1Char(' ') &&
           QStringView(line).first(wanted.size()).compare(wanted, Qt::CaseInsensitive) == 0;
}

QString TOvpnFile::GetParamValue(int lineIndex, const QString&) const {
    if (!InList(lineIndex)) return QString();
    QString lineName, value, tail;
    SplitLine(FProperties.at(lineIndex), lineName, value, tail);
    return value;
}

void TOvpnFile::SetParamValue(int lineIndex, const QString& name, const QString& value) {
    if (!InList(lineIndex)) {
        FProperties.append(name + QLatin1Char(' ') + value);
        MarkChanged();
        return;
    }
    QString lineName, oldValue, tail;
    SplitLine(FProperties.at(lineIndex), lineName, oldValue, tail);
    if (oldValue == value) return;
    FProperties[lineIndex] = lineName + QLatin1Char(' ') + value + tail;
    MarkChanged();
}

} // namespace Quelmar
