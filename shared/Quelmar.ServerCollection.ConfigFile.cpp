#include "Quelmar.ServerCollection.ConfigFile.h"

#include <QFileInfo>
#include <QScopedValueRollback>
#include <QStringConverter>

#include "AnsiCodePage.h"
#include "FileHelpers.h"
#include "Quelmar.Limits.h"
#include "RTLHelpers.h"

namespace Quelmar {

namespace {

struct TMarkedEncoding {
    TTextFileEncoding Encoding;
    QByteArrayView Mark;
    QStringConverter::Encoding Converter;
};

const TMarkedEncoding kMarkedEncodings[] = {
    {TTextFileEncoding::Utf16LE, "\xFF\xFE", QStringConverter::Utf16LE},
    {TTextFileEncoding::Utf16BE, "\xFE\xFF", QStringConverter::Utf16BE},
    {TTextFileEncoding::Utf8, "\xEF\xBB\xBF", QStringConverter::Utf8},
};

QString DecodeText(const QByteArray& bytes, TTextFileEncoding& encoding) {
    for (const TMarkedEncoding& e : kMarkedEncodings) {
        if (!bytes.startsWith(e.Mark)) continue;
        encoding = e.Encoding;
        // A second mark after the first is text and must survive a rewrite.
        QStringDecoder decoder(e.Converter, QStringConverter::Flag::ConvertInitialBom);
        return decoder.decode(QByteArrayView(bytes).sliced(e.Mark.size()));
    }
    encoding = TTextFileEncoding::Ansi;
    return FromAnsi(bytes);
}

} // namespace

QByteArray TTextConfigFile::Encode(const QStringList& lines, TTextFileEncoding encoding) {
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    for (const TMarkedEncoding& e : kMarkedEncodings)
        if (e.Encoding == encoding) {
            QStringEncoder encoder(e.Converter);
            const QByteArray bytes = encoder.encode(text);
            return e.Mark.toByteArray() + bytes;
        }
    return ToAnsi(text);
}

void TTextConfigFile::Load() {
    LoadFrom(FFileName);
}

QString TTextConfigFile::ReadText(const QString& fileName, bool followLinks, TTextFileEncoding& encoding) {
    return DecodeText(FileHelpers::ReadFile(fileName, followLinks, Limits::MaxProfileBytes), encoding);
}

void TTextConfigFile::LoadFrom(const QString& fileName) {
    TTextFileEncoding encoding;
    QStringList lines = MultiLineToArray(ReadText(fileName, FFollowLinks, encoding));
    FProperties = std::move(lines);
    FEncoding = encoding;
    FChanged = false;
}

void TTextConfigFile::SetText(const QString& text, TTextFileEncoding encoding) {
    FEncoding = encoding;
    SetLines(MultiLineToArray(text));
}

void TTextConfigFile::Save() {
    if (!FChanged) return;
    if (FSaveFilter) {
        QStringList lines = FSaveFilter(FProperties, FEncoding);
        FileHelpers::ReplaceFile(FFileName, Encode(lines, FEncoding));
        FProperties = std::move(lines);
    } else {
        FileHelpers::ReplaceFile(FFileName, Encode(FProperties, FEncoding));
    }
    FChanged = false;
}

void TTextConfigFile::SetFileName(const QString& fileName) {
    const QFileInfo info(fileName);
    if (!fileName.isEmpty() && info.exists() && !info.isDir()) LoadFrom(fileName);
    FFileName = fileName;
}

void TTextConfigFile::SetAutoSave(bool value) {
    if (value == FAutoSave) return;
    FAutoSave = value;
    if (FChanged) Save();
}

void TTextConfigFile::MarkChanged() {
    FChanged = true;
    if (FAutoSave && !FSaveDeferred) Save();
}

bool TTextConfigFile::ParamExists(const QString& name) const {
    return FindParamLineIndex(name) >= 0;
}

QString TTextConfigFile::GetParam(const QString& name) const {
    return GetParamValue(GetParamLineIndex(name), name);
}

void TTextConfigFile::SetParam(const QString& name, const QString& value) {
    {
        const QScopedValueRollback defer(FSaveDeferred, true);
        SetParamValue(FindParamLineIndex(name), name, value);
    }
    MarkChanged();
}

void TTextConfigFile::DeleteParam(const QString& name) {
    const int index = FindParamLineIndex(name);
    if (index < 0) return;
    FProperties.removeAt(index);
    MarkChanged();
}

void TTextConfigFile::RawAppend(const QString& lines) {
    if (lines.isEmpty()) return;
    FProperties.append(lines);
    MarkChanged();
}

void TTextConfigFile::SetLines(const QStringList& lines) {
    FProperties = lines;
    MarkChanged();
}

bool TTextConfigFile::FindParam(const QString& name, QString& value, int& lineIndex) const {
    value.clear();
    lineIndex = FindParamLineIndex(name);
    if (lineIndex < 0) return false;
    value = GetParamValue(lineIndex, name);
    return true;
}

int TTextConfigFile::GetParamLineIndex(const QString& name) const {
    const int index = FindParamLineIndex(name);
    if (index < 0) throw Exception(QStringLiteral("Parameter '%1' not found").arg(name));
    return index;
}

int TTextConfigFile::FindParamLineIndex(const QString& name) const {
    if (name.isEmpty()) return -1;
    for (int i = 0; i < FProperties.size(); ++i)
        if (ParamMatches(i, name)) return i;
    return -1;
}

bool TTextConfigFile::ParamMatches(int lineIndex, const QString& name) const {
    return InList(lineIndex) && NamePart(FProperties.at(lineIndex)).compare(name, Qt::CaseInsensitive) == 0;
}

QString TTextConfigFile::GetParamValue(int lineIndex, const QString& name) const {
    const int index = InList(lineIndex) ? lineIndex : IndexOfName(name);
    if (index < 0) return QString();
    const QString& line = FProperties.at(index);
    const qsizetype separator = line.indexOf(FSeparator);
    return separator < 0 ? QString() : line.mid(separator + 1);
}

void TTextConfigFile::SetParamValue(int lineIndex, const QString& name, const QString& value) {
    const int index = InList(lineIndex) ? lineIndex : IndexOfName(name);
    if (value.isEmpty()) {
        if (index >= 0) FProperties.removeAt(index);
    } else if (index >= 0)
        FProperties[index] = NamePart(FProperties.at(index)) + FSeparator + value;
    else
        FProperties.append(name + FSeparator + value);
    MarkChanged();
}

QString TTextConfigFile::NamePart(const QString& line) const {
    const qsizetype separator = line.indexOf(FSeparator);
    return separator < 0 ? QString() : line.left(separator);
}

int TTextConfigFile::IndexOfName(const QString& name) const {
    // Only lines with a separator have a name here, so an empty name never picks a comment line.
    for (int i = 0; i < FProperties.size(); ++i)
        if (FProperties.at(i).contains(FSeparator) &&
            NamePart(FProperties.at(i)).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

} // namespace Quelmar
