#include "VariantJson.h"

#include <QStringDecoder>
#include <algorithm>
#include <string>

namespace Quelmar {

namespace {

// Deeper documents come only from a broken or hostile client; writing them back recurses once per level.
constexpr int MaxJsonDepth = 64;

// Compared as 64-bit values, so that a larger number cannot wrap into the byte range.
bool IsByteValue(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 255;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255;
}

// The deepest nesting of arrays and objects in the text; brackets inside strings do not count. Checked before
// parsing rather than by the parser's callback, which makes a long array of objects cost the square of its
// length (each object's end scans the whole array for values the callback discarded). The scan ends at a NUL,
// as the parser does: outside a string it reads the NUL as the end of the input, inside one as an error.
int NestingDepth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (c == '\0') break;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

bool VariantToJson(const Variant& value, Json& out) {
    switch (value.Type()) {
    case VarType::Unassigned:
        return false;
    case VarType::Null:
        out = nullptr;
        return true;
    case VarType::Bool:
        out = value.ToBool();
        return true;
    case VarType::Int32:
    case VarType::Int64:
        out = value.ToInt64();
        return true;
    case VarType::Double:
        out = value.ToDouble();
        return true;
    case VarType::String:
        out = ToJsonString(value.ToString());
        return true;
    case VarType::Bytes: {
        // Not a kind the settings writers use; kept as a list of byte values so it is never lost.
        out = Json::array();
        for (char c : value.ToBytes())
            out.push_back(static_cast<unsigned char>(c));
        return true;
    }
    }
    return false;
}

Variant JsonToVariant(const Json& value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return Variant(value.get<bool>());
    case Json::value_t::number_integer:
        return Variant(static_cast<long long>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Variant(static_cast<long long>(u));
        return Variant(static_cast<double>(u));
    }
    case Json::value_t::number_float:
        return Variant(value.get<double>());
    case Json::value_t::string:
        return Variant(FromJsonString(value.get<std::string>()));
    case Json::value_t::array: {
        QByteArray bytes;
        for (const auto& b : value) {
            if (!IsByteValue(b)) return Variant();
            bytes.append(static_cast<char>(b.get<int>()));
        }
        return Variant(bytes);
    }
    default:
        return Variant();
    }
}

QString FromJsonString(std::string_view s) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(s.data(), qsizetype(s.size())));
}

Json ParseJson(const QString& text) {
    const std::string bytes = text.toStdString();
    if (NestingDepth(bytes) > MaxJsonDepth)
        throw EJsonError(QStringLiteral("JSON nested deeper than %1 levels").arg(MaxJsonDepth));
    try {
        return Json::parse(bytes);
    } catch (const Json::exception& e) {
        throw EJsonError(QString::fromUtf8(e.what()));
    }
}

QString DumpJson(const Json& json) {
    return FromJsonString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace Quelmar
