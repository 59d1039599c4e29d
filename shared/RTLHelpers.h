#pragma once
// String, Boolean, enumeration and scope helpers shared by every program.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <typeinfo>

#include "Exceptions.h"

class QObject;

namespace Quelmar {

class Variant;

// ---- Boolean words ----------------------------------------------------------------------------------
// Text converts to a Boolean by these words without regard to case; a Boolean converts to the first word.
extern const QStringList TrueBoolStrs;  // "True", "Yes", "Y", "On", "T", "1"
extern const QStringList FalseBoolStrs; // "False", "No", "N", "Off", "F", "0"
bool TryStrToBool(const QString& text, bool& value);
bool StrToBool(const QString& text); // EConvertError for any other text
QString BoolToStr(bool value);       // "True" / "False"

// ---- Scope exit -------------------------------------------------------------------------------------
// Runs its procedure once when the last reference goes, on whichever thread releases it. An exception
// thrown by the procedure is swallowed: it runs from a destructor.
class TScopeExitNotifier {
public:
    explicit TScopeExitNotifier(std::function<void()> proc) : FProc(std::move(proc)) {}
    ~TScopeExitNotifier();
    TScopeExitNotifier(const TScopeExitNotifier&) = delete;
    TScopeExitNotifier& operator=(const TScopeExitNotifier&) = delete;

private:
    std::function<void()> FProc;
};
using IScopeExitNotifier = std::shared_ptr<TScopeExitNotifier>;
IScopeExitNotifier MakeScopeExitNotifier(std::function<void()> proc);

// ---- Small routines ---------------------------------------------------------------------------------
// Raises the silent EAbort; an empty message gives "Operation aborted".
[[noreturn]] void Abort(const QString& message = QString());

template <class T> T* FirstAssigned(std::initializer_list<T*> pointers) {
    for (T* p : pointers)
        if (p) return p;
    return nullptr;
}

bool IsTrue(const Variant& value);

template <class... T> void Use(const T&...) {}

// "nil" for null; for an object the chain of its parents from the outermost down to itself, joined with
// "." (below the application object), each by its object name or else its class name.
QString GetFriendlyName(const QObject* object);

template <class T> bool IsOneOf(const T* object, std::initializer_list<const T*> objects) {
    for (const T* o : objects)
        if (o == object) return true;
    return false;
}

// ---- Strings ----------------------------------------------------------------------------------------
struct TStr {
    // Characters from start to end inclusive (1-based; 0 start means 1, 0 end means -1, negative positions
    // count from the end).
    static QString CopyEx(const QString& text, int start, int end);
    static QString FirstNotEmpty(const QStringList& texts);
    // The non-empty texts joined with CR LF, none after the last.
    static QString MergeLines(const QStringList& texts);
    // "999 bytes", "1 KB", "2 KB", ... "1 GB".
    static QString GetDataSize(std::int64_t count);
};

bool ContainsAll(const QString& s, const QStringList& texts, bool caseSensitive = true);
bool ContainsAny(const QString& s, const QStringList& texts, bool caseSensitive = true);
// s.contains(part, Qt::CaseInsensitive), several times faster for the plain ASCII of server names.
bool ContainsIgnoringCase(QStringView s, QStringView part);
bool IsOneOf(const QString& s, const QStringList& texts, bool caseSensitive = true);
QString EscapeLineFeed(const QString& s);   // CR LF -> "{CRLF}"
QString UnEscapeLineFeed(const QString& s); // "{CRLF}" -> CR LF
QString RemoveMultipleSpaces(const QString& s);
// Lines split at CR LF, CR or LF; a final line break adds no empty line.
QStringList MultiLineToArray(const QString& s);
QString TrimFull(const QString& s);
QString TrimTrailingCRLF(const QString& s);
// Leading and trailing characters up to the blank (controls included) removed.
QString TrimControls(const QString& s);

// A string whose "|" gives the left text when it is not empty, else the right one.
class TStringEx {
public:
    TStringEx() = default;
    TStringEx(const QString& value) : FValue(value) {}
    TStringEx(const char* value) : FValue(QString::fromUtf8(value)) {}
    operator QString() const { return FValue; }
    const QString& Value() const { return FValue; }
    friend TStringEx operator|(const TStringEx& a, const TStringEx& b) { return a.FValue.isEmpty() ? b : a; }

private:
    QString FValue;
};
inline TStringEx Ex(const QString& s) {
    return TStringEx(s);
}

// ---- Enumerations and sets --------------------------------------------------------------------------
// Names of an enumeration, given where it is declared with QUELMAR_ENUM.
template <class T> struct EnumTraits { static constexpr bool Defined = false; };

template <> struct EnumTraits<bool> {
    static constexpr bool Defined = true;
    static constexpr const char* TypeName = "Boolean";
    static constexpr const char* NamesText = "False, True";
};

// Declares an enumeration (ordinals 0, 1, ... in order) together with its names. Use inside namespace
// Quelmar.
#define QUELMAR_ENUM(Name, Underlying, ...)                                                                  \
    enum Name : Underlying { __VA_ARGS__ };                                                                  \
    template <> struct EnumTraits<Name> {                                                                    \
        static constexpr bool Defined = true;                                                                \
        static constexpr const char* TypeName = #Name;                                                       \
        static constexpr const char* NamesText = #__VA_ARGS__;                                               \
    };

// The same for a scoped enumeration (members are reached as Name::Member).
#define QUELMAR_SCOPED_ENUM(Name, Underlying, ...)                                                           \
    enum class Name : Underlying { __VA_ARGS__ };                                                            \
    template <> struct EnumTraits<Name> {                                                                    \
        static constexpr bool Defined = true;                                                                \
        static constexpr const char* TypeName = #Name;                                                       \
        static constexpr const char* NamesText = #__VA_ARGS__;                                               \
    };

namespace Detail {
QStringList SplitEnumNames(const char* namesText);
[[noreturn]] void RaiseInvalidName(const QString& text, const QString& typeName);
[[noreturn]] void RaiseInvalidOrdinal(const QString& typeName, long long ordinal);
[[noreturn]] void RaiseNotSupportedFrom(const QString& text, const QString& typeName);
[[noreturn]] void RaiseNotSupportedTo(const QString& typeName);

template <class T> const QStringList& EnumNames() {
    static const QStringList names = SplitEnumNames(EnumTraits<T>::NamesText);
    return names;
}
} // namespace Detail

// A set of members of an enumeration declared with QUELMAR_ENUM; member n is bit n.
template <class E> class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> members) {
        for (E m : members)
            FBits |= Bit(m);
    }
    static constexpr TSet FromBits(std::uint64_t bits) {
        TSet s;
        s.FBits = bits;
        return s;
    }
    constexpr std::uint64_t Bits() const { return FBits; }
    constexpr bool Contains(E m) const { return (FBits & Bit(m)) != 0; }
    constexpr bool IsEmpty() const { return FBits == 0; }
    constexpr void Include(E m) { FBits |= Bit(m); }
    constexpr void Exclude(E m) { FBits &= ~Bit(m); }
    friend constexpr TSet operator+(TSet a, TSet b) { return FromBits(a.FBits | b.FBits); }
    friend constexpr TSet operator-(TSet a, TSet b) { return FromBits(a.FBits & ~b.FBits); }
    friend constexpr TSet operator*(TSet a, TSet b) { return FromBits(a.FBits & b.FBits); }
    friend constexpr bool operator==(TSet a, TSet b) { return a.FBits == b.FBits; }

private:
    static constexpr std::uint64_t Bit(E m) { return std::uint64_t(1) << static_cast<unsigned>(m); }
    std::uint64_t FBits = 0;
};

// Name of a set type, given with QUELMAR_SET.
template <class E> struct SetTraits { static constexpr const char* TypeName = nullptr; };

#define QUELMAR_SET(Name, Member)                                                                            \
    using Name = TSet<Member>;                                                                               \
    template <> struct SetTraits<Member> { static constexpr const char* TypeName = #Name; };

template <class T> struct IsTSet : std::false_type {};
template <class E> struct IsTSet<TSet<E>> : std::true_type { using Member = E; };

// Converts an enumeration or set value to and from its ordinal and its name.
template <class T> struct TEnum {
    T FValue{};

    TEnum() = default;
    TEnum(T value) : FValue(value) {}
    TEnum(int ordinal) : FValue(Cast(ordinal)) {}
    TEnum(const QString& name) : FValue(FromString(name)) {}

    static constexpr bool IsEnumType = EnumTraits<T>::Defined;
    static constexpr bool IsSetType = IsTSet<T>::value;

    long long Ord() const {
        if constexpr (IsSetType)
            return static_cast<long long>(FValue.Bits());
        else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>)
            return static_cast<long long>(FValue);
        else
            return 0;
    }

    static T Cast(long long ordinal) {
        if constexpr (IsSetType)
            return T::FromBits(static_cast<std::uint64_t>(ordinal));
        else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>)
            return static_cast<T>(ordinal);
        else
            Detail::RaiseNotSupportedFrom(QString::number(ordinal), GetName());
    }

    static QString GetName() {
        if constexpr (IsEnumType)
            return QString::fromLatin1(EnumTraits<T>::TypeName);
        else if constexpr (IsSetType) {
            using E = typename IsTSet<T>::Member;
            if (SetTraits<E>::TypeName) return QString::fromLatin1(SetTraits<E>::TypeName);
            return QStringLiteral("set of ") + TEnum<E>::GetName();
        } else
            return DemangledTypeName(typeid(T));
    }

    bool IsValid() const {
        if constexpr (IsEnumType) {
            const long long o = Ord();
            return o >= 0 && o < Detail::EnumNames<T>().size();
        } else if constexpr (IsSetType) {
            using E = typename IsTSet<T>::Member;
            const auto count = Detail::EnumNames<E>().size();
            return count >= 64 || (FValue.Bits() >> count) == 0;
        } else
            return false;
    }

    QString ToString() const {
        if constexpr (IsEnumType) {
            if (!IsValid()) Detail::RaiseInvalidOrdinal(GetName(), Ord());
            return Detail::EnumNames<T>().at(Ord());
        } else if constexpr (IsSetType) {
            using E = typename IsTSet<T>::Member;
            if (!IsValid()) Detail::RaiseInvalidOrdinal(GetName(), Ord());
            const QStringList& names = Detail::EnumNames<E>();
            QStringList members;
            for (qsizetype i = 0; i < names.size(); ++i)
                if (FValue.Contains(static_cast<E>(i))) members << names.at(i);
            return QLatin1Char('[') + members.join(QLatin1Char(',')) + QLatin1Char(']');
        } else
            Detail::RaiseNotSupportedTo(GetName());
    }

    static T FromString(const QString& name) {
        if constexpr (IsEnumType) {
            const QStringList& names = Detail::EnumNames<T>();
            for (qsizetype i = 0; i < names.size(); ++i)
                // Letter case is forgiven, nothing else: " clRed" names no member.
                if (names.at(i).compare(name, Qt::CaseInsensitive) == 0) return static_cast<T>(i);
            Detail::RaiseInvalidName(name, GetName());
        } else if constexpr (IsSetType)
            return GetSetFrom(name);
        else
            Detail::RaiseNotSupportedFrom(name, GetName());
    }

    // A set from its text: member names separated by commas, in optional brackets.
    static T GetSetFrom(const QString& text) {
        if constexpr (IsSetType) {
            using E = typename IsTSet<T>::Member;
            QString body = text.trimmed();
            if (body.startsWith(QLatin1Char('[')) && body.endsWith(QLatin1Char(']')))
                body = body.mid(1, body.size() - 2);
            T result;
            for (const QString& part : body.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (part.trimmed().isEmpty()) continue;
                const QStringList& names = Detail::EnumNames<E>();
                qsizetype found = -1;
                for (qsizetype i = 0; i < names.size() && found < 0; ++i)
                    if (names.at(i).compare(part.trimmed(), Qt::CaseInsensitive) == 0) found = i;
                if (found < 0) Detail::RaiseInvalidName(text, GetName());
                result.Include(static_cast<E>(found));
            }
            return result;
        } else
            return FromString(text);
    }

    operator T() const { return FValue; }
    operator QString() const { return ToString(); }
    friend bool operator==(const TEnum& a, const TEnum& b) { return a.Ord() == b.Ord(); }
};

} // namespace Quelmar
