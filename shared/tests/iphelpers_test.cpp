/*
 * Tests IPv4 parsing, formatting, searching in text and construction. The parsing table checks
 * TryParse and IsValid together against one expectation, and FindInString on the same text, which
 * accepts a stricter form than the parser. Later tests fix the octet order of the raw value and
 * the exception raised by the text constructor.
 */
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "IPHelpers.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

// Each text is parsed (and the result printed again) and searched for an address.
TEST(IPv4Test, ParseFormatAndFind) {
    // parsed is the expected printed form after a successful parse; found is what FindInString
    // returns, with an empty string when nothing is found.
    struct Case {
        QString text;
        const char* parsed; // nullptr: refused
        const char* found;
    } cases[] = {
        {" 192.168.1.1 ", "192.168.1.1", "192.168.1.1"},
        {"\t10.0.0.1\r\n", "10.0.0.1", "10.0.0.1"},
        {"1 2 3 4", "1.2.3.4", ""},     // blanks separate parts like dots
        {"1 . 2 .3. 4", "1.2.3.4", ""}, // blanks around a dot are skipped
        {"010.000.001.002", "10.0.1.2", "010.000.001.002"},
        {"\"10\".0.0.1", "10.0.0.1", ""}, // a part in quotes
        {"0.0.0.0", "0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255", "255.255.255.255"},
        {"192.168.1", nullptr, ""},
        {"192.168.1.256", nullptr, ""},
        {"192.168.1.1.", nullptr, "192.168.1.1"}, // the final dot adds an empty fifth part
        {"1..2.3", nullptr, ""},                  // an empty part
        {"", nullptr, ""},
        {"1.2.3.4 5", nullptr, "1.2.3.4"},
        {"1.2.3.4.5", nullptr, "1.2.3.4"},
        {"a.b.c.d", nullptr, ""},
        {"+1.2.3.4", nullptr, "1.2.3.4"},
        {"0x1.2.3.4", nullptr, "1.2.3.4"},
        {"1.2.3.-4", nullptr, ""},
        {"4294967297.1.1.1", nullptr, ""}, // neither wraps round to 1 nor starts inside a number
        {QStringLiteral("1.2.3.4") + QChar(0) + QStringLiteral("5"), nullptr, "1.2.3.4"},
        {"ifconfig 10.8.0.6 255.255.255.0", nullptr, "10.8.0.6"},
        {"256.1.1.1 and then 10.0.0.1", nullptr, "10.0.0.1"},
        {"1234.1.1.1", nullptr, ""},
        {"1.2.3.4567 9.9.9.9", nullptr, "9.9.9.9"},
        {"route 010.001.000.001 mask", nullptr, "010.001.000.001"},
    };
    for (const Case& c : cases) {
        // The 0xDEADBEEF preset shows whether a refused parse left the target untouched.
        IPv4 ip(std::uint32_t(0xDEADBEEF));
        EXPECT_EQ(IPv4::TryParse(c.text, ip), c.parsed != nullptr) << qPrintable(c.text);
        EXPECT_EQ(IPv4::IsValid(c.text), c.parsed != nullptr) << qPrintable(c.text);
        if (c.parsed)
            EXPECT_EQ(ip.ToString(), QString::fromLatin1(c.parsed)) << qPrintable(c.text);
        else
            EXPECT_EQ(ip, IPv4(std::uint32_t(0xDEADBEEF))) << "written on failure: " << qPrintable(c.text);
        // FindInString returns the text as written, keeping leading zeros, while parsing prints
        // normalized octets; blanks, quotes and signs that the parser skips end a match here.
        EXPECT_EQ(IPv4::FindInString(c.text), QString::fromLatin1(c.found)) << qPrintable(c.text);
    }
}

TEST(IPv4Test, OctetsAndRawValueKeepTheFirstOctetMostSignificant) {
    // The text constructor trims the surrounding blanks, as TryParse does.
    const IPv4 ip(" 192.168.1.1 ");
    EXPECT_EQ(ip.B0(), 192);
    EXPECT_EQ(ip.B1(), 168);
    EXPECT_EQ(ip.B2(), 1);
    EXPECT_EQ(ip.B3(), 1);
    EXPECT_EQ(ip.Raw(), std::int32_t(0xC0A80101));

    const IPv4 fromInt = 0x0A000001;
    EXPECT_EQ(fromInt.ToString(), "10.0.0.1");
    EXPECT_EQ(fromInt.Raw(), 0x0A000001);
    // Reverse swaps the order of all four octets.
    EXPECT_EQ(IPv4("1.2.3.4").Reverse(), IPv4("4.3.2.1"));
    EXPECT_EQ(IPv4::LocalHost().ToString(), "127.0.0.1");
    EXPECT_EQ(IPv4::Zero(), IPv4("0.0.0.0"));
    EXPECT_FALSE(IPv4("1.2.3.4") == IPv4("1.2.3.5"));
}

// Texts that TryParse refuses make the constructor raise EConvertError, with the original text
// quoted in the message.
TEST(IPv4Test, CreatingFromInvalidTextRaisesAConversionError) {
    for (const char* text : {"192.168.1", "", "10.0.0.1."}) {
        try {
            IPv4 ip{QString::fromUtf8(text)};
            ADD_FAILURE() << "accepted " << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("'%1' is not a valid IP address").arg(text));
        }
    }
}

} // namespace
