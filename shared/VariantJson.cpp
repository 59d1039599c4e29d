#include "VariantJson.h"

namespace Quelmar {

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
            if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255) return Variant();
            bytes.append(static_cast<char>(b.get<int>()));
        }
        return Variant(bytes);
    }
    default:
        return Variant();
    }
}

Json ParseJson(const QString& text) {
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::exception& e) {
        throw EJsonError(QString::fromUtf8(e.what()));
    }
}

QString DumpJson(const Json& json) {
    return FromJsonString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace Quelmar
