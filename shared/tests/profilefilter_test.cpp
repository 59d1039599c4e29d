/*
 * Tests how an OpenVPN profile is read and reduced before use. SplitOvpnLine splits one line into
 * words and reports whether the line could be read at all. TOvpnProfileFilter, built on a profile
 * folder, turns a list of lines into the kept lines. It can also fill a vector of TDroppedOvpnLine
 * with the 1-based line number, the option and the reason for each line or block it leaves out.
 * Files named by options and lying directly in the folder are read and inlined as tag blocks. A
 * file argument that is a symbolic link, a FIFO, a directory, missing or too large makes Filter
 * throw EProfileRefused, while a file with a second hard link only drops its line. The static
 * CheckWritten and CheckText refuse finished bytes or text with the same exception.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "Quelmar.ProfileFilter.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

// A folder for cases whose lines name no file that must be read. The trailing slash is part of the
// value passed to the filter.
const QString kFolder = QStringLiteral("/srv/quelmar/Configs/");

TEST(OvpnLineSplit, AsOpenVPNReadsIt) {
    struct Case {
        QString Line;
        bool Readable;
        QStringList Words;
    };
    // The cases pin down the reading rules. # or ; start a comment only at the start of a word.
    // Double quotes take backslash escapes, while single quotes keep backslashes. Backslash-space
    // joins words, but a backslash before an ordinary letter (u\p) is refused. A quote inside a
    // word stays literal, and a NUL ends the line. Open quotes and a trailing backslash are
    // refused.
    const Case cases[] = {
        {"remote 10.0.0.1 1194", true, {"remote", "10.0.0.1", "1194"}},
        {"  --status\t/path 1", true, {"--status", "/path", "1"}},
        {"remote a # main", true, {"remote", "a"}},
        {"remote a#b ;c", true, {"remote", "a#b"}},
        {"; up /x", true, {}},
        {"", true, {}},
        {"\"up\" /x", true, {"up", "/x"}},
        {"'a\\b c' d", true, {"a\\b c", "d"}},
        {"\"a \\\"b\\\\\"", true, {"a \"b\\"}},
        {"up\\ x", true, {"up x"}},
        {"ab\"cd\"", true, {"ab\"cd\""}},
        {QString::fromLatin1("up\0/x", 5), true, {"up"}},
        {"u\\p /x", false, {}},
        {"\"open", false, {}},
        {"'open", false, {}},
        {"trailing\\", false, {}},
    };
    for (const Case& c : cases) {
        QStringList words;
        EXPECT_EQ(SplitOvpnLine(c.Line, words), c.Readable) << c.Line.toStdString();
        // A refused line is expected to yield no particular words, so only readable lines have
        // their words compared.
        if (c.Readable) {
            EXPECT_EQ(words, c.Words) << c.Line.toStdString();
        }
    }
}

// Each line is filtered on its own. File arguments outside the folder, reached through .., in a
// subfolder, or missing (a bare key) are dropped without reading anything. A setenv opt prefix, a
// leading --, quotes around the option name and tabs do not hide an option from the filter.
TEST(OvpnProfileFilter, LinesByTheOptionOpenVPNSees) {
    struct Case {
        QString Line;
        QString Kept; // null: dropped
    };
    // The "=" sentinel marks a line expected back unchanged.
    const QString same = QStringLiteral("=");
    const Case cases[] = {
        // files outside the profile folder (those inside are inlined, see below)
        {"ca /etc/ssl/ca.crt", {}},
        {"ca ../ca.crt", {}},
        {"ca /srv/quelmar/Configs/../ca.crt", {}},
        {"ca /srv/quelmar/Configs/sub/ca.crt", {}},
        {"key", {}},
        // credentials come through the management interface
        {"auth-user-pass", same},
        {"auth-user-pass /path", "auth-user-pass"},
        {"setenv opt auth-user-pass /etc/shadow", "auth-user-pass"},
        // programs, scripts, files and other ways in
        {"up /bin/sh", {}},
        {"script-security 2", {}},
        {"log-append\t/path", {}},
        {"  --status /path 1", {}},
        {"setenv opt log-append /path", {}},
        {"setenv opt setenv opt up /x", {}},
        {"setenv opt --up /x", {}},
        {"pkcs11-providers /path/lib.so", {}},
        {"\"up\" /x", {}},
        {"'down' /x", {}},
        {"Up /x", {}},
        {"plugin /x.so", {}},
        {"management 127.0.0.1 1", {}},
        {"config other.ovpn", {}},
        {"writepid /run/x", {}},
        {"engine dynamic", {}},
        {"iproute /bin/x", {}},
        {"setenv FORWARD_COMPATIBLE 1", {}},
        {"ignore-unknown-option up", {}},
        {"u\\p /x", {}},
        // the tunnel itself, comments and markers
        {"remote 10.0.0.1 1194 # main", same},
        {"--remote \"10.0.0.1\" 1194", same},
        {"proto udp", same},
        {"route 10.9.9.9 255.255.255.255 net_gateway", same},
        {"setenv opt block-outside-dns", same},
        {"verb 3", same},
        {"# up /x", same},
        {"#load 7", same},
        {"#stunnel", same},
        {"", same},
    };
    const TOvpnProfileFilter filter(kFolder);
    for (const Case& c : cases) {
        std::vector<TDroppedOvpnLine> dropped;
        const QStringList kept = filter.Filter({c.Line}, &dropped);
        const QStringList expected =
            c.Kept.isNull() ? QStringList() : QStringList{c.Kept == same ? c.Line : c.Kept};
        EXPECT_EQ(kept, expected) << c.Line.toStdString();
        // Any change counts as one dropped entry. For example, "auth-user-pass /path" comes back
        // as "auth-user-pass", differs from its input, and so adds one report.
        EXPECT_EQ(dropped.size(), kept == QStringList{c.Line} ? 0u : 1u) << c.Line.toStdString();
    }
}

TEST(OvpnProfileFilter, InlineBlocks) {
    struct Case {
        const char* Name;
        QStringList Lines;
        QStringList Kept;
    };
    // Certificate content is copied verbatim even where it looks like an option, and an end tag
    // may be indented. Unneeded blocks vanish with their content, while connection blocks are
    // filtered line by line. A single list entry holding CR LF or LF breaks counts as the separate
    // lines it contains.
    const Case cases[] = {
        {"certificates stay whole",
         {"<ca>", "-----BEGIN CERTIFICATE-----", "up /x", "  </ca>", "verb 3"},
         {"<ca>", "-----BEGIN CERTIFICATE-----", "up /x", "  </ca>", "verb 3"}},
        {"a block OpenVPN does not need goes whole",
         {"<auth-user-pass>", "user", "secret", "</auth-user-pass>", "verb 3"},
         {"verb 3"}},
        {"a connection block is filtered like the profile",
         {"<connection>", "remote 10.0.0.1 1194", "up /x", "</connection>"},
         {"<connection>", "remote 10.0.0.1 1194", "</connection>"}},
        {"the outer end tag ends the inner block too",
         {"<connection>", "<ca>", "</connection>", "up /x", "verb 3"},
         {"<connection>", "<ca>", "</connection>", "verb 3"}},
        {"a quoted or dashed tag opens a block as well",
         {"\"<auth-user-pass>\"", "user", "</auth-user-pass>", "--<ca>", "x", "</ca>"},
         {"--<ca>", "x", "</ca>"}},
        {"an entry with line breaks is the lines it becomes",
         {"verb 3\r\nup /x\nmute 20"},
         {"verb 3", "mute 20"}},
    };
    const TOvpnProfileFilter filter(kFolder);
    for (const Case& c : cases)
        EXPECT_EQ(filter.Filter(c.Lines), c.Kept) << c.Name;

    // A dropped block is reported once, by its tag: its content (credentials here) never reaches a log.
    std::vector<TDroppedOvpnLine> dropped;
    filter.Filter(cases[1].Lines, &dropped);
    ASSERT_EQ(dropped.size(), 1u);
    // The number is 1 because the dropped tag is the first entry of cases[1].
    EXPECT_EQ(dropped[0].Line, 1);
    EXPECT_EQ(dropped[0].Option, "<auth-user-pass>");
}

TEST(OvpnProfileFilter, WindowsOnlyOptionsAreKeptAndNamed) {
    EXPECT_TRUE(OvpnWindowsOnlyOptions.contains("block-outside-dns"));
    // The exact count pins the set, so adding or removing a Windows-only name means changing this
    // number as well.
    EXPECT_EQ(OvpnWindowsOnlyOptions.size(), 11);
    const TOvpnProfileFilter filter(kFolder);
    for (const QString& option : OvpnWindowsOnlyOptions)
        EXPECT_EQ(filter.Filter({option}), QStringList{option});
}

// Files named by a profile are read once, safely, and written into the copy: OpenVPN then reads no file
// that a user of the profile folder could swap for a link between the check and the read.
class OvpnFileArguments : public ::testing::Test {
protected:
    // Each fixture file stands for one kind of input: text with LF ends, text with CR LF ends,
    // binary data, a file whose own text contains </ca>, and one byte over 1 MiB. There is also a
    // 0600 file reached through a symbolic link and through a hard link, a FIFO, and a directory
    // named like a certificate.
    void SetUp() override {
        Put("ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        Put("ta.key",
            "-----BEGIN OpenVPN Static key V1-----\r\nab12\r\n-----END OpenVPN Static key V1-----\r\n");
        // The explicit length keeps the bytes that follow the embedded zero byte.
        Put("client.p12", QByteArray("\x30\x82\x00\xff binary", 12));
        Put("escape.crt", "MIIB\n</ca>\nplugin /x.so\nverb 4\n<ca>\n");
        Put("big.crt", QByteArray((1 << 20) + 1, 'b'));
        Put("secret", "root only");
        ASSERT_EQ(::chmod(QFile::encodeName(Path("secret")).constData(), 0600), 0);
        ASSERT_TRUE(QFile::link(Path("secret"), Path("link.crt")));
        ASSERT_EQ(::link(QFile::encodeName(Path("secret")).constData(),
                         QFile::encodeName(Path("hard.crt")).constData()),
                  0);
        ASSERT_EQ(::mkfifo(QFile::encodeName(Path("fifo.crt")).constData(), 0600), 0);
        ASSERT_TRUE(QDir(FDir.path()).mkdir("sub.crt"));
    }
    QString Path(const QString& name) const { return FDir.filePath(name); }
    void Put(const QString& name, const QByteArray& bytes) { Testing::WriteFile(Path(name), bytes); }

    QTemporaryDir FDir;
};

TEST_F(OvpnFileArguments, AreInlinedAsBlocks) {
    struct Case {
        QString Line;
        QStringList Kept;
    };
    const QStringList ca = {"<ca>", "-----BEGIN CERTIFICATE-----", "MIIB", "-----END CERTIFICATE-----",
                            "</ca>"};
    const QStringList ta = {"<tls-auth>", "-----BEGIN OpenVPN Static key V1-----", "ab12",
                            "-----END OpenVPN Static key V1-----", "</tls-auth>"};
    // A tls-auth direction becomes a key-direction line placed before the block, and pkcs12 data
    // is written as base64. An [inline] argument inlines nothing, so only a given direction
    // survives. crl-verify with the dir flag is dropped.
    const Case cases[] = {
        {"ca ca.crt", ca},
        {"ca " + Path("ca.crt") + "   # full path", ca},
        {"setenv opt ca ca.crt", ca},
        {"tls-auth ta.key 1", QStringList{"key-direction 1"} + ta},
        {"tls-auth ta.key", ta},
        {"pkcs12 client.p12",
         {"<pkcs12>", QString::fromLatin1(QByteArray("\x30\x82\x00\xff binary", 12).toBase64()),
          "</pkcs12>"}},
        // An end tag inside the file ends the block as OpenVPN would end it; what follows is filtered.
        {"ca escape.crt", {"<ca>", "MIIB", "</ca>", "verb 4", "<ca>", "</ca>"}},
        {"crl-verify crls dir", {}},
        {"tls-auth [inline] 0", {"key-direction 0"}},
        {"ca [inline]", {}},
    };
    // Relative names resolve against the folder. A full path inside it, a setenv opt prefix and a
    // trailing comment all still lead to the file being inlined.
    const TOvpnProfileFilter filter(FDir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line.toStdString());
        EXPECT_EQ(filter.Filter({c.Line}), c.Kept);
    }
    // A long PKCS#12 file becomes lines OpenVPN reads whole.
    Put("long.p12", QByteArray(300, 'p'));
    // 300 bytes become 400 base64 characters. At 64 per line that makes six full lines and one of
    // 16.
    for (const QString& line : filter.Filter({"pkcs12 long.p12"}))
        EXPECT_LE(line.size(), 64);
}

TEST_F(OvpnFileArguments, ThatCannotBeReadSafelyRefuseTheProfile) {
    const TOvpnProfileFilter filter(FDir.path());
    // Any one of these names refuses the whole profile, even though the verb 3 line before it is
    // valid.
    for (const char* name : {"link.crt", "fifo.crt", "big.crt", "sub.crt", "missing.crt"}) {
        SCOPED_TRACE(name);
        // Never blocks on the FIFO, never reads through the link.
        EXPECT_THROW(filter.Filter({"verb 3", QStringLiteral("key %1").arg(name)}), EProfileRefused);
    }
    // A profile folder that is itself a link is not followed either.
    QTemporaryDir other;
    ASSERT_TRUE(QFile::link(FDir.path(), other.filePath("Configs")));
    // A folder path that is a symbolic link is refused even though the ca.crt reached through it
    // is a readable regular file.
    EXPECT_THROW(TOvpnProfileFilter(other.filePath("Configs")).Filter({"ca ca.crt"}), EProfileRefused);
}

// A second name may be a user's hard link to a file of root's (where the kernel allows it): the line that
// names it goes, reported, and nothing of the file is read; the rest of the profile stays.
TEST_F(OvpnFileArguments, AFileWithASecondNameIsLeftOutAndReported) {
    const TOvpnProfileFilter filter(FDir.path());
    std::vector<TDroppedOvpnLine> dropped;
    EXPECT_EQ(filter.Filter({"verb 3", "ca hard.crt", "key " + Path("hard.crt"), "ca ca.crt"}, &dropped),
              QStringList({"verb 3", "<ca>", "-----BEGIN CERTIFICATE-----", "MIIB",
                           "-----END CERTIFICATE-----", "</ca>"}));
    ASSERT_EQ(dropped.size(), 2u);
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dropped[i].Line, int(i) + 2);
        EXPECT_EQ(dropped[i].Option, i == 0 ? "ca" : "key");
        EXPECT_EQ(dropped[i].Reason, "file \"hard.crt\" has more than one link");
    }
}

TEST(OvpnProfileChecks, LinesAsOpenVPNReadsThem) {
    struct Case {
        const char* Name;
        QByteArray Bytes;
        bool Refused;
    };
    const QByteArray bom = "\xEF\xBB\xBF";
    auto line = [](int n) { return QByteArray(n, 'a') + "\r\n"; };
    const Case cases[] = {
        {"254 bytes", line(254), false},
        {"255 bytes", line(255), false},
        {"256 bytes", line(256), true},
        {"255 bytes, LF only", QByteArray(255, 'a') + "\n", false},
        {"255 bytes at the very end, no line end", QByteArray(255, 'a'), false},
        {"the byte-order mark counts on the first line", bom + line(253), true},
        {"the byte-order mark and 252 bytes", bom + line(252), false},
        {"a long line after short ones", "verb 3\r\n" + line(256), true},
        {"an end tag pushed past the bound",
         "<ca>\r\nremote 127.0.0.1 20000 #" + QByteArray(228, 'A') + "    </ca>\r\n</ca>\r\n", true},
        {"a NUL", QByteArray("verb 3") + '\0' + "\r\n", true},
        {"a CR alone", "verb 3\rup /x\r\n", true},
        {"a CR at the very end", "verb 3\r", true},
        {"an empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A line may hold 255 bytes before its end, whether the end is CR LF, LF or the end of the
        // data. The 3 bytes of the UTF-8 byte-order mark count toward the first line, so 3 + 253 =
        // 256 is refused. A NUL, a CR not followed by LF, or a final lone CR also refuse the data.
        if (c.Refused)
            EXPECT_THROW(TOvpnProfileFilter::CheckWritten(c.Bytes), EProfileRefused);
        else
            EXPECT_NO_THROW(TOvpnProfileFilter::CheckWritten(c.Bytes));
    }

    for (const QString& bad : {QString("verb 3\rup /x"), QString("verb 3\r"), QString("a") + QChar(0) + "b"})
        EXPECT_THROW(TOvpnProfileFilter::CheckText(bad), EProfileRefused);
    EXPECT_NO_THROW(TOvpnProfileFilter::CheckText(QString("verb 3\r\nup /x\nmute 2\r\n")));
}

} // namespace
