/*
 * Converts between text and Booleans, runs scope-exit procedures, names objects by their parent
 * chain, and provides string helpers and the error raisers behind the enumeration templates.
 * StrToBool is built on TryStrToBool, and both use the shared word lists that BoolToStr reads
 * from. TrimFull combines three steps: MultiLineToArray, TrimControls and RemoveMultipleSpaces.
 * The Detail raisers turn bad names, ordinals and unsupported types from TEnum into EConvertError
 * or EInvalidCast.
 */
#include "RTLHelpers.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Variant.h"

namespace Quelmar {

const QStringList TrueBoolStrs{QStringLiteral("True"), QStringLiteral("Yes"), QStringLiteral("Y"),
                               QStringLiteral("On"),   QStringLiteral("T"),   QStringLiteral("1")};
const QStringList FalseBoolStrs{QStringLiteral("False"), QStringLiteral("No"), QStringLiteral("N"),
                                QStringLiteral("Off"),   QStringLiteral("F"),  QStringLiteral("0")};

// Checks the true words before the false ones, and the first case-insensitive match wins, so "yes"
// gives true. When nothing matches, including empty text, value is left untouched and the result
// is false.
bool TryStrToBool(const QString& text, bool& value) {
    for (const QString& w : TrueBoolStrs)
        if (text.compare(w, Qt::CaseInsensitive) == 0) {
            value = true;
            return true;
        }
    for (const QString& w : FalseBoolStrs)
        if (text.compare(w, Qt::CaseInsensitive) == 0) {
            value = false;
            return true;
        }
    return false;
}

bool StrToBool(const QString& text) {
    bool value = false;
    if (!TryStrToBool(text, value))
        throw EConvertError(QStringLiteral("'%1' is not a valid boolean value").arg(text));
    return value;
}

QString BoolToStr(bool value) {
    return value ? TrueBoolStrs.first() : FalseBoolStrs.first();
}

// An empty FProc runs nothing. A std::exception is written to stderr with its class name, and any
// other exception gets a fixed line, so nothing escapes the destructor.
TScopeExitNotifier::~TScopeExitNotifier() {
    if (!FProc) return;
    try {
        FProc();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scope exit: %s: %s\n", qPrintable(ExceptionClassName(e)), e.what());
    } catch (...) {
        std::fprintf(stderr, "scope exit: unknown exception\n");
    }
}

IScopeExitNotifier MakeScopeExitNotifier(std::function<void()> proc) {
    return std::make_shared<TScopeExitNotifier>(std::move(proc));
}

void Abort(const QString& message) {
    throw EAbort(message.isEmpty() ? QStringLiteral("Operation aborted") : message);
}

bool IsTrue(const Variant& value) {
    return value.ToBool();
}

// Walks upward from the object, prepending each name, and stops before the application object so
// it never appears. An unnamed widget holding a child named "Grid" gives "QWidget.Grid".
QString GetFriendlyName(const QObject* object) {
    if (!object) return QStringLiteral("nil");
    try {
        QStringList parts;
        for (const QObject* o = object; o; o = o->parent()) {
            if (o == QCoreApplication::instance()) break;
            const QString name = o->objectName();
            parts.prepend(name.isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : name);
        }
        return parts.join(QLatin1Char('.'));
    } catch (...) {
        // If building the chain throws, the object is named by "$" and its address in upper-case
        // hexadecimal instead.
        return QStringLiteral("$%1").arg(reinterpret_cast<quintptr>(object), 0, 16).toUpper();
    }
}

// ---- TStr -------------------------------------------------------------------------------------------

QString TStr::CopyEx(const QString& text, int start, int end) {
    const int len = static_cast<int>(text.size());
    if (start == 0) start = 1;
    if (end == 0) end = -1;
    // Negative positions count back from the end. For "abcdef", start -2 becomes 5, and end 0
    // becomes -1 and then 6, which gives "ef".
    if (start < 0) start = len + start + 1;
    if (end < 0) end = len + end + 1;
    // A start past the text, or an end before the start, gives a null string. An end past the text
    // is only clipped afterwards, so start 3 with end 10 on "abcdef" gives "cdef".
    if (len == 0 || start <= 0 || end <= 0 || start > len || end < start) return QString();
    if (end > len) end = len;
    return text.mid(start - 1, end - start + 1);
}

QString TStr::FirstNotEmpty(const QStringList& texts) {
    for (const QString& t : texts)
        if (!t.isEmpty()) return t;
    return QString();
}

QString TStr::MergeLines(const QStringList& texts) {
    QString result;
    for (const QString& t : texts) {
        if (t.isEmpty()) continue;
        if (!result.isEmpty()) result += QStringLiteral("\r\n");
        result += t;
    }
    return result;
}

QString TStr::GetDataSize(std::int64_t count) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double number = static_cast<double>(count);
    int unit = 0;
    // Divides by 1024 while the number is above 999, up to TB, and then rounds up. 999 gives "999
    // bytes", 1000 gives 0.98 and so "1 KB", and 1536 gives 1.5 and so "2 KB". Negative counts are
    // never divided.
    while (number > 999 && unit < 4) {
        number /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2")
        .arg(static_cast<long long>(std::ceil(number)))
        .arg(QLatin1String(units[unit]));
}

// ---- String helpers ---------------------------------------------------------------------------------

bool ContainsAll(const QString& s, const QStringList& texts, bool caseSensitive) {
    const auto cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const QString& t : texts)
        if (!s.contains(t, cs)) return false;
    return true;
}

// An empty list gives false here, while ContainsAll gives true for one. The case-insensitive test
// goes through ContainsIgnoringCase.
bool ContainsAny(const QString& s, const QStringList& texts, bool caseSensitive) {
    for (const QString& t : texts)
        if (caseSensitive ? s.contains(t) : ContainsIgnoringCase(s, t)) return true;
    return false;
}

bool ContainsIgnoringCase(QStringView s, QStringView part) {
    // Without an early exit the compiler makes this check a few vector instructions.
    const auto ascii = [](QStringView v) {
        char16_t bits = 0;
        for (const QChar c : v)
            bits |= c.unicode();
        return bits < 0x80;
    };
    // Beyond ASCII, case folding can match letters of other lengths or scripts: Qt's search knows them.
    if (!ascii(s) || !ascii(part)) return s.contains(part, Qt::CaseInsensitive);
    // An empty part is found in any ASCII text.
    if (part.isEmpty()) return true;
    const auto lower = [](char16_t u) { return u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u; };
    const char16_t* text = s.utf16();
    const char16_t* wanted = part.utf16();
    const qsizetype length = part.size();
    // Equal in either case means equal with bit 5 set: a cheap first test of each place.
    const char16_t first = char16_t(wanted[0] | 0x20);
    // last is negative when part is longer than s, so the loop does not run and the result is
    // false.
    for (qsizetype i = 0, last = s.size() - length; i <= last; ++i) {
        if (char16_t(text[i] | 0x20) != first) continue;
        qsizetype j = 0;
        while (j < length && lower(text[i + j]) == lower(wanted[j]))
            ++j;
        if (j == length) return true;
    }
    return false;
}

bool IsOneOf(const QString& s, const QStringList& texts, bool caseSensitive) {
    const auto cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const QString& t : texts)
        if (s.compare(t, cs) == 0) return true;
    return false;
}

QString EscapeLineFeed(const QString& s) {
    QString r = s;
    return r.replace(QStringLiteral("\r\n"), QStringLiteral("{CRLF}"));
}

QString UnEscapeLineFeed(const QString& s) {
    QString r = s;
    return r.replace(QStringLiteral("{CRLF}"), QStringLiteral("\r\n"));
}

// Only ' ' counts; tabs are kept. A space is dropped at the start or after another space, so "  a
// b " becomes "a b ", keeping the trailing single space.
QString RemoveMultipleSpaces(const QString& s) {
    QString r;
    r.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == QLatin1Char(' ') && (i == 0 || s.at(i - 1) == QLatin1Char(' '))) continue;
        r += c;
    }
    return r;
}

QStringList MultiLineToArray(const QString& s) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
        lines << s.mid(start, i - start);
        // A CR directly followed by LF is one break. "a\r\n\nb\n" gives "a", "" and "b", and empty
        // input gives no lines.
        if (c == QLatin1Char('\r') && i + 1 < s.size() && s.at(i + 1) == QLatin1Char('\n')) ++i;
        start = i + 1;
    }
    if (start < s.size()) lines << s.mid(start);
    return lines;
}

QString TrimControls(const QString& s) {
    qsizetype b = 0, e = s.size();
    // Every code unit up to 32 counts, so NUL, tabs, CR, LF and other C0 controls go along with
    // spaces.
    while (b < e && s.at(b).unicode() <= 32)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 32)
        --e;
    return s.mid(b, e - b);
}

QString TrimFull(const QString& s) {
    if (s.isEmpty()) return QString();
    QStringList lines = MultiLineToArray(s);
    // Walks backwards so removeAt does not shift lines not yet visited. " a  b \n\n c" gives "a
    // b\r\nc\r\n": every kept line ends in CR LF, the last one too.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        lines[i] = RemoveMultipleSpaces(TrimControls(lines.at(i)));
        if (lines.at(i).isEmpty()) lines.removeAt(i);
    }
    QString r;
    for (const QString& line : lines)
        r += line + QStringLiteral("\r\n");
    return r;
}

QString TrimTrailingCRLF(const QString& s) {
    qsizetype e = s.size();
    // Strips any run of CR and LF in any mix at the end.
    while (e > 0 && (s.at(e - 1) == QLatin1Char('\r') || s.at(e - 1) == QLatin1Char('\n')))
        --e;
    return s.left(e);
}

// ---- Enumerations -----------------------------------------------------------------------------------

namespace Detail {

// namesText is the stringified enumerator list, such as "clRed, clGreen". Each name's index
// becomes its ordinal, and empty pieces, such as one after a trailing comma, are dropped.
QStringList SplitEnumNames(const char* namesText) {
    QStringList names;
    for (const QString& part : QString::fromLatin1(namesText).split(QLatin1Char(',')))
        if (!part.trimmed().isEmpty()) names << part.trimmed();
    return names;
}

// EConvertError covers a name or ordinal outside the enumeration.
void RaiseInvalidName(const QString& text, const QString& typeName) {
    throw EConvertError(QStringLiteral("Cannot convert value '%1' to %2: invalid value").arg(text, typeName));
}

void RaiseInvalidOrdinal(const QString& typeName, long long ordinal) {
    throw EConvertError(
        QStringLiteral("Cannot convert %1 to string: invalid value (%2)").arg(typeName).arg(ordinal));
}

// EInvalidCast covers types that have no names at all, neither an enumeration nor a set.
void RaiseNotSupportedFrom(const QString& text, const QString& typeName) {
    throw EInvalidCast(
        QStringLiteral("Cannot convert value '%1' to %2: type not supported").arg(text, typeName));
}

void RaiseNotSupportedTo(const QString& typeName) {
    throw EInvalidCast(QStringLiteral("Cannot convert %1 to string: type not supported").arg(typeName));
}

} // namespace Detail

} // namespace Quelmar
