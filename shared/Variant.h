#pragma once
// The system's variant: the value kind of every setting and of the in-memory run-time state.

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "Exceptions.h"

namespace Quelmar {

QUELMAR_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)

enum class VarType : std::uint8_t { Unassigned, Null, Bool, Int32, Int64, Double, String, Bytes };

class Variant {
public:
    Variant() = default; // unassigned
    static Variant Null();

    Variant(bool v) : FType(VarType::Bool), FInt(v ? 1 : 0) {}
    Variant(int v) : FType(VarType::Int32), FInt(v) {}
    Variant(long v) : FType(VarType::Int64), FInt(v) {}
    Variant(long long v) : FType(VarType::Int64), FInt(v) {}
    Variant(unsigned v) : FType(VarType::Int64), FInt(v) {}
    Variant(double v) : FType(VarType::Double), FDouble(v) {}
    Variant(const QString& v) : FType(VarType::String), FString(v) {}
    Variant(const char* utf8) : FType(VarType::String), FString(QString::fromUtf8(utf8)) {}
    Variant(const QByteArray& bytes) : FType(VarType::Bytes), FBytes(bytes) {}

    VarType Type() const { return FType; }
    bool IsUnassigned() const { return FType == VarType::Unassigned; }
    bool IsNull() const { return FType == VarType::Null; }
    bool IsEmptyOrNull() const { return IsUnassigned() || IsNull(); }
    bool IsInteger() const { return FType == VarType::Int32 || FType == VarType::Int64; }
    bool IsNumeric() const { return IsInteger() || FType == VarType::Double; }
    // "(Empty)", "(Null)", "(Boolean)", ...: the names the conversion errors use.
    QString TypeName() const;

    // The usual conversions; each raises EVariantTypeCastError (or EVariantOverflowError) when the value
    // cannot become the target kind. Text converts to a Boolean by the Boolean word lists.
    bool ToBool() const;
    std::int32_t ToInt() const;
    std::int64_t ToInt64() const;
    double ToDouble() const;
    QString ToString() const;
    QByteArray ToBytes() const;

    // Exactly the same kind and the same value (no conversions).
    bool Identical(const Variant& other) const;

    // The same-value rule: unassigned equals only unassigned, null only null; other values are compared
    // after conversion (3 equals 3.0, "60" equals 60, texts case-sensitive); a conversion error counts as
    // different. operator== follows this rule.
    friend bool SameValue(const Variant& a, const Variant& b);
    friend bool operator==(const Variant& a, const Variant& b) { return SameValue(a, b); }

private:
    VarType FType = VarType::Unassigned;
    std::int64_t FInt = 0;
    double FDouble = 0;
    QString FString;
    QByteArray FBytes;
};

bool SameValue(const Variant& a, const Variant& b);
// The same rule, but a conversion error is raised instead of counting as different.
bool SameValueStrict(const Variant& a, const Variant& b);

// Text as a number in the form the rest of the system prints floating-point values ("1.5", "1E20").
QString FloatToStr(double value);

} // namespace Quelmar
