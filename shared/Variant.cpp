/*
 * Converts Variant values between their types, raising EVariantTypeCastError where a type has no
 * conversion and EVariantOverflowError where a number does not fit. It also compares variants,
 * either loosely across types or exactly by type. The To* methods switch on FType and fall through
 * to CastError. CompareConverted builds on them; SameValue and SameValueStrict differ only in
 * whether a conversion error becomes false or escapes. FloatToStr fixes the text form that
 * ToString gives doubles.
 */
#include "Variant.h"

#include <QLocale>
#include <cmath>
#include <limits>

#include "RTLHelpers.h"

namespace Quelmar {

namespace {

// The [[noreturn]] attribute lets the To* methods end with this call after their switch, with no
// return statement.
[[noreturn]] void CastError(const Variant& v, const char* target) {
    throw EVariantTypeCastError(
        QStringLiteral("Could not convert variant of type %1 into type (%2)").arg(v.TypeName(), target));
}

[[noreturn]] void Overflow(const Variant& v, const char* target) {
    throw EVariantOverflowError(QStringLiteral("Overflow while converting variant of type %1 into type (%2)")
                                    .arg(v.TypeName(), target));
}

bool ParseInt64(const QString& text, std::int64_t& out) {
    bool ok = false;
    // Surrounding whitespace is ignored; on failure out is left unchanged.
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (ok) out = v;
    return ok;
}

bool ParseDouble(const QString& text, double& out) {
    bool ok = false;
    // The C locale fixes '.' as the decimal point, whatever the user's locale is.
    const double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (ok) out = v;
    return ok;
}

// Throws when the conversion fails; the caller decides whether that means "different".
bool CompareConverted(const Variant& a, const Variant& b) {
    // Unassigned and Null each equal only themselves, so Unassigned never equals Null and Null
    // never equals 0.
    if (a.IsUnassigned() || b.IsUnassigned()) return a.IsUnassigned() && b.IsUnassigned();
    if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
    if (a.Type() == VarType::Bytes || b.Type() == VarType::Bytes) {
        // Bytes compare only with Bytes; the error names the side that is not Bytes.
        if (a.Type() != b.Type()) CastError(a.Type() == VarType::Bytes ? b : a, "Array Byte");
        return a.ToBytes() == b.ToBytes();
    }
    // A Bool on either side makes both compare as truth values, so Int 2 equals true; text that
    // TryStrToBool rejects raises.
    if (a.Type() == VarType::Bool || b.Type() == VarType::Bool) return a.ToBool() == b.ToBool();
    if (a.Type() == VarType::String && b.Type() == VarType::String) return a.ToString() == b.ToString();
    // At least one side is a number: compare as numbers.
    const Variant& text = a.Type() == VarType::String ? a : b;
    const Variant& other = a.Type() == VarType::String ? b : a;
    if (text.Type() == VarType::String) {
        std::int64_t i = 0;
        // Integer text against an integer compares exactly as int64, so "9007199254740993" equals
        // that Int64 even though both would round to the same double; other text, such as "1.5",
        // compares as doubles.
        if (other.IsInteger() && ParseInt64(text.ToString(), i)) return i == other.ToInt64();
        return text.ToDouble() == other.ToDouble();
    }
    // Two integers compare exactly; a double on either side makes both doubles.
    if (a.IsInteger() && b.IsInteger()) return a.ToInt64() == b.ToInt64();
    return a.ToDouble() == b.ToDouble();
}

} // namespace

Variant Variant::Null() {
    Variant v;
    v.FType = VarType::Null;
    return v;
}

QString Variant::TypeName() const {
    switch (FType) {
    case VarType::Unassigned:
        return QStringLiteral("(Empty)");
    case VarType::Null:
        return QStringLiteral("(Null)");
    case VarType::Bool:
        return QStringLiteral("(Boolean)");
    case VarType::Int32:
        return QStringLiteral("(Integer)");
    case VarType::Int64:
        return QStringLiteral("(Int64)");
    case VarType::Double:
        return QStringLiteral("(Double)");
    case VarType::String:
        return QStringLiteral("(String)");
    case VarType::Bytes:
        return QStringLiteral("(Array Byte)");
    }
    return QStringLiteral("(Unknown)");
}

bool Variant::ToBool() const {
    switch (FType) {
    case VarType::Unassigned:
        return false;
    case VarType::Bool:
    case VarType::Int32:
    case VarType::Int64:
        // Bool, Int32 and Int64 all keep their value in FInt.
        return FInt != 0;
    case VarType::Double:
        return FDouble != 0;
    case VarType::String: {
        bool b = false;
        if (TryStrToBool(FString, b)) return b;
        break;
    }
    default:
        break;
    }
    // Null, Bytes and text that TryStrToBool rejects end here.
    CastError(*this, "Boolean");
}

std::int64_t Variant::ToInt64() const {
    switch (FType) {
    case VarType::Unassigned:
        return 0;
    case VarType::Bool:
    case VarType::Int32:
    case VarType::Int64:
        return FInt;
    case VarType::Double: {
        // Round half to even, as the conversion of a floating-point variant does.
        const double r = std::nearbyint(FDouble);
        // The bounds are -2^63, which fits, and 2^63, which does not; NaN and the infinities also
        // overflow. Example: 2.5 rounds to 2 and 3.5 to 4.
        if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
            Overflow(*this, "Int64");
        return static_cast<std::int64_t>(r);
    }
    case VarType::String: {
        std::int64_t i = 0;
        if (ParseInt64(FString, i)) return i;
        double d = 0;
        // Text such as "2.5" fails the integer parse and is converted again through a Variant
        // built from the parsed double.
        if (ParseDouble(FString, d)) return Variant(d).ToInt64();
        break;
    }
    default:
        break;
    }
    CastError(*this, "Int64");
}

std::int32_t Variant::ToInt() const {
    const std::int64_t v = ToInt64();
    // Example: 3000000000 passes ToInt64 and overflows here.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        Overflow(*this, "Integer");
    return static_cast<std::int32_t>(v);
}

double Variant::ToDouble() const {
    switch (FType) {
    case VarType::Unassigned:
        return 0;
    case VarType::Bool:
    case VarType::Int32:
    case VarType::Int64:
        return static_cast<double>(FInt);
    case VarType::Double:
        return FDouble;
    case VarType::String: {
        double d = 0;
        if (ParseDouble(FString, d)) return d;
        break;
    }
    default:
        break;
    }
    CastError(*this, "Double");
}

QString Variant::ToString() const {
    switch (FType) {
    case VarType::Unassigned:
        // Unassigned gives an empty string; Null and Bytes raise below.
        return QString();
    case VarType::Bool:
        return BoolToStr(FInt != 0);
    case VarType::Int32:
    case VarType::Int64:
        return QString::number(FInt);
    case VarType::Double:
        return FloatToStr(FDouble);
    case VarType::String:
        return FString;
    default:
        break;
    }
    CastError(*this, "String");
}

QByteArray Variant::ToBytes() const {
    if (FType == VarType::Bytes) return FBytes;
    CastError(*this, "Array Byte");
}

bool Variant::Identical(const Variant& other) const {
    // Types must match exactly, so Int32 5 and Int64 5 are not identical, although SameValue holds
    // them equal.
    if (FType != other.FType) return false;
    switch (FType) {
    case VarType::Unassigned:
    case VarType::Null:
        return true;
    case VarType::Double:
        // Unlike ==, two NaNs count as identical here.
        return FDouble == other.FDouble || (std::isnan(FDouble) && std::isnan(other.FDouble));
    case VarType::String:
        return FString == other.FString;
    case VarType::Bytes:
        return FBytes == other.FBytes;
    default:
        return FInt == other.FInt;
    }
}

bool SameValue(const Variant& a, const Variant& b) {
    try {
        return CompareConverted(a, b);
    } catch (const EVariantError&) {
        return false;
    }
}

bool SameValueStrict(const Variant& a, const Variant& b) {
    return CompareConverted(a, b);
}

QString FloatToStr(double value) {
    if (std::isnan(value)) return QStringLiteral("NAN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    // Fifteen significant digits; an exponent is written "E20" / "E-5".
    QString s = QString::number(value, 'g', 15);
    const qsizetype e = s.indexOf(QLatin1Char('e'));
    if (e < 0) return s;
    QString mantissa = s.left(e);
    QString exponent = s.mid(e + 1);
    bool negative = exponent.startsWith(QLatin1Char('-'));
    // Example: Qt writes 1e20 as "1e+20" and 1e-5 as "1e-05". The sign is dropped and leading
    // zeros stripped while one digit stays, giving "1E20" and "1E-5".
    if (exponent.startsWith(QLatin1Char('+')) || negative) exponent.remove(0, 1);
    while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0')))
        exponent.remove(0, 1);
    return mantissa + QLatin1Char('E') + (negative ? QStringLiteral("-") : QString()) + exponent;
}

} // namespace Quelmar
