/*
 * Tests the pipe message record and the IPC result and state types. Records are decoded through
 * Decode, which wraps the bytes in a read-only QBuffer, starts at a given offset and checks that
 * the decoder consumed every byte left. A malformed or cut record is expected to yield whatever
 * the bytes present allow, while an exhausted or failing stream raises. Encoding is checked
 * against fixed bytes and by round trips. The result description table, the conversion from the
 * service result and the JSON form of the system state, with its range checks on the state code,
 * make up the rest.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <nlohmann/json.hpp>
#include <optional>

#include "Quelmar.IPC.Core.h"
#include "Quelmar.IPC.Messages.h"
#include "TestSupport.h"

using namespace Quelmar;
using Quelmar::Testing::Bytes;

namespace {

// The atEnd check makes every decoded case, including cut, odd and overlong records, leave the
// stream at its end, so a decoder that stopped early would fail here and not only in the field
// checks.
TServiceMessage Decode(const QByteArray& bytes, qint64 startAt = 0) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(startAt);
    TServiceMessage message = TServiceMessage::GetFromStream(buffer);
    EXPECT_TRUE(buffer.atEnd());
    return message;
}

// Each case names its defect: the decoder keeps the code it read and takes only the whole
// characters actually present, so a length of 100 over four text bytes still gives "AB" and a
// negative length gives empty text.
TEST(PipeMessageTest, DecodesRecordsAndCutsToTheBytesPresent) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::int32_t code;
        QString value;
    } cases[] = {
        {"empty text", Bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 11, ""},
        {"two characters", Bytes({0x0A, 0, 0, 0, 4, 0, 0, 0, 0x41, 0, 0x42, 0, 0, 0}), 10, "AB"},
        {"length larger than the data", Bytes({0x0A, 0, 0, 0, 100, 0, 0, 0, 0x41, 0, 0x42, 0}), 10, "AB"},
        {"odd length", Bytes({0x0A, 0, 0, 0, 5, 0, 0, 0, 0x41, 0, 0x42, 0, 0x43}), 10, "AB"},
        {"negative length", Bytes({0x0A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0}), 10, ""},
        {"code outside the table", Bytes({0xE8, 0x03, 0, 0, 2, 0, 0, 0, 0x5A, 0, 0, 0}), 1000, "Z"},
        {"header cut after the code", Bytes({0x25, 0, 0, 0, 2, 0}), 37, ""},
        {"header cut inside the code", Bytes({0x0B, 0x01}), 0x010B, ""},
    };
    // SCOPED_TRACE tags every failure with the case name, since all cases share the two EXPECTs
    // below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through a copy of exactly the record's size, so the sanitizer sees any read past it.
        const TServiceMessage m = Decode(QByteArray(c.bytes.constData(), c.bytes.size()));
        EXPECT_EQ(m.Code, c.code);
        EXPECT_EQ(m.Value, c.value);
    }
}

// The four bytes of "junk" put the record at offset 4, so a decoder that rewound to the start of
// the buffer would read the junk as its code.
TEST(PipeMessageTest, ReadsFromTheStreamPosition) {
    const QByteArray record = TPipeMessage::Encode(rcEventAlert, QStringLiteral("x"));
    const TServiceMessage m = Decode(QByteArray("junk") + record, 4);
    EXPECT_EQ(m.Code, rcEventAlert);
    EXPECT_EQ(m.Value, "x");
}

// Both an empty buffer and a full record whose position is already at its end count as no bytes
// left; the test pins both the exception type and its exact message text.
TEST(PipeMessageTest, NoBytesLeftRaisesOutOfMemory) {
    for (const QByteArray& bytes : {QByteArray(), TPipeMessage::Encode(rcOK, QStringLiteral("AB"))}) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        buffer.seek(bytes.size());
        try {
            TServiceMessage::GetFromStream(buffer);
            ADD_FAILURE() << "no exception";
        } catch (const EOutOfMemory& e) {
            EXPECT_EQ(e.Message(), "Cannot allocate memory for pipe message");
        }
    }
}

// The device reports 12 bytes but every read returns -1, so the decoder gets past any size check
// and must turn the failed read into EReadError rather than a message.
TEST(PipeMessageTest, AFailedReadRaises) {
    class TFailingDevice : public QIODevice {
    protected:
        qint64 readData(char*, qint64) override { return -1; }
        qint64 writeData(const char*, qint64) override { return -1; }

    public:
        // A non-zero size makes the stream look readable, which is what drives the decoder into
        // readData.
        qint64 size() const override { return 12; }
    } device;
    device.open(QIODevice::ReadOnly);
    EXPECT_THROW(TServiceMessage::GetFromStream(device), EReadError);
}

// The fixed byte arrays tie Encode to the same layout the decoding cases use; the loop below
// checks round trips for text the arrays do not cover.
TEST(PipeMessageTest, EncodesTheRecordLayoutAndDecodesItBack) {
    EXPECT_EQ(TPipeMessage::Encode(rcStateConnected, QStringLiteral("AB")),
              Bytes({0x0A, 0, 0, 0, 4, 0, 0, 0, 0x41, 0, 0x42, 0, 0, 0}));
    EXPECT_EQ(TPipeMessage::Encode(rcStateNotConnected, QString()), Bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The texts cover a null string, quotes and CR/LF, characters outside the BMP and a long
    // value, each of which must come back unchanged.
    const QString texts[] = {
        QString(),
        QStringLiteral("Connecting to \"Zürich\"\r\nline two"),
        QString::fromUtf16(u"flag \U0001F1E8\U0001F1ED"), // surrogate pairs
        QString(5000, QChar(u'x')),
    };
    for (const QString& text : texts) {
        const QByteArray record = TPipeMessage::Encode(-7, text);
        // The record is two bytes per UTF-16 unit plus 10, so "AB" gives 14 bytes, and each flag
        // counts as two units in QString::size.
        EXPECT_EQ(record.size(), text.size() * 2 + 10);
        const TServiceMessage m = Decode(record);
        // Code -7 shows that a negative code survives the round trip.
        EXPECT_EQ(m.Code, -7);
        EXPECT_EQ(m.Value, text);
    }
}

// Index 2 and 131 are gaps inside the table and give empty text; -1, 256 and 2^32 lie outside it,
// and 2^32 would read as "Undefined result" if the index were cut to 32 bits.
TEST(IPCResultDescriptionTest, TableEdges) {
    struct Case {
        std::int64_t code;
        const char* text;
    } cases[] = {
        {0, "Undefined result"},
        {1, "Operation completed successfully"},
        {2, ""},
        {20, "Event occured"},
        {38, "Application update available"},
        {131, ""},
        {253, "Not implemented"},
        {255, "Unknown error"},
        {256, ""},
        {-1, ""},
        {0x100000000LL, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPCResultDescription[c.code], QString::fromUtf8(c.text)) << c.code;
}

// The conversion keeps code and value, and turns the null QString message into an empty but
// non-null one.
TEST(IPCResultTest, ConversionFromTheServiceResult) {
    const TIPCResult r = TCOMResult{rcEventNewVersionAvailable, QString(), Variant("2.4.1")};
    EXPECT_EQ(r.Code, rcEventNewVersionAvailable);
    EXPECT_TRUE(r.Msg.isEmpty());
    EXPECT_FALSE(r.Msg.isNull());
    EXPECT_TRUE(r.Value.Identical(Variant("2.4.1")));

    // A code outside the enumeration is carried over as -3 without change, and an empty Variant
    // stays unassigned.
    const TIPCResult unknown = TCOMResult{static_cast<COMResultCode>(-3), QStringLiteral("m"), Variant()};
    EXPECT_EQ(unknown.Code, -3);
    EXPECT_EQ(unknown.Msg, "m");
    EXPECT_TRUE(unknown.Value.IsUnassigned());
}

// ToJson writes the members in a fixed order under these exact names, and FromJson must read that
// text back to an equal state.
TEST(SystemStateTest, JsonKeepsNamesAndOrder) {
    TSystemState s;
    s.ConnectionSate = rcStateConnected;
    s.ConnectedServer = QStringLiteral("Zürich-1");
    s.PublicIP = QStringLiteral("198.18.0.7");
    s.LocalIP = QStringLiteral("198.19.4.2");
    s.FirewallEnabled = true;
    s.KillSwitchActive = false;
    EXPECT_EQ(s.ToJson(), QStringLiteral("{\"ConnectionSate\":10,\"ConnectedServer\":\"Zürich-1\","
                                         "\"PublicIP\":\"198.18.0.7\",\"LocalIP\":\"198.19.4.2\","
                                         "\"FirewallEnabled\":true,\"KillSwitchActive\":false}"));
    EXPECT_EQ(TSystemState::FromJson(s.ToJson()), s);
    // A name may begin with U+FEFF, which is no byte-order mark there.
    s.ConnectedServer = QChar(0xFEFF) + s.ConnectedServer;
    // The round trip must keep a leading U+FEFF inside a value rather than strip it.
    EXPECT_EQ(TSystemState::FromJson(s.ToJson()), s);
}

// Absent members keep their default values, and unknown keys such as "ConnectionState" are ignored
// without error.
TEST(SystemStateTest, AbsentMembersStayEmpty) {
    EXPECT_EQ(TSystemState::FromJson(QStringLiteral("{}")), TSystemState());

    const TSystemState partial =
        TSystemState::FromJson(QStringLiteral(R"({"KillSwitchActive":true,"ConnectionState":12})"));
    TSystemState expected;
    expected.KillSwitchActive = true; // the correctly spelled name is not the member
    EXPECT_EQ(partial, expected);
}

// Only a JSON integer within int32 is taken; larger integers, floats even with an integral value,
// booleans and strings all raise nlohmann::json::type_error instead of being cut or converted.
TEST(SystemStateTest, TheStateCodeIsTakenOnlyAsAnIntegerInThe32BitRange) {
    struct Case {
        const char* json;
        std::optional<std::int32_t> code; // none: raises
    } cases[] = {
        {R"({"ConnectionSate":12})", 12},
        {R"({"ConnectionSate":2147483647})", INT32_MAX},
        {R"({"ConnectionSate":-2147483648})", INT32_MIN},
        {R"({"ConnectionSate":2147483648})", {}},
        {R"({"ConnectionSate":-2147483649})", {}},
        {R"({"ConnectionSate":4294967306})", {}}, // would wrap to 10
        {R"({"ConnectionSate":18446744073709551615})", {}},
        {R"({"ConnectionSate":2e22})", {}},
        {R"({"ConnectionSate":10.0})", {}},
        {R"({"ConnectionSate":true})", {}},
        {R"({"ConnectionSate":"10"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // An empty optional marks the cases that must raise.
        if (c.code)
            EXPECT_EQ(TSystemState::FromJson(QString::fromUtf8(c.json)).ConnectionSate, *c.code);
        else
            EXPECT_THROW(TSystemState::FromJson(QString::fromUtf8(c.json)), nlohmann::json::type_error);
    }
}

// Empty text, a JSON array or number, cut text and a member of the wrong type all raise, caught
// here through the common nlohmann::json::exception base.
TEST(SystemStateTest, TextThatIsNotAStateObjectRaises) {
    for (const char* text : {"", "[]", "12", "{\"ConnectionSate\":", "{\"FirewallEnabled\":\"yes\"}"})
        EXPECT_THROW(TSystemState::FromJson(QString::fromUtf8(text)), nlohmann::json::exception) << text;
}

} // namespace
