#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AnsiCodePage.h"
#include "Quelmar.ServerCollection.h"
#include "TestSupport.h"

using namespace Quelmar;
using Quelmar::Testing::Bytes;

namespace {

QString S(const char* text) {
    return QString::fromUtf8(text);
}

class ConfigFileTest : public ::testing::Test {
protected:
    QString PathOf(const char* name) const { return FDir.filePath(QString::fromUtf8(name)); }
    QString Write(const char* name, const QByteArray& bytes) const {
        QFile f(PathOf(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return f.fileName();
    }
    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir FDir;
};

const QByteArray kProfile = "client\r\n"
                            "remote 10.0.0.1 1194 # main\r\n"
                            "proto udp   \r\n"
                            "#load 50\r\n"
                            "#stunnel\r\n"
                            "  dev tun\r\n"
                            "remote-random\r\n"
                            "remote-cert-tls server\r\n"
                            "cipher\tAES-256-GCM\r\n"
                            "Route 10.8.0.1 255.255.255.255\r\n"
                            "  #special  \r\n"
                            "\r\n";

TEST_F(ConfigFileTest, OpenVpnLinesMatchByNameAndBlank) {
    TOvpnFile profile;
    profile.SetFileName(Write("a.ovpn", kProfile));
    ASSERT_EQ(profile.Lines().size(), 12);

    struct Case {
        QString name;
        int index;
        QString value; // when found
        QString error; // when not
    } cases[] = {
        {S("remote"), 1, S("10.0.0.1 1194"), {}},
        {S(" REMOTE\t"), 1, S("10.0.0.1 1194"), {}},
        {S("proto"), 2, S("udp"), {}},
        {S("#load"), 3, S("50"), {}},
        {S("#stunnel"), 4, S(""), {}},
        {S("#special"), 10, S(""), {}}, // leading blanks, but nothing else on the line
        {S("client"), 0, S(""), {}},
        {S("route"), 9, S("10.8.0.1 255.255.255.255"), {}},
        {S("remote-random"), 6, S(""), {}},
        {S("dev"), -1, {}, S("Parameter 'dev' not found")},       // leading blanks and a value
        {S("cipher"), -1, {}, S("Parameter 'cipher' not found")}, // a tab after the name
        {S("remote-cert"), -1, {}, S("Parameter 'remote-cert' not found")},
        {S("missing"), -1, {}, S("Parameter 'missing' not found")},
        {S(""), -1, {}, S("Parameter '' not found")},
        {S("   "), -1, {}, S("Parameter '   ' not found")},
        {S(" remote x"), -1, {}, S("Wrong parameter (' remote x'). Parameter cannot contain spaces.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(profile.FindParamLineIndex(c.name), c.index);
        EXPECT_EQ(profile.ParamExists(c.name), c.index >= 0);
        QString value = S("stale");
        int index = 77;
        EXPECT_EQ(profile.FindParam(c.name, value, index), c.index >= 0);
        EXPECT_EQ(value, c.value);
        if (c.index >= 0) {
            EXPECT_EQ(index, c.index);
            EXPECT_EQ(profile.GetParam(c.name), c.value);
            continue;
        }
        // A name with an inner blank leaves the index alone.
        EXPECT_EQ(index, c.error.startsWith(S("Wrong")) ? 77 : -1);
        try {
            profile.GetParam(c.name);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), "Exception");
            EXPECT_EQ(e.Message(), c.error);
        }
    }
}

TEST_F(ConfigFileTest, OpenVpnRewriteKeepsNameCaseAndTail) {
    struct Case {
        QString line, name, value;
        QStringList expected;
        bool changed;
    } cases[] = {
        {S("remote 10.0.0.1 1194   # main"),
         S("remote"),
         S("10.0.0.2 443"),
         {S("remote 10.0.0.2 443   # main")},
         true},
        {S("Remote 10.0.0.1 1194"), S("remote"), S("10.0.0.2 443"), {S("Remote 10.0.0.2 443")}, true},
        {S("proto udp   "), S("proto"), S("tcp"), {S("proto tcp   ")}, true},
        {S("cipher #no value"), S("cipher"), S("AES"), {S("cipher AES #no value")}, true},
        {S("#load 50"), S("#load"), S("60"), {S("#load 60")}, true},
        {S("client"), S("proto"), S("tcp"), {S("client"), S("proto tcp")}, true},
        {S("proto udp # x"), S("proto"), S("udp"), {S("proto udp # x")}, false},
        {S("proto udp"), S("proto"), S("UDP"), {S("proto UDP")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        TOvpnFile profile;
        profile.SetFileName(Write("rewrite.ovpn", c.line.toUtf8() + "\r\n"));
        const int index = profile.FindParamLineIndex(c.name);
        profile.SetParamValue(index, c.name, c.value);
        EXPECT_EQ(profile.Lines(), c.expected);
        EXPECT_EQ(profile.Changed(), c.changed);
        profile.SetParam(c.name, c.value); // the same value again: the line stays, the flag is set
        EXPECT_EQ(profile.Lines(), c.expected);
        EXPECT_TRUE(profile.Changed());
    }
}

// The split of a profile line into name, value and tail, once made by the expression below: lines of
// plain ASCII are now split by hand and must come out exactly as the expression splits them.
struct TLineSplit : TOvpnFile {
    using TOvpnFile::SplitLine;
};

QStringList ExpressionSplit(const QString& line) {
    static const QRegularExpression expression(QStringLiteral(R"(^\h*(\S+)(?:\h+(.+?))??(\h+(?:#.*)?)?$)"));
    const QRegularExpressionMatch m = expression.match(line);
    return {m.captured(1), m.captured(2), m.captured(3)};
}

QStringList HandSplit(const QString& line) {
    QString name, value, tail;
    TLineSplit::SplitLine(line, name, value, tail);
    return {name, value, tail};
}

TEST_F(ConfigFileTest, OpenVpnLinesSplitIntoNameValueAndTail) {
    struct Case {
        const char* line;
        QStringList parts;
    } cases[] = {
        {"remote 10.0.0.1 1194", {S("remote"), S("10.0.0.1 1194"), S("")}},
        {"  remote\t10.0.0.1  1194 \t# main # more",
         {S("remote"), S("10.0.0.1  1194"), S(" \t# main # more")}},
        {"proto udp   ", {S("proto"), S("udp"), S("   ")}},
        {"cipher #no value", {S("cipher"), S(""), S(" #no value")}},
        {"cipher# x", {S("cipher#"), S("x"), S("")}},
        {"a b#c d", {S("a"), S("b#c d"), S("")}},
        {"a b #c", {S("a"), S("b"), S(" #c")}},
        {"a  #", {S("a"), S(""), S("  #")}},
        {"#load 50", {S("#load"), S("50"), S("")}},
        {"client", {S("client"), S(""), S("")}},
        {"", {S(""), S(""), S("")}},
        {" \t ", {S(""), S(""), S("")}},
        {"a\x01b c", {S("a\x01b"), S("c"), S("")}},
        // Beyond plain ASCII the expression itself splits: a no-break space is part of a name, yet it is
        // a blank before a comment.
        {"remote\xC2\xA0"
         "10.0.0.1",
         {S("remote\xC2\xA0"
            "10.0.0.1"),
          S(""), S("")}},
        {"a b\xC2\xA0#c", {S("a"), S("b"), S("\xC2\xA0#c")}},
        {"n\xC3\xA9 v\xC3\xA9 #", {S("n\xC3\xA9"), S("v\xC3\xA9"), S(" #")}},
        {"a b\rc", {S("a"), S("b\rc"), S("")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(HandSplit(S(c.line)), c.parts);
        EXPECT_EQ(ExpressionSplit(S(c.line)), c.parts);
    }

    // Every line of up to five characters from blanks, tabs, comment marks, letters, controls and
    // characters beyond ASCII; the value as GetParamValue gives it as well.
    const QString alphabet = S(" \ta#\x01\v\xC2\xA0\xC3\xA9");
    QStringList lines{QString()};
    for (qsizetype from = 0, length = 0; length < 5; ++length) {
        const qsizetype to = lines.size();
        for (qsizetype i = from; i < to; ++i)
            for (const QChar c : alphabet)
                lines << lines.at(i) + c;
        from = to;
    }
    int differing = 0;
    for (const QString& line : lines) {
        const QStringList expected = ExpressionSplit(line);
        TOvpnFile profile;
        profile.SetLines({line});
        if (HandSplit(line) != expected || profile.GetParamValue(0, QString()) != expected.at(1)) {
            ADD_FAILURE() << "line \"" << line.toStdString() << "\"";
            if (++differing == 10) break;
        }
    }
    // The same lines in one file kept as its bytes, each value read from the bytes of its line.
    TOvpnFile packed;
    packed.SetFileName(Write("lines.ovpn", ToAnsi(lines.join(QLatin1Char('\n')))));
    ASSERT_EQ(packed.Lines(), lines);
    for (int i = 0; i < lines.size() && differing < 10; ++i)
        if (packed.GetParamValue(i, QString()) != ExpressionSplit(lines.at(i)).at(1)) {
            ADD_FAILURE() << "packed line \"" << lines.at(i).toStdString() << "\"";
            ++differing;
        }
}

TEST_F(ConfigFileTest, NameValueLinesMatchUntrimmedNames) {
    TTextConfigFile config;
    config.SetFileName(Write("stunnel.conf", "; comment\r\n"
                                             "cert=stunnel.pem\r\n"
                                             "compression=lz4\r\n"
                                             "client = yes\r\n"
                                             "[openvpn]\r\n"
                                             "connect=10.0.0.1:443=x\r\n"));
    EXPECT_EQ(config.GetParam(S("CERT")), S("stunnel.pem"));
    EXPECT_EQ(config.GetParam(S("client ")), S(" yes"));
    EXPECT_EQ(config.GetParam(S("connect")), S("10.0.0.1:443=x"));
    EXPECT_FALSE(config.ParamExists(S("client")));
    EXPECT_FALSE(config.ParamExists(S("")));
    try {
        config.GetParam(S("client"));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), S("Parameter 'client' not found"));
    }

    config.SetParam(S("Cert"), S("other.pem"));
    config.SetParam(S("compression"), QString()); // an empty value removes the line
    config.SetParam(S("accept"), S("127.0.0.1:1194"));
    config.SetParam(S("verify"), QString()); // absent and empty: nothing to remove
    EXPECT_EQ(config.Lines(),
              QStringList({S("; comment"), S("cert=other.pem"), S("client = yes"), S("[openvpn]"),
                           S("connect=10.0.0.1:443=x"), S("accept=127.0.0.1:1194")}));
    config.DeleteParam(S("CONNECT"));
    config.DeleteParam(S("absent"));
    EXPECT_EQ(config.Lines().size(), 5);
    EXPECT_FALSE(config.ParamExists(S("connect")));
}

// UTF-16 bytes of a text, built here independently of the code under test.
QByteArray Utf16(const QString& text, bool bigEndian) {
    QByteArray out;
    for (const QChar c : text) {
        const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
        out.append(bigEndian ? hi : lo).append(bigEndian ? lo : hi);
    }
    return out;
}

TEST_F(ConfigFileTest, SavesKeepTheEncodingByteForByte) {
    const QString note = S("Zürich 東京 € 😀");
    // A second mark right after the first is text, not a mark.
    const QString text = QChar(0xFEFF) + S("client\r\n#note ") + note +
                         S("\r\nremote 10.0.0.1 1194 # main\r\n\r\nproto udp\r\n");
    QString changedText = text;
    changedText.replace(S("10.0.0.1 1194"), S("10.0.0.2 443"));

    // Every byte but CR and LF, in a profile without a mark.
    QByteArray allBytes;
    for (int b = 0; b < 256; ++b)
        if (b != '\r' && b != '\n') allBytes.append(char(b));
    const QByteArray ansi =
        "client\r\n#note " + allBytes + "\r\nremote 10.0.0.1 1194 # main\r\n\r\nproto udp\r\n";
    QByteArray ansiChanged = ansi;
    ansiChanged.replace("10.0.0.1 1194", "10.0.0.2 443");

    struct Case {
        const char* name;
        QByteArray original, changed;
        TTextFileEncoding encoding;
    } cases[] = {
        {"utf8", "\xEF\xBB\xBF" + text.toUtf8(), "\xEF\xBB\xBF" + changedText.toUtf8(),
         TTextFileEncoding::Utf8},
        {"utf16le", "\xFF\xFE" + Utf16(text, false), "\xFF\xFE" + Utf16(changedText, false),
         TTextFileEncoding::Utf16LE},
        {"utf16be", "\xFE\xFF" + Utf16(text, true), "\xFE\xFF" + Utf16(changedText, true),
         TTextFileEncoding::Utf16BE},
        {"ansi", ansi, ansiChanged, TTextFileEncoding::Ansi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Write(c.name, c.original);
        TOvpnFile profile;
        profile.SetFileName(path);
        EXPECT_EQ(profile.Encoding(), c.encoding);
        EXPECT_EQ(profile.GetParam(S("remote")), S("10.0.0.1 1194"));
        if (c.encoding != TTextFileEncoding::Ansi) {
            EXPECT_EQ(profile.GetParam(S("#note")), note);
        }
        profile.SetParam(S("proto"), S("udp"));
        profile.Save();
        EXPECT_EQ(Read(path), c.original);
        profile.SetParam(S("remote"), S("10.0.0.2 443"));
        profile.Save();
        EXPECT_EQ(Read(path), c.changed);
    }

    // Without a mark the bytes are windows-1252, not Latin-1; its five holes stay the bytes they were.
    TOvpnFile profile;
    profile.SetFileName(Write("ansi", ansi));
    const QString line = profile.Lines().at(1);
    EXPECT_TRUE(line.contains(QChar(0x20AC)));
    EXPECT_TRUE(line.contains(QChar(0x0178)));
    EXPECT_TRUE(line.contains(QChar(0x0081)));
    EXPECT_FALSE(line.contains(QChar(0x0080)));
}

TEST_F(ConfigFileTest, AnsiCodePageConvertsExactly) {
    EXPECT_EQ(FromAnsi(Bytes({0x80, 0x8D, 0x9F, 0xA0, 0xFF})), S("€\u008DŸ\u00A0ÿ"));
    EXPECT_EQ(ToAnsi(S("€\u008DŸ\u00A0ÿ")), Bytes({0x80, 0x8D, 0x9F, 0xA0, 0xFF}));
    // What the code page cannot hold becomes one "?" per character.
    EXPECT_EQ(ToAnsi(S("a\u0080Ω😀b")), QByteArray("a???b"));
}

TEST_F(ConfigFileTest, LinesAreReadAtAnyBreakAndWrittenWithCrLf) {
    const QString path = Write("breaks.ovpn", "a 1\nb 2\rc 3\r\n\r\nd 4");
    TOvpnFile profile;
    profile.SetFileName(path);
    EXPECT_EQ(profile.Lines(), QStringList({S("a 1"), S("b 2"), S("c 3"), S(""), S("d 4")}));
    profile.RawAppend(S("verb 3\r\nmute 10")); // one entry in memory, two lines in the file
    EXPECT_EQ(profile.Lines().size(), 6);
    profile.Save();
    EXPECT_EQ(Read(path), QByteArray("a 1\r\nb 2\r\nc 3\r\n\r\nd 4\r\nverb 3\r\nmute 10\r\n"));
}

TEST_F(ConfigFileTest, WritesOnlyWhenChanged) {
    const QString path = Write("a.ovpn", kProfile);
    TOvpnFile profile;
    profile.SetFileName(path);
    EXPECT_FALSE(profile.Changed());

    // Another writer's content shows whether a save touched the file.
    Write("a.ovpn", "other\r\n");
    profile.Save();
    EXPECT_EQ(Read(path), QByteArray("other\r\n"));
    profile.SetParamValue(profile.FindParamLineIndex(S("proto")), S("proto"), S("udp"));
    EXPECT_FALSE(profile.Changed());
    profile.Save();
    EXPECT_EQ(Read(path), QByteArray("other\r\n"));

    profile.SetParam(S("proto"), S("udp"));
    EXPECT_TRUE(profile.Changed());
    profile.Save();
    EXPECT_FALSE(profile.Changed());
    EXPECT_EQ(Read(path), kProfile);
}

TEST_F(ConfigFileTest, AutoSaveWritesEveryChange) {
    const QString path = Write("a.ovpn", "client\r\nproto udp\r\n");
    TOvpnFile profile;
    profile.SetFileName(path);
    profile.SetParam(S("proto"), S("tcp"));
    profile.DeleteParam(S("client"));
    profile.RawAppend(S("verb 3"));
    EXPECT_EQ(Read(path), QByteArray("client\r\nproto udp\r\n"));
    profile.SetAutoSave(true); // pending changes go out at once
    EXPECT_FALSE(profile.Changed());
    EXPECT_EQ(Read(path), QByteArray("proto tcp\r\nverb 3\r\n"));

    profile.SetParam(S("remote"), S("10.0.0.1 443"));
    EXPECT_FALSE(profile.Changed());
    EXPECT_EQ(Read(path), QByteArray("proto tcp\r\nverb 3\r\nremote 10.0.0.1 443\r\n"));
    profile.DeleteParam(S("verb"));
    EXPECT_EQ(Read(path), QByteArray("proto tcp\r\nremote 10.0.0.1 443\r\n"));
}

TEST_F(ConfigFileTest, TemplateIsSavedUnderANewName) {
    const QByteArray original = "\xEF\xBB\xBF"
                                "client\r\nremote 0.0.0.0 1194\r\n";
    const QString templatePath = Write("Zprivate.ovpn", original);
    const QString target = PathOf("Zprivate-Mine.ovpn");
    TOvpnFile profile;
    profile.SetFileName(templatePath);
    profile.SetFileName(target); // nothing there: the lines stay
    EXPECT_EQ(profile.FileName(), target);
    EXPECT_EQ(profile.GetParam(S("remote")), S("0.0.0.0 1194"));
    profile.SetParam(S("remote"), S("198.18.0.7 1194"));
    profile.Save();
    EXPECT_EQ(Read(target), QByteArray("\xEF\xBB\xBF"
                                       "client\r\nremote 198.18.0.7 1194\r\n"));
    EXPECT_EQ(Read(templatePath), original);
}

TEST_F(ConfigFileTest, FailedFileOperationsLoseNothing) {
    TOvpnFile profile;
    profile.SetFileName(Write("a.ovpn", "proto udp\r\n"));

    // A save that cannot create its file raises and keeps the change pending.
    const QString folder = PathOf("later");
    const QString target = folder + S("/b.ovpn");
    profile.SetFileName(target);
    profile.SetParam(S("proto"), S("tcp"));
    EXPECT_THROW(profile.Save(), EFCreateError);
    EXPECT_TRUE(profile.Changed());
    EXPECT_THROW(profile.SetAutoSave(true), EFCreateError);
    EXPECT_TRUE(profile.Changed());
    ASSERT_TRUE(QDir().mkpath(folder));
    profile.SetAutoSave(false); // switching either way writes what is pending
    EXPECT_FALSE(profile.Changed());
    EXPECT_EQ(Read(target), QByteArray("proto tcp\r\n"));

    // Unreadable files raise and leave lines, name and flag as they were.
    profile.SetParam(S("proto"), S("udp"));
    const QStringList pending = profile.Lines();
    const QString fifo = PathOf("fifo.ovpn");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    try {
        profile.SetFileName(fifo); // never blocks on the pipe
        ADD_FAILURE() << "no exception";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), S("Cannot open file \"%1\". Not a regular file").arg(fifo));
    }
    EXPECT_EQ(profile.FileName(), target);
    EXPECT_EQ(profile.Lines(), pending);
    EXPECT_TRUE(profile.Changed());
    ASSERT_TRUE(QFile::remove(target));
    EXPECT_THROW(profile.Load(), EFOpenError);
    EXPECT_EQ(profile.Lines(), pending);
    EXPECT_TRUE(profile.Changed());
}

} // namespace

namespace {

// A profile kept as bytes reads as the same text split into decoded lines does: its lines, and what
// lookups find in them.
void ExpectSameReading(const TOvpnFile& packed, const TOvpnFile& decoded) {
    static const QStringList names = {"remote", "proto", "#load",    "#special",      "#stunnel",
                                      "client", "ca",    "setenv",   "\u00C9t\u00E9", "\u00E9t\u00E9",
                                      "k",      "#",     "tls-auth", "key-direction", "connection"};
    EXPECT_EQ(packed.Encoding(), decoded.Encoding());
    EXPECT_EQ(packed.Lines(), decoded.Lines());
    for (const QString& name : names) {
        SCOPED_TRACE(qPrintable(name));
        const int index = packed.FindParamLineIndex(name);
        EXPECT_EQ(index, decoded.FindParamLineIndex(name));
        EXPECT_EQ(packed.GetParamValue(index, name), decoded.GetParamValue(index, name));
    }
}

} // namespace

// A loaded profile is kept as its bytes until it changes; it must read and write exactly as the same text
// split into decoded lines does.
TEST_F(ConfigFileTest, ProfilesKeptAsBytesReadAndEditAsTheirDecodedLines) {
    const QByteArray longLine = "# " + QByteArray(70000, 'x'); // longer than one read of the file
    // Lines of every length up to a few blocks of a wide scan, each kind of break after them, so that
    // a CR, an LF and a CR LF fall on and across every block boundary.
    QByteArray breaks;
    for (int k = 0; k < 120; ++k)
        breaks += QByteArray(k % 41, char('a' + k % 26)) + (k % 3 == 0 ? "\r\n" : k % 3 == 1 ? "\n" : "\r");
    breaks += "remote 10.0.0.9 1194\r";
    struct Case {
        const char* name;
        QByteArray bytes;
        QString remote; // GetParam of "remote"
        bool stunnel;   // a "#stunnel" line is found
    } cases[] = {
        {"crlf with a block",
         "client\r\nproto udp\r\n<ca>\r\nremote 10.9.9.9 1\r\n#stunnel\r\n  </ca>\r\nremote 10.0.0.1 1194 # "
         "main\r\n",
         S("10.0.0.1 1194"), false},
        {"lf, markers in odd places",
         "  #special  \n<ca>\n#load 9\n</ca>\nREMOTE 10.0.0.2 443\n#stunnel\n#load 7\nsetenv x <y>\n",
         S("10.0.0.2 443"), true},
        {"mark and non-ASCII",
         "\xEF\xBB\xBF# Z\xC3\xBCrich \xE2\x82\xAC\r\n\xC3\xA9t\xC3\xA9 1\r\nremote 10.0.0.3 1194",
         S("10.0.0.3 1194"), false},
        {"windows-1252",
         "# caf\xE9 \x80\x9F\r\n\xC9t\xE9 1\r\n\x8Aremote 1\r\nremote 10.0.0.4 1194\r\n#stunnel",
         S("10.0.0.4 1194"), true},
        {"broken UTF-8", "\xEF\xBB\xBF# \xC3\r\nremote 10.0.0.5 1194\r\n", S("10.0.0.5 1194"), false},
        {"second mark", "\xEF\xBB\xBF\xEF\xBB\xBFproto udp\r\nremote 10.0.0.8 1194", S("10.0.0.8 1194"),
         false},
        {"long line", longLine + "\r\nremote 10.0.0.6 1194\r\n" + longLine, S("10.0.0.6 1194"), false},
        {"odd breaks", "a 1\rb 2\r\r\n\n#stunnel\rremote 10.0.0.7 1194\r\n\r\n", S("10.0.0.7 1194"), true},
        {"breaks across blocks", breaks, S("10.0.0.9 1194"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Write("p.ovpn", c.bytes);
        TOvpnFile packed;
        packed.SetFileName(path);
        // The same text as decoded lines: what every edit works on.
        TTextFileEncoding encoding;
        TOvpnFile decoded;
        const QString text = TTextConfigFile::ReadText(path, false, encoding);
        decoded.SetText(text, encoding);

        ExpectSameReading(packed, decoded);
        EXPECT_EQ(packed.GetParam(S("remote")), c.remote);
        EXPECT_EQ(packed.ParamExists(S("#stunnel")), c.stunnel);

        // An edit, saved under a new name, writes what the decoded lines write. The names are free, so
        // that neither loads the last case's file.
        QFile::remove(PathOf("packed.ovpn"));
        QFile::remove(PathOf("decoded.ovpn"));
        for (TOvpnFile* profile : {&packed, &decoded}) {
            profile->SetFileName(PathOf(profile == &packed ? "packed.ovpn" : "decoded.ovpn"));
            profile->SetParam(S("remote"), S("10.1.1.1 443"));
            profile->Save();
        }
        EXPECT_EQ(Read(PathOf("packed.ovpn")), Read(PathOf("decoded.ovpn")));
        EXPECT_TRUE(Read(PathOf("packed.ovpn")).toLower().contains("remote 10.1.1.1 443"));
    }
}

namespace {

// A profile's packed lines where they lie in memory.
struct TPackedProfile : TOvpnFile {
    using TOvpnFile::LineCount;
    using TOvpnFile::NextPackedLineWith;
    using TOvpnFile::Packed;
    using TOvpnFile::PackedLine;
    // Where the line that reads as the text lies, or null.
    const char* Where(QByteArrayView text) const {
        for (qsizetype i = 0; i < LineCount(); ++i)
            if (PackedLine(i) == text) return PackedLine(i).data();
        return nullptr;
    }
};

// An inline block of the size of a certificate, with the breaks given.
QByteArray Block(const char* tag, char fill, const QByteArray& br = "\r\n") {
    QByteArray block = "<" + QByteArray(tag) + ">" + br + "-----BEGIN CERTIFICATE-----" + br;
    for (int i = 0; i < 8; ++i)
        block += QByteArray(64, char(fill + i)) + br;
    return block + "-----END CERTIFICATE-----" + br + "</" + tag + ">" + br;
}

} // namespace

// Profiles loaded side by side hold an inline block they repeat once between them; each must still read,
// edit and save as its own bytes do, whatever the others hold or do.
TEST_F(ConfigFileTest, ProfilesSharingInlineBlocksReadAndSaveAsTheirOwnBytes) {
    const QByteArray ca = Block("ca", 'A'), otherKey = Block("tls-auth", 'k'), key = Block("tls-auth", 'a');
    // The same bytes read as UTF-8 in one profile and as windows-1252 in another.
    const QByteArray accented = "<ca>\r\n# \xC3\xA9t\xC3\xA9\r\n" + ca.sliced(6);
    const QByteArray bracketed = "<ca>\r\n<not the end>\r\n" + ca.sliced(6);
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"block first", ca + "client\r\nremote 10.0.0.1 1194\r\n"},
        {"block last", "client\r\nremote 10.0.0.2 1194\r\n" + ca},
        {"block last without a final break", "client\r\nremote 10.0.0.3 1194\r\n" + ca.chopped(2)},
        {"two blocks and lines between",
         "remote 10.0.0.4 1194\r\n" + ca + "key-direction 1\r\n" + key + "#stunnel\r\n"},
        {"another key", "remote 10.0.0.5 1194\r\n" + ca + "key-direction 1\r\n" + otherKey},
        {"blocks back to back", ca + key},
        {"lf", "remote 10.0.0.6 1194\n" + Block("ca", 'A', "\n") + "#load 5\n"},
        {"cr", "remote 10.0.0.7 1194\r" + Block("ca", 'A', "\r")},
        {"nested and indented", "<connection>\r\nremote 10.0.0.8 1194\r\n" + ca +
                                    "</connection>\r\n  <ca>  \r\n" + ca.sliced(6, ca.size() - 13) +
                                    "  </ca> \r\nremote 10.0.0.9 1194"},
        {"a block never closed", "remote 10.0.0.10 1194\r\n" + ca.chopped(7) + "#stunnel\r\n"},
        // A block to the lookups, but not cut as one: the search for its end passes a shared block.
        {"a block with a comment", "<key> # own\r\nabc\r\n" + ca + "</key>\r\nremote 10.0.0.14 1194\r\n"},
        {"a bracket inside a block", "remote 10.0.0.16 1194\r\n" + bracketed},
        {"the same block again", bracketed + "#stunnel\r\n"},
        {"a short block", "<ca>\r\nshort\r\n</ca>\r\nremote 10.0.0.11 1194\r\n" + key},
        {"many blocks", (ca + "#load 1\r\n" + key).repeated(20) + "remote 10.0.0.15 1194\r\n"},
        {"utf-8", "\xEF\xBB\xBF# Z\xC3\xBCrich\r\nremote 10.0.0.12 1194\r\n" + accented},
        {"windows-1252", "# caf\xE9\r\nremote 10.0.0.13 1194\r\n" + accented},
    };
    struct TLoaded {
        const char* Name;
        QString Path;
        TPackedProfile Packed;
        TOvpnFile Decoded; // the same text as decoded lines
        void Load() {
            Packed.SetFileName(Path);
            TTextFileEncoding encoding;
            const QString text = TTextConfigFile::ReadText(Path, false, encoding);
            Decoded.SetText(text, encoding);
        }
    };
    std::vector<std::unique_ptr<TLoaded>> loaded;
    for (const Case& c : cases) {
        auto& p = *loaded.emplace_back(std::make_unique<TLoaded>());
        p.Name = c.name;
        p.Path = Write((std::string(c.name) + ".ovpn").c_str(), c.bytes);
        p.Load();
    }
    const auto expectAllRead = [&] {
        for (const auto& p : loaded) {
            SCOPED_TRACE(p->Name);
            ExpectSameReading(p->Packed, p->Decoded);
            if (!p->Packed.Packed()) continue;
            // The search for the next line holding a character, from every line: ASCII is its own byte.
            const QStringList lines = p->Decoded.Lines();
            for (const char c : {'<', '#', 'e'})
                for (qsizetype i = 0; i < lines.size(); ++i) {
                    qsizetype holding = i;
                    while (holding < lines.size() && !lines[holding].contains(QLatin1Char(c)))
                        ++holding;
                    ASSERT_EQ(p->Packed.NextPackedLineWith(i, c), holding) << "'" << c << "' from line " << i;
                }
        }
    };
    expectAllRead();

    // One copy of a block in the process; other bytes, even the same text in other breaks, another.
    const auto where = [&](int i, QByteArrayView line) { return loaded[std::size_t(i)]->Packed.Where(line); };
    const QByteArrayView keyLine = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    ASSERT_NE(where(0, "-----BEGIN CERTIFICATE-----"), nullptr);
    for (const int i : {1, 3, 4, 5})
        EXPECT_EQ(where(i, "-----BEGIN CERTIFICATE-----"), where(0, "-----BEGIN CERTIFICATE-----")) << i;
    EXPECT_EQ(where(3, keyLine), where(5, keyLine));
    EXPECT_NE(where(6, "-----BEGIN CERTIFICATE-----"), where(0, "-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(where(2, "-----BEGIN CERTIFICATE-----"), where(0, "-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(where(15, "# \xC3\xA9t\xC3\xA9"), where(16, "# \xC3\xA9t\xC3\xA9"));
    // A line holding "<" inside a block does not end it: the whole block is shared.
    EXPECT_EQ(where(11, "<not the end>"), where(12, "<not the end>"));
    EXPECT_EQ(where(11, "-----END CERTIFICATE-----"), where(12, "-----END CERTIFICATE-----"));

    // A change unpacks one profile; a reload of another reads its new block. Neither touches the rest.
    TLoaded& edited = *loaded[0];
    for (TOvpnFile* profile : {static_cast<TOvpnFile*>(&edited.Packed), &edited.Decoded})
        profile->RawAppend(S("#load 9"));
    TLoaded& reloaded = *loaded[3];
    Write("two blocks and lines between.ovpn", "remote 10.0.0.4 1194\r\n" + Block("ca", 'Q') + key);
    reloaded.Load();
    expectAllRead();
    EXPECT_NE(where(3, "-----BEGIN CERTIFICATE-----"), where(1, "-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(where(3, keyLine), where(5, keyLine));

    // An edit, saved under a new name, writes what the decoded lines write.
    for (const auto& p : loaded) {
        SCOPED_TRACE(p->Name);
        const QString saved[] = {p->Path + ".packed", p->Path + ".decoded"};
        for (TOvpnFile* profile : {static_cast<TOvpnFile*>(&p->Packed), &p->Decoded}) {
            profile->SetFileName(saved[profile == &p->Packed ? 0 : 1]);
            profile->SetParam(S("remote"), S("10.1.1.1 443"));
            profile->Save();
        }
        EXPECT_EQ(Read(saved[0]), Read(saved[1]));
    }

    // Once every profile holding a block is gone, a new load of it makes it anew.
    const QString last = loaded[1]->Path;
    loaded.clear();
    auto& again = *loaded.emplace_back(std::make_unique<TLoaded>());
    again.Name = "again";
    again.Path = last;
    again.Load();
    expectAllRead();
}

// Profiles with the same blocks, loaded and dropped on several threads at once, each read their own.
TEST_F(ConfigFileTest, ProfilesSharingBlocksAcrossThreadsReadTheirOwn) {
    const QString paths[] = {Write("a.ovpn", "remote 10.0.0.1 1194\r\n" + Block("ca", 'A')),
                             Write("b.ovpn", "remote 10.0.0.2 1194\r\n" + Block("ca", 'A')),
                             Write("c.ovpn", "remote 10.0.0.3 1194\r\n" + Block("ca", 'a'))};
    QStringList expected[std::size(paths)];
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        TOvpnFile file;
        file.SetFileName(paths[i]);
        expected[i] = file.Lines();
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<TOvpnFile>> held;
            for (int round = 0; round < 300; ++round) {
                const std::size_t i = std::size_t(t + round) % std::size(paths);
                auto& file = *held.emplace_back(std::make_unique<TOvpnFile>());
                file.SetFileName(paths[i]);
                if (file.Lines() != expected[i]) ++wrong;
                // Some are let go at once, some a while later: blocks are freed and made again meanwhile.
                if (round % 3 != 0 || held.size() > 8) held.erase(held.begin());
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Loads inside a folder scope read through one descriptor of the folder: they read and refuse what loads
// by path do, with the same texts, and keep reading the folder that was opened when another is put in
// its place meanwhile.
TEST_F(ConfigFileTest, AFolderScopeLoadsAndRefusesAsPathsDo) {
    Write("a.ovpn", "remote 10.0.0.1 1194\r\n");
    ASSERT_TRUE(QDir(FDir.path()).mkdir("sub"));
    Write("sub/b.ovpn", "remote 10.0.0.2 1194\r\n");
    ASSERT_TRUE(QFile::link(PathOf("a.ovpn"), PathOf("l.ovpn")));
    Write("big.ovpn", "");
    ASSERT_EQ(::truncate(QFile::encodeName(PathOf("big.ovpn")).constData(), off_t(2) << 20), 0);

    const auto load = [](const QString& path, bool followLinks) {
        TOvpnFile file;
        file.SetFollowLinks(followLinks);
        try {
            file.LoadFrom(path);
            return file.Lines().join('|');
        } catch (const Exception& e) {
            return QStringLiteral("error: ") + e.Message();
        }
    };
    const struct {
        const char* name;
        bool followLinks;
    } cases[] = {{"a.ovpn", false},   {"l.ovpn", false},       {"l.ovpn", true},   {"sub/b.ovpn", false},
                 {"./a.ovpn", false}, {"missing.ovpn", false}, {"big.ovpn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = PathOf(c.name);
        const QString byPath = load(path, c.followLinks);
        const TTextConfigFile::TFolderScope scope(FDir.path());
        EXPECT_EQ(load(path, c.followLinks), byPath);
    }

    const QString folder = PathOf("folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    Write("folder/p.ovpn", "proto udp\r\n");
    const TTextConfigFile::TFolderScope scope(folder + '/');
    ASSERT_TRUE(QDir().rename(folder, PathOf("moved")));
    ASSERT_TRUE(QDir().mkpath(folder));
    Write("folder/p.ovpn", "proto tcp\r\n");
    EXPECT_EQ(load(folder + "/p.ovpn", false), "proto udp");
    EXPECT_EQ(load(folder + "/p.ovpn", true), "proto tcp"); // read by path
}
