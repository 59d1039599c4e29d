#pragma once
// Variants in JSON, by the rule of the change JSON: text as string, flag as true/false, integers as
// integers, floating-point numbers as numbers, null as null; an unassigned value has no JSON form (the
// member is left out). Reading: an integer becomes a 64-bit integer, a number with fraction or exponent a
// double, null gives unassigned, and a list of byte values (0 to 255) bytes; a list holding anything else
// gives unassigned.

#include <QString>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Exceptions.h"
#include "Variant.h"

namespace Quelmar {

using Json = nlohmann::ordered_json;

QUELMAR_DECLARE_EXCEPTION(EJsonError, Exception)

// False for an unassigned value (leave the member out).
bool VariantToJson(const Variant& value, Json& out);
Variant JsonToVariant(const Json& value);

inline std::string ToJsonString(const QString& s) {
    return s.toStdString();
}
// The text of a JSON string, a leading U+FEFF kept: in a string it is a character like any other (a file
// name may begin with it), where QString::fromStdString and fromUtf8 drop it as a byte-order mark. Every
// reader of JSON text converts its strings here.
QString FromJsonString(std::string_view s);

// Parses text; a syntax error, or arrays and objects nested more than 64 deep, raise EJsonError with the
// reader's message.
Json ParseJson(const QString& text);
// Compact text; invalid UTF-8 is replaced rather than raised.
QString DumpJson(const Json& json);

} // namespace Quelmar
