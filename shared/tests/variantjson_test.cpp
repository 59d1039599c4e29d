#include <gtest/gtest.h>

#include <optional>

#include "Quelmar.Configuration.h"
#include "VariantJson.h"

using namespace Quelmar;

namespace {

TEST(VariantJsonTest, AListIsBytesOnlyWhenEveryValueIsFrom0To255) {
    struct Case {
        const char* json;
        std::optional<QByteArray> bytes; // none: unassigned
    } cases[] = {
        {"[65,66]", QByteArray("AB")},
        {"[0,255]", QByteArray("\x00\xff", 2)},
        {"[]", QByteArray()},
        {"[256]", {}},
        {"[-1]", {}},
        {"[4294967361,4294967362]", {}}, // would wrap to 65 and 66
        {"[-4294967231]", {}},           // would wrap to 65
        {"[18446744073709551615]", {}},
        {"[65.0]", {}},
        {"[\"A\"]", {}},
        {"[[65]]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Variant value = JsonToVariant(ParseJson(QString::fromUtf8(c.json)));
        if (c.bytes) {
            ASSERT_EQ(value.Type(), VarType::Bytes);
            EXPECT_EQ(value.ToBytes(), *c.bytes);
        } else
            EXPECT_TRUE(value.IsUnassigned());
    }
}

// U+FEFF at the start of a JSON string is a character of the text, which QString::fromUtf8 would drop as a
// byte-order mark.
TEST(VariantJsonTest, AStringKeepsALeadingU_FEFF) {
    const QString mark(QChar(0xFEFF));
    for (const QString& text : {mark + "Lab", mark, mark + mark + "Lab", "La" + mark + "b"}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(FromJsonString(ToJsonString(text)), text);
        Json value;
        ASSERT_TRUE(VariantToJson(Variant(text), value));
        EXPECT_EQ(JsonToVariant(ParseJson(DumpJson(value))).ToString(), text);
    }
}

enum class TLevel { Array, Object };

QString Nested(int depth, TLevel level, const QString& inner) {
    QString text = inner;
    for (int i = 0; i < depth; ++i)
        text = level == TLevel::Array ? QLatin1Char('[') + text + QLatin1Char(']')
                                      : QStringLiteral("{\"a\":") + text + QLatin1Char('}');
    return text;
}

TEST(VariantJsonTest, NestingDeeperThan64IsAParseError) {
    struct Case {
        const char* name;
        QString text;
        bool parses;
    } cases[] = {
        {"64 arrays", Nested(64, TLevel::Array, QStringLiteral("1")), true},
        {"65 arrays", Nested(65, TLevel::Array, QStringLiteral("1")), false},
        {"64 objects", Nested(64, TLevel::Object, QStringLiteral("1")), true},
        {"65 objects", Nested(65, TLevel::Object, QStringLiteral("1")), false},
        {"65 brackets inside a string", QStringLiteral(R"(["%1"])").arg(QString(65, u'[')), true},
        {"a quote escaped inside a string", QStringLiteral(R"(["\"%1"])").arg(QString(65, u'[')), true},
        {"objects in arrays, 65 in all",
         Nested(32, TLevel::Array, Nested(32, TLevel::Object, QStringLiteral("[]"))), false},
        {"a client's change JSON 1,000 deep",
         QStringLiteral(R"([{"FID":"BlockAds","FValue":%1}])")
             .arg(Nested(1000, TLevel::Array, QStringLiteral("1"))),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.parses)
            EXPECT_NO_THROW(ParseJson(c.text));
        else
            EXPECT_THROW(ParseJson(c.text), EJsonError);
    }
    // The logged form of such a change shows none of it instead of running out of stack.
    EXPECT_EQ(MaskChangeJson(cases[7].text),
              QStringLiteral("(%1 characters of unreadable change JSON)").arg(cases[7].text.size()));
}

// Only a file can carry a NUL. The parser reads it as the end of the input outside a string and as an error
// inside one; the depth bound ends its count there too, so it refuses nothing the parser would read.
TEST(VariantJsonTest, TheDepthBoundStopsAtANulWhereTheParserStops) {
    const QString deep(65, u'[');
    const QString nul(1, QChar(0));
    const QString nested = Nested(64, TLevel::Array, "1");
    const QString depthError = QStringLiteral("JSON nested deeper than 64 levels");
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> parsed; // the document read, compactly written; nothing when refused
        bool depthRefusal;
    } cases[] = {
        {"a NUL after a whole document", "[1]" + nul + deep, "[1]", false},
        {"a NUL after a document 64 deep", nested + nul + deep, nested, false},
        {"a NUL first", nul + deep, std::nullopt, false},
        {"a NUL inside a string", "[\"a" + nul + deep + "\"]", std::nullopt, false},
        {"a NUL inside an open array", "[1," + nul + deep, std::nullopt, false},
        {"65 levels before the NUL", deep + nul, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Json json = ParseJson(c.text);
            ASSERT_TRUE(c.parsed) << json.dump();
            EXPECT_EQ(DumpJson(json), *c.parsed);
        } catch (const EJsonError& e) {
            EXPECT_FALSE(c.parsed) << e.Message().toStdString();
            EXPECT_EQ(e.Message() == depthError, c.depthRefusal) << e.Message().toStdString();
        }
    }
}

} // namespace
