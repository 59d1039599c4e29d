/*
 * Turns text into IPv4 values and back, and finds an address inside free text. TryParse passes the
 * text through TrimControls, then SplitParts cuts it into parts at "." or blanks, and ToOctet
 * reads each part as a decimal number of at most 255. Exactly four parts are folded into a 32-bit
 * value, first part most significant. The text constructor and IsValid both go through TryParse,
 * so they accept the same inputs. FindInString takes a separate path: it scans with a regular
 * expression and returns the matched text as written.
 */
#include "IPHelpers.h"

#include <QRegularExpression>
#include <QStringList>

#include "Exceptions.h"
#include "RTLHelpers.h"

namespace Quelmar {

namespace {

// Every code unit up to 32 counts as blank: space, tab, line breaks and the other C0 controls, but
// not DEL or non-ASCII spaces.
bool IsBlank(QChar c) {
    return c.unicode() <= 32;
}

// Splits like a delimited-text reader that is not strict about its delimiter: "." ends a part, so does a
// run of blanks; blanks around a "." are skipped; a part in double quotes (a doubled quote inside stands
// for one) is taken without them; a final "." adds an empty part.
QStringList SplitParts(const QString& text) {
    QStringList parts;
    const qsizetype n = text.size();
    qsizetype p = 0;
    while (p < n && IsBlank(text.at(p)))
        ++p;
    while (p < n) {
        QString part;
        if (text.at(p) == QLatin1Char('"')) {
            for (++p; p < n; ++p) {
                if (text.at(p) != QLatin1Char('"')) {
                    part += text.at(p);
                } else if (p + 1 < n && text.at(p + 1) == QLatin1Char('"')) {
                    part += text.at(++p);
                } else {
                    ++p;
                    break;
                }
            }
        } else {
            const qsizetype start = p;
            while (p < n && !IsBlank(text.at(p)) && text.at(p) != QLatin1Char('.'))
                ++p;
            part = text.mid(start, p - start);
        }
        parts << part;
        while (p < n && IsBlank(text.at(p)))
            ++p;
        // A "." right after another "." produces an empty part on the next pass, so "1..2.3" gives
        // "1", "", "2", "3". ToOctet later refuses the empty part.
        if (p < n && text.at(p) == QLatin1Char('.')) {
            if (p + 1 == n) parts << QString();
            do
                ++p;
            while (p < n && IsBlank(text.at(p)));
        }
    }
    return parts;
}

// Plain decimal digits (leading zeros allowed) up to 255.
bool ToOctet(const QString& part, std::uint32_t& value) {
    if (part.isEmpty()) return false;
    std::uint32_t v = 0;
    for (QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        v = v * 10 + (c.unicode() - '0');
        // Checked after each digit, so the value never exceeds 2559 and cannot overflow. Leading
        // zeros keep it at 0, so "0000255" passes while "256" fails at its third digit.
        if (v > 255) return false;
    }
    value = v;
    return true;
}

} // namespace

IPv4::IPv4(const QString& text) {
    if (!TryParse(text, *this))
        throw EConvertError(QStringLiteral("'%1' is not a valid IP address").arg(text));
}

bool IPv4::TryParse(const QString& text, IPv4& result) {
    const QStringList parts = SplitParts(TrimControls(text));
    // A wrong part count fails here, before any octet is read: "1.2.3.4." yields five parts and
    // "1.2.3" three.
    if (parts.size() != 4) return false;
    std::uint32_t raw = 0;
    for (const QString& part : parts) {
        std::uint32_t octet = 0;
        if (!ToOctet(part, octet)) return false;
        raw = raw << 8 | octet;
    }
    result = IPv4(raw);
    return true;
}

bool IPv4::IsValid(const QString& text) {
    IPv4 ignored;
    return TryParse(text, ignored);
}

QString IPv4::FindInString(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"((?<!\d)((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))(?!\d))"));
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        bool valid = true;
        for (int group = 2; group <= 5 && valid; ++group) {
            bool ok = false;
            const int v = m.captured(group).toInt(&ok);
            valid = ok && v >= 0 && v <= 255;
        }
        if (valid) return m.captured(1);
    }
    return QString();
}

QString IPv4::ToString() const {
    return QStringLiteral("%1.%2.%3.%4").arg(B0()).arg(B1()).arg(B2()).arg(B3());
}

} // namespace Quelmar
