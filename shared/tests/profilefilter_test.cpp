#include <gtest/gtest.h>

#include "Quelmar.ProfileFilter.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

const QString kFolder = QStringLiteral("/srv/quelmar/Configs/");

TEST(OvpnLineSplit, AsOpenVPNReadsIt) {
    struct Case {
        QString Line;
        bool Readable;
        QStringList Words;
    };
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
        if (c.Readable) {
            EXPECT_EQ(words, c.Words) << c.Line.toStdString();
        }
    }
}

TEST(OvpnProfileFilter, LinesByTheOptionOpenVPNSees) {
    struct Case {
        QString Line;
        QString Kept; // null: dropped
    };
    const QString same = QStringLiteral("=");
    const Case cases[] = {
        // files directly in the profile folder
        {"ca ca.crt", same},
        {"cert /srv/quelmar/Configs/client.crt", same},
        {"key client.key   # ours", same},
        {"tls-auth ta.key 1", same},
        {"tls-crypt \"/srv/quelmar/Configs/tc.key\"", same},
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
        {"remote 10.0.0.1 " + QString(260, 'x'), {}},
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
        EXPECT_EQ(dropped.size(), kept == QStringList{c.Line} ? 0u : 1u) << c.Line.toStdString();
    }
}

TEST(OvpnProfileFilter, InlineBlocks) {
    struct Case {
        const char* Name;
        QStringList Lines;
        QStringList Kept;
    };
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
    EXPECT_EQ(dropped[0].Line, 1);
    EXPECT_EQ(dropped[0].Option, "<auth-user-pass>");
}

TEST(OvpnProfileFilter, WindowsOnlyOptionsAreKeptAndNamed) {
    EXPECT_TRUE(OvpnWindowsOnlyOptions.contains("block-outside-dns"));
    EXPECT_EQ(OvpnWindowsOnlyOptions.size(), 11);
    const TOvpnProfileFilter filter(kFolder);
    for (const QString& option : OvpnWindowsOnlyOptions)
        EXPECT_EQ(filter.Filter({option}), QStringList{option});
}

} // namespace
