/*
 * Tests a layered configuration. A chain stacks a null layer, a defaults layer and a
 * registry-backed layer, and the tests cover its reads, caching and pending changes. Those changes
 * travel as JSON text to TRegistryConfigWriter::SaveChanges, which applies them to the store,
 * optionally through the IsClientWritableKey filter. Every test runs under a Testing::ScopedRoot,
 * and Store() opens the same key directly, so a test can seed values before a chain reads them and
 * inspect what a writer left. Results are checked through the store, a recording logger and
 * inotify events on the key's values file.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <sys/inotify.h>
#include <unistd.h>

#include "LogSafeText.h"
#include "LogTestSupport.h"
#include "Paths.h"
#include "Quelmar.Configuration.Defaults.h"
#include "Quelmar.Configuration.h"
#include "ShellUtils.h"
#include "TestSupport.h"
#include "VariantJson.h"

using namespace Quelmar;
using I = TConfigItemID;

namespace {

// Builds the three layers bottom-up, each taking the one below as its fallback. operator* and
// operator-> hand out the top (registry) layer, so a test calls chain->GetValue as on any writable
// configuration.
struct Chain {
    std::shared_ptr<TNullValueConfig> Empty = std::make_shared<TNullValueConfig>();
    std::shared_ptr<TDefaultConfig> Defaults = std::make_shared<TDefaultConfig>(Empty);
    // Left empty by the member initializers: it is created in the constructor only after
    // Defaults->Initialize() has run on the layer it wraps.
    std::shared_ptr<TRegistryStoredConfig> Registry;
    Chain() {
        Defaults->Initialize();
        Registry = std::make_shared<TRegistryStoredConfig>(Defaults);
        Registry->Initialize();
    }
    IWritableConfiguration& operator*() { return *Registry; }
    IWritableConfiguration* operator->() { return Registry.get(); }
};

// Direct access to the store, as another program (the service) would have it.
TRegistryEx& Store() {
    // One static handle for all calls. Each call closes it and reopens the key under
    // HKEY_LOCAL_MACHINE with true as the second argument, so every caller gets a freshly opened
    // key.
    static TRegistryEx reg;
    reg.CloseKey();
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.OpenKey("Software\\Quelmar", true);
    return reg;
}

// Returns the raw registry type of the named value, or 0xFFFFFFFF when ReadRaw fails, which the
// tests use to see that a value is absent. The optional data is filled only on success.
std::uint32_t StoredType(const QString& name, QByteArray* data = nullptr) {
    std::uint32_t type = 0;
    QByteArray bytes;
    if (!Store().ReadRaw(name, type, bytes)) return 0xFFFFFFFF;
    if (data) *data = bytes;
    return type;
}

class ConfigurationTest : public ::testing::Test {
protected:
    // The expected data paths are built from FRoot.Path(), so the defaults under test follow the
    // root this member sets up for each test.
    Testing::ScopedRoot FRoot;
};

// On an empty store every item in ID order must read its default with the right kind, and reading
// alone must leave no pending change.
TEST_F(ConfigurationTest, EveryItemReadsItsDefaultOnAnEmptyStore) {
    Chain chain;
    // GetAppPath may or may not end in '/', so a slash is appended only when missing, and the
    // app-relative rows can concatenate directly.
    const QString app =
        TShell::GetAppPath().endsWith('/') ? TShell::GetAppPath() : TShell::GetAppPath() + "/";
    const QString data = FRoot.Path() + "/var/lib/Quelmar/";
    const QString a = "https://www.quelmar.example/", b = "http://dl.quelmar.example/",
                  c = "https://198.51.100.7/";
    const QString S = "S", B = "B", N = "N";
    // The per-user log directory follows XDG_STATE_HOME when set, else ~/.local/state, each with a
    // trailing slash.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME").isEmpty()
                              ? QDir::homePath() + "/.local/state/"
                              : qEnvironmentVariable("XDG_STATE_HOME") + "/";
    // One row per item: kind is S, B or N for string, bool or integer, and value is the expected
    // default.
    struct Row {
        I item;
        QString kind;
        Variant value;
    } rows[] = {
        {I::AppPath, S, app},
        {I::AppDataPath, S, data},
        {I::AppTempPath, S, data + "Temp/"},
        {I::AppLogPath, S, state + "Quelmar/Logs/"},
        {I::ServiceLogPath, S, data + "Logs/"},
        {I::AppIconsPath, S, data + "Icons/"},
        {I::OpenVPNConfigPath, S, data + "Configs/"},
        {I::OpenVPNCustomBakPath, S, data + "Configs/Custom.Servers/"},
        {I::AppBinaryDir, S, app + "Bin/"},
        {I::OpenVPNApp, S, "/usr/sbin/openvpn"},
        {I::StunnelApp, S, "/usr/bin/stunnel4"},
        {I::BindApp, S, app + "Bin/nvspbind"},
        {I::IP2LocFilePath, S, app + "IP2LOCATION-LITE-DB5.BIN"},
        {I::ConnectSoundFile, S, data + "Connected.mp3"},
        {I::DisconnectSoundFile, S, data + "Disconnected.mp3"},
        {I::ConfigZipFileName, S, "OpenVPN-Configs.zip"},
        {I::ConfigCacheFileName, S, "ServerProperties.cache"},
        {I::StunnelConfigFileName, S, "stunnel.conf"},
        {I::AppRegistryRoot, N, Variant(2147483650LL)},
        {I::AppRegistryKey, S, "Software\\Quelmar"},
        {I::AppUI_UserModelID, S, "Tamsbury.Quelmar"},
        {I::AppUI_GUID, S, "{1A0378F4-DF7D-4E57-A7EB-0F535B507908}"},
        {I::ConnectedSoundEvent, S, "Quelmar.Connected"},
        {I::DisconnectedSoundEvent, S, "Quelmar.Disconnected"},
        {I::TAPServiceName, S, "tap0901"},
        {I::TAPAdapterName, S, "TAP-Windows Adapter V9"},
        {I::IPTunnelName, S, "VPN Server Tunnel"},
        {I::WebRTCGroupName, S, "WebRTC Block"},
        {I::WebRTCBlockPorts, S, "3478,19302"},
        {I::OpenVPNManagementPort, N, 11152},
        {I::QuelmarServerDomain, S, "www.quelmar.example"},
        {I::QuelmarServerIP, S, "dl.quelmar.example"},
        {I::QuelmarDownloadPage, S, a + "front/home/windows-vpn"},
        {I::QuelmarDownloadURL, S, a + "QuelmarGantrel.exe"},
        {I::ClientVersionProviders, S, a + "version.txt"},
        {I::VPNConfigProviders, S,
         "https://www.quelmar.example/OpenVPN-Configs.zip\r\nhttp://www.quelmar.example/"
         "OpenVPN-Configs.zip\r\n"
         "https://dl.quelmar.example/OpenVPN-Configs.zip\r\nhttp://dl.quelmar.example/OpenVPN-Configs.zip\r\n"
         "https://mirror.quelmar-files.example/OpenVPN-Configs.zip\r\n"
         "http://mirror.quelmar-files.example/OpenVPN-Configs.zip"},
        {I::ServerLoadProviders, S, a + "connections.php"},
        {I::PublicIPProviders, S, a + "ipdist/ipshow.php\r\n" + b + "ipdist/ipshow.php"},
        {I::DNSProviders, S, a + "dns.txt\r\n" + b + "dns.txt\r\n" + c + "dns.txt"},
        {I::AdBlockDNSProviders, S, a + "dns2.txt\r\n" + b + "dns2.txt\r\n" + c + "dns2.txt"},
        {I::StunnelConfigURLs, S,
         a + "downloads/stunnel-win/{0}.zip\r\n" + b + "downloads/stunnel-win/{0}.zip"},
        {I::Debug, B, TShell::GetIsUnderDebugger()},
        {I::StunnelEnabled, B, false},
        {I::UpdateServersOnServiceStart, B, true},
        {I::UpdateServersOnAppStart, B, true},
        {I::OpenVPNVerbosity, N, 3},
        {I::PingThreads, N, 100},
        {I::PingRetries, N, 3},
        {I::MaxReconnectAttempts, N, 3},
        {I::MaxFavoriteItems, N, 10},
        {I::MaxRecommendedItems, N, 10},
        {I::DefaultUserLoad, N, 4},
        {I::EnableTaskbarExtensions, B, true},
        {I::Credentials, S, ""},
        {I::SaveCredentials, B, false},
        {I::RunOnStartup, B, true},
        {I::BlockAds, B, false},
        {I::BlockIPv6Traffic, B, true},
        {I::AntiDNSLeakEnabled, B, true},
        {I::CustomDNS, B, false},
        {I::PrimaryDNS, S, ""},
        {I::SecondaryDNS, S, ""},
        {I::KillSwitchNIC, B, false},
        {I::KillSwitchFirewall, B, false},
        {I::KillSwitchIgnoredConnectionIDs, S, ""},
        {I::AutoChangeIP, B, false},
        {I::AutoChangeIPInterval, N, 60},
        {I::UseDefaultConnectionSettings, B, true},
        {I::ConnectionProtocol, S, "udp"},
        {I::TCPPort, N, 0},
        {I::UDPPort, N, 0},
        {I::CustomConfigLinesAllowed, B, false},
        {I::CustomConfigLines, S, ""},
        {I::StealthMode, B, false},
        {I::HideFromTaskbar, B, true},
        {I::AlwaysMinimized, B, false},
        {I::ConnectToLatest, B, false},
        {I::AutoReconnect, B, true},
        {I::HidePrivateServers, B, true},
        {I::VersionCheckScheduled, B, true},
        {I::VersionCheckPeriod, N, 1},
        {I::SoundNotifications, B, false},
        {I::UseMetricUnits, B, true},
        {I::LastConnectedServer, S, ""},
        {I::LastConnectedTime, N, 0},
        {I::FavoriteServers, S, ""},
        {I::UpdateCheckTimestamp, N, 0},
        {I::TempCustomDNSMsgDoNotShow, B, false},
    };
    // Pins the table size to the loop bound below. The loop also asserts that row i holds the item
    // whose enum value is i, so an added or reordered item fails loudly instead of comparing the
    // wrong rows.
    ASSERT_EQ(std::size(rows), 88u);
    for (int i = 0; i < 88; ++i) {
        const Row& r = rows[i];
        ASSERT_EQ(static_cast<int>(r.item), i) << "table out of order at " << i;
        const Variant v = chain->GetValue(r.item);
        // Maps the read value's type to the same letters. Any other type maps to "?", which
        // matches no row.
        const QString kind = v.Type() == VarType::String ? S
                             : v.Type() == VarType::Bool ? B
                             : v.IsInteger()             ? N
                                                         : "?";
        EXPECT_EQ(kind, r.kind) << ConfigItemName(r.item).toStdString();
        // Integers are compared through ToInt64 as well as by Identical, so a default held in a
        // different integer width than the row's literal still matches.
        EXPECT_TRUE(v.Identical(r.value) ||
                    (v.IsInteger() && r.value.IsInteger() && v.ToInt64() == r.value.ToInt64()))
            << ConfigItemName(r.item).toStdString() << " = " << v.ToString().toStdString();
    }
    // LastUsedCustomDNS lies past the table: it has a name but no default, so it reads as
    // unassigned.
    EXPECT_TRUE(chain->GetValue(I::LastUsedCustomDNS).IsUnassigned());
    EXPECT_EQ(ConfigItemName(I::LastUsedCustomDNS), "LastUsedCustomDNS");
    EXPECT_TRUE(chain->GetCustom("Coord.fmMain").IsUnassigned());
    // Reads alone queue nothing; an empty change list serializes as "[]".
    EXPECT_EQ(chain->SerializeChanges(), "[]");
}

TEST_F(ConfigurationTest, PendingChangeRules) {
    Store().WriteString("PrimaryDNS", "198.18.0.53");
    Chain chain;
    // The current value changes nothing.
    chain->SetValue(I::OpenVPNVerbosity, 3);
    // The string "3" also counts as the current value 3, so equal values of another type queue no
    // change.
    chain->SetValue(I::OpenVPNVerbosity, "3");
    chain->SetValue(I::PrimaryDNS, "198.18.0.53");
    EXPECT_EQ(chain->SerializeChanges(), "[]");

    // A real change queues one entry, serialized as an array of objects with FID (the item's name)
    // and FValue.
    chain->SetBool(I::SaveCredentials, true);
    EXPECT_EQ(chain->SerializeChanges(), R"([{"FID":"SaveCredentials","FValue":true}])");
    // Flushing empties the pending list but keeps the value in the chain's cache.
    chain->FlushChanges();
    EXPECT_EQ(chain->SerializeChanges(), "[]");
    EXPECT_TRUE(chain->GetBool(I::SaveCredentials)); // flushed changes stay cached

    // Deleting a value the registry holds: reads the default from then on, also when the store changes.
    chain->SetValue(I::PrimaryDNS, Variant::Null());
    EXPECT_EQ(chain->GetValue(I::PrimaryDNS).ToString(), "");
    Store().WriteString("PrimaryDNS", "198.18.0.54");
    EXPECT_EQ(chain->GetValue(I::PrimaryDNS).ToString(), "");
    EXPECT_EQ(chain->SerializeChanges(), R"([{"FID":"PrimaryDNS","FValue":null}])");
    // Re-set after the delete: a change again, no longer a deletion.
    chain->SetValue(I::PrimaryDNS, "198.18.0.55");
    EXPECT_EQ(chain->GetValue(I::PrimaryDNS).ToString(), "198.18.0.55");
    EXPECT_EQ(chain->SerializeChanges(), R"([{"FID":"PrimaryDNS","FValue":"198.18.0.55"}])");
    chain->SetValue(I::PrimaryDNS, Variant());
    chain->FlushChanges();
    // The flushed deletion is gone from the cache: the next read consults the store.
    EXPECT_EQ(chain->GetValue(I::PrimaryDNS).ToString(), "198.18.0.54");

    // Missing values are not cached: a value written later is seen.
    EXPECT_TRUE(chain->GetCustom("Coord.fmMain").IsUnassigned());
    Store().WriteString("Coord.fmMain", "1,2,3,4");
    EXPECT_EQ(chain->GetCustom("Coord.fmMain").ToString(), "1,2,3,4");
    // Read values are cached until Reset.
    Store().WriteString("Coord.fmMain", "5,6,7,8");
    // Custom names match the cache without regard to case: "coord.FMMAIN" finds the entry read as
    // "Coord.fmMain", and the newer store value stays unseen.
    EXPECT_EQ(chain->GetCustom("coord.FMMAIN").ToString(), "1,2,3,4");
    // Reset drops the cache; the next read returns to the store.
    chain->Reset();
    EXPECT_EQ(chain->GetCustom("Coord.fmMain").ToString(), "5,6,7,8");

    // The defaults layer refuses writes; its entries cannot be changed directly.
    EXPECT_FALSE(chain.Defaults->SetOwnValue("Debug", true));
    // An attribute built with false as its third argument throws on both SetValue and Delete.
    TConfAttr fixed("Debug", false, false);
    EXPECT_THROW(fixed.SetValue(true), Exception);
    EXPECT_THROW(fixed.Delete(), Exception);
}

TEST_F(ConfigurationTest, ChangesTravelAndComeBackWithTheirRegistryTypes) {
    // Seeded so that the deletion queued below has a stored value to remove.
    Store().WriteString("KillSwitchIgnoredConnectionIDs", "eth9");
    Chain manager;
    manager->SetValue(I::CustomConfigLines, "verb 4\r\nmute 10");
    manager->SetValue(I::TCPPort, 443);
    // A fractional number, which comes back as 8 bytes of binary data rather than as a number.
    manager->SetValue(I::LastConnectedTime, 63871234567890.5);
    manager->SetCustom("Coord.fmMain", "10,20,300,400");
    manager->SetValue(I::KillSwitchIgnoredConnectionIDs, Variant::Null());
    // 2147483648 is one past the 32-bit maximum, so it is stored as REG_QWORD. 2147483647 fits and
    // is stored as REG_DWORD. -5000000000 lies below the 32-bit minimum and takes REG_QWORD.
    manager->SetValue(I::UpdateCheckTimestamp, Variant(2147483648LL));
    manager->SetValue(I::MaxFavoriteItems, Variant(2147483647LL));
    manager->SetValue(I::VersionCheckPeriod, Variant(-5000000000LL));
    // The JSON is captured before flushing; flushing clears only this chain's pending list and
    // writes nothing to the store.
    const QString json = manager->SerializeChanges();
    manager->FlushChanges();
    EXPECT_EQ(manager->SerializeChanges(), "[]");

    // A separate writer applies the captured JSON to the store, as another program holding only
    // the text would.
    auto writer = std::make_shared<TRegistryConfigWriter>();
    writer->Initialize();
    writer->SaveChanges(json);

    QByteArray data;
    // Text with line breaks is stored as REG_MULTI_SZ and reads back with a trailing "\r\n" added.
    EXPECT_EQ(StoredType("CustomConfigLines"), REG_MULTI_SZ);
    EXPECT_EQ(StoredType("TCPPort"), REG_DWORD);
    EXPECT_EQ(StoredType("LastConnectedTime", &data), REG_BINARY);
    EXPECT_EQ(data.size(), 8);
    EXPECT_EQ(StoredType("UpdateCheckTimestamp"), REG_QWORD);
    EXPECT_EQ(StoredType("MaxFavoriteItems"), REG_DWORD);
    EXPECT_EQ(StoredType("VersionCheckPeriod"), REG_QWORD);
    // The deleted value is gone from the store, so the read fails and StoredType returns
    // 0xFFFFFFFF.
    EXPECT_EQ(StoredType("KillSwitchIgnoredConnectionIDs"), 0xFFFFFFFF);

    // A fresh chain with an empty cache, so every read below comes from what the writer stored.
    Chain reader;
    EXPECT_EQ(reader->GetValue(I::CustomConfigLines).ToString(), "verb 4\r\nmute 10\r\n");
    EXPECT_EQ(reader->GetValue(I::TCPPort).ToInt(), 443);
    EXPECT_EQ(reader->GetValue(I::LastConnectedTime).Type(), VarType::Bytes); // a float comes back as bytes
    EXPECT_EQ(reader->GetValue(I::UpdateCheckTimestamp).ToInt64(), 2147483648LL);
    EXPECT_EQ(reader->GetValue(I::MaxFavoriteItems).ToInt64(), 2147483647LL);
    EXPECT_EQ(reader->GetValue(I::VersionCheckPeriod).ToInt64(), -5000000000LL);
    EXPECT_EQ(reader->GetCustom("Coord.fmMain").ToString(), "10,20,300,400");
    EXPECT_EQ(reader->GetValue(I::KillSwitchIgnoredConnectionIDs).ToString(), ""); // back to the default

    // Text that is not valid JSON raises EJsonError from SaveChanges.
    EXPECT_THROW(writer->SaveChanges("{not json"), EJsonError);
}

TEST_F(ConfigurationTest, ClientChangesAreLimitedToWhatTheManagerMayWrite) {
    auto writer = std::make_shared<TRegistryConfigWriter>();
    writer->Initialize();
    // Under the client filter, items the filter refuses are skipped while the rest of the same
    // change is written. OpenVPNApp keeps its default, OpenVPNConfigPath is never stored, and
    // BlockAds, UDPPort and the window key go in.
    writer->SaveChanges(
        R"([{"FID":"OpenVPNApp","FValue":"/tmp/evil"},{"FID":"BlockAds","FValue":true},)"
        R"({"FID":"OpenVPNConfigPath","FValue":"/tmp"},{"FID":"Coord.fmMain","FValue":"1,2"},)"
        R"({"FID":"UDPPort","FValue":1194}])",
        IsClientWritableKey);
    Chain chain;
    EXPECT_EQ(chain->GetValue(I::OpenVPNApp).ToString(), "/usr/sbin/openvpn");
    EXPECT_FALSE(Store().ValueExists("OpenVPNConfigPath"));
    EXPECT_TRUE(chain->GetBool(I::BlockAds));
    EXPECT_EQ(chain->GetValue(I::UDPPort).ToInt(), 1194);
    EXPECT_EQ(chain->GetCustom("Coord.fmMain").ToString(), "1,2");

    // Key cases for the filter. Matching ignores case ("credentials"). A bare "Coord." prefix is
    // refused, and so is LastUsedCustomDNS, an item with no default.
    struct Case {
        const char* key;
        bool allowed;
    } cases[] = {{"Credentials", true},
                 {"credentials", true},
                 {"LastConnectedTime", true},
                 {"UseMetricUnits", true},
                 {"Coord.", false},
                 {"Debug", false},
                 {"OpenVPNApp", false},
                 {"UpdateCheckTimestamp", false},
                 {"LastUsedCustomDNS", false},
                 {"StunnelApp", false},
                 {"AppRegistryKey", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsClientWritableKey(c.key), c.allowed) << c.key;
}

// Refused key names are logged with each control character, here a line feed and an escape,
// replaced by '?'. The second element is logged first because a change is applied from its last
// element.
TEST_F(ConfigurationTest, ARefusedClientKeyIsLoggedWithoutItsControlCharacters) {
    auto log = std::make_shared<Testing::RecordingLogger>();
    auto writer = std::make_shared<TRegistryConfigWriter>();
    writer->FLog = log;
    writer->Initialize();
    // A key that would end the line and forge one of its own, and one that would move the terminal's cursor.
    writer->SaveChanges(
        R"([{"FID":"Debug\n[ERROR] forged","FValue":true},{"FID":"Open\u001b[2KVPNApp","FValue":"x"}])",
        IsClientWritableKey);
    EXPECT_EQ(log->Lines(TLogLevel::Warn),
              QStringList({"Setting 'Open?[2KVPNApp' cannot be changed by a client; skipped",
                           "Setting 'Debug?[ERROR] forged' cannot be changed by a client; skipped"}));
}

// The window keys in the store, in any spelling.
QStringList StoredCoordKeys() {
    return Store().GetValueNames().filter(
        QRegularExpression("^coord\\.", QRegularExpression::CaseInsensitiveOption));
}

// Window keys are bounded by name length and control characters, by value size and by how many the
// store may hold.
TEST_F(ConfigurationTest, WindowKeysAreBoundedInNameValueAndCount) {
    auto log = std::make_shared<Testing::RecordingLogger>();
    TRegistryConfigWriter writer;
    writer.FLog = log;
    writer.Initialize();
    // Clears the log, applies one change through the client filter and returns only the warnings
    // that change produced.
    const auto save = [&](const QString& json) {
        log->Clear();
        writer.SaveChanges(json, IsClientWritableKey);
        return log->Lines(TLogLevel::Warn);
    };
    // Serializes a single item as the change JSON.
    const auto one = [](const QString& key, const Variant& value) {
        return SerializeAttrs({TConfAttr(key, value, true)});
    };
    const QString badName = "its name is over 64 characters or holds a control character";
    const QString badValue = "its value is over 256 bytes";
    // "Coord." is 6 characters, so padding with MaxCoordKeyChars - 6 letters gives a name of
    // exactly MaxCoordKeyChars; one more letter is refused.
    const QString longest = "Coord." + QString(MaxCoordKeyChars - 6, u'n');
    struct Case {
        const char* name;
        QString key;
        Variant value;
        QString refusal; // empty: stored
    } cases[] = {
        {"the longest name", longest, "1,2,3,4", ""},
        {"a name one longer", longest + "n", "1,2,3,4", badName},
        {"a line break in the name", "Coord.fm\n[ERROR] forged", "1", badName},
        {"DEL in the name", "Coord.fm\x7f", "1", badName},
        {"a C1 control in the name", "Coord.fm" + QString(QChar(0x85)), "1", badName},
        {"the largest value", "Coord.fmLargest", QString(MaxCoordValueBytes, u'v'), ""},
        {"a value one byte longer", "Coord.fmLonger", QString(MaxCoordValueBytes + 1, u'v'), badValue},
        {"a value of two-byte characters", "Coord.fmWide", QString(MaxCoordValueBytes / 2 + 1, QChar(0xE9)),
         badValue},
        {"a number", "Coord.fmNumber", 1234, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList warnings = save(one(c.key, c.value));
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(warnings, QStringList());
            EXPECT_TRUE(Store().ValueExists(c.key));
        } else {
            EXPECT_EQ(warnings, QStringList{"Setting '" + LogSafeText(c.key) +
                                            "' cannot be stored: " + c.refusal + "; skipped"});
            EXPECT_FALSE(Store().ValueExists(c.key));
        }
    }
    // Exactly the three accepted cases are stored: the longest name, the largest value and the
    // number.
    ASSERT_EQ(StoredCoordKeys().size(), 3);

    // New keys fill the store up to the bound, in the order the change is applied: from its last element.
    QString flood = "[";
    // Keys Coord.fm00 to Coord.fm69, zero-padded to two digits, each with its own index as the
    // value.
    for (int i = 0; i < 70; ++i)
        flood += QStringLiteral(R"(%1{"FID":"Coord.fm%2","FValue":"%3"})")
                     .arg(i ? "," : "")
                     .arg(i, 2, 10, QChar('0'))
                     .arg(i);
    flood += "]";
    const QStringList warnings = save(flood);
    // Applied from fm69 downwards, the 3 stored keys plus 61 new ones (fm69 to fm09) reach the
    // bound of 64. That leaves fm08 to fm00, 9 keys, refused: 8 are named and 1 is counted, giving
    // 9 warning lines.
    EXPECT_EQ(StoredCoordKeys().size(), MaxCoordKeys);
    EXPECT_TRUE(Store().ValueExists("Coord.fm09"));
    EXPECT_FALSE(Store().ValueExists("Coord.fm08"));
    ASSERT_EQ(warnings.size(), 9);
    EXPECT_EQ(warnings.first(),
              "Setting 'Coord.fm08' cannot be stored: the store holds 64 window keys already; skipped");
    EXPECT_EQ(warnings.last(), "... and 1 more settings skipped");

    // A key already stored still changes, in any spelling; a new one does not come in.
    EXPECT_EQ(save(R"([{"FID":"COORD.FM69","FValue":"changed"},{"FID":"Coord.fmNew","FValue":"1"}])"),
              QStringList{
                  "Setting 'Coord.fmNew' cannot be stored: the store holds 64 window keys already; skipped"});
    EXPECT_EQ(Store().ReadString("Coord.fm69"), "changed");
    EXPECT_FALSE(Store().ValueExists("Coord.fmNew"));
    // Removing one makes room for a new key applied after it, that is, placed before it in the change.
    EXPECT_EQ(save(R"([{"FID":"Coord.fmNew","FValue":"1"},{"FID":"Coord.fm69","FValue":null}])"),
              QStringList());
    EXPECT_TRUE(Store().ValueExists("Coord.fmNew"));
    EXPECT_FALSE(Store().ValueExists("Coord.fm69"));
    // The reverse order: fmLater is applied while the store is still full and is refused (one
    // warning), and only then is fm68 removed, leaving 63 keys.
    EXPECT_EQ(save(R"([{"FID":"Coord.fm68","FValue":null},{"FID":"Coord.fmLater","FValue":"1"}])").size(), 1);
    EXPECT_FALSE(Store().ValueExists("Coord.fmLater"));
    EXPECT_EQ(StoredCoordKeys().size(), MaxCoordKeys - 1);
}

// The store matches names ignoring case letter by letter, as Qt compares them. Lower-casing a whole name is
// another rule: "İ" lower-cases to two letters, so it counted one stored key as 2^n spellings, each of which
// the store kept as a key of its own. The bound counts, finds and removes keys as the store does.
TEST_F(ConfigurationTest, TheWindowKeyBoundMatchesNamesAsTheStoreDoes) {
    auto log = std::make_shared<Testing::RecordingLogger>();
    TRegistryConfigWriter writer;
    writer.FLog = log;
    writer.Initialize();
    // Applies one window key through the client filter and returns that change's warnings.
    const auto save = [&](const QString& key, const Variant& value) {
        log->Clear();
        writer.SaveChanges(SerializeAttrs({TConfAttr(key, value, true)}), IsClientWritableKey);
        return log->Lines(TLogLevel::Warn);
    };
    const QString full =
        "Setting 'Coord.fmNew' cannot be stored: the store holds 64 window keys already; skipped";
    const auto u = [](const char* text) { return QString::fromUtf8(text); };
    struct Case {
        const char* name;
        QString stored, other;
        // True when the store matches the two spellings as one key letter by letter. False cases
        // are those where lower-casing a whole name would join them.
        bool sameKey; // whether the store takes the two spellings for one key
    } cases[] = {
        {"dotted capital I and i with a combining dot", u("Coord.z\u0130"), u("Coord.zi\u0307"), false},
        {"dotted capital I and i", u("Coord.z\u0130"), u("Coord.zi"), false},
        {"sharp s and ss", u("Coord.z\u00df"), u("Coord.zss"), false},
        {"sharp s and capital sharp s", u("Coord.z\u00df"), u("Coord.z\u1e9e"), true},
        {"final sigma and sigma", u("Coord.z\u03c2"), u("Coord.z\u03c3"), true},
        {"final sigma and capital sigma", u("Coord.z\u03c2"), u("Coord.z\u03a3"), true},
        {"Kelvin sign and k", u("Coord.z\u212a"), u("Coord.zk"), true},
        {"ASCII case", u("Coord.zAbc"), u("COORD.ZABC"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 63 window keys of plain names, then the stored spelling as the 64th.
        for (const QString& name : StoredCoordKeys())
            Store().DeleteValue(name);
        TRegistryEx& store = Store();
        store.Update([&] {
            for (int i = 0; i < MaxCoordKeys - 1; ++i)
                store.WriteString(QStringLiteral("Coord.fm%1").arg(i), "1");
        });
        ASSERT_EQ(save(c.stored, "stored"), QStringList());
        ASSERT_EQ(StoredCoordKeys().size(), MaxCoordKeys);

        // Saved in the other spelling: the stored key changes, or the new key finds the store full.
        const QStringList resaved = save(c.other, "resaved");
        EXPECT_EQ(StoredCoordKeys().size(), MaxCoordKeys);
        if (c.sameKey) {
            EXPECT_EQ(resaved, QStringList());
            EXPECT_EQ(Store().ReadString(c.stored), "resaved");
        } else {
            EXPECT_EQ(resaved.size(), 1) << resaved.join(u'\n').toStdString();
            EXPECT_EQ(Store().ReadString(c.stored), "stored");
        }

        // Removed in the other spelling: the stored key goes and frees its place, or nothing is freed.
        EXPECT_EQ(save(c.other, Variant::Null()), QStringList());
        EXPECT_EQ(Store().ValueExists(c.stored), !c.sameKey);
        EXPECT_EQ(save("Coord.fmNew", "1"), c.sameKey ? QStringList() : QStringList{full});
        EXPECT_EQ(StoredCoordKeys().size(), MaxCoordKeys);
    }

    // The attack: one stored name of 26 dotted capitals, then a change of many of its other spellings.
    for (const QString& name : StoredCoordKeys())
        Store().DeleteValue(name);
    const QString dotted = u("\u0130"), combining = u("i\u0307");
    EXPECT_EQ(save("Coord." + QString(26, QChar(0x130)), "1"), QStringList());
    std::vector<TConfAttr> spellings;
    // Bit i % 8 of the mask picks each letter's form, so the 200 masks (all below 256) give 200
    // distinct names. None matches the one stored key, so at most 63 of them get in and the count
    // ends at the bound of 64.
    for (int mask = 0; mask < 200; ++mask) {
        QString name = "Coord.";
        for (int i = 0; i < 26; ++i)
            name += (mask >> (i % 8)) & 1 ? combining : dotted;
        spellings.emplace_back(name, QString::number(mask), true);
    }
    writer.SaveChanges(SerializeAttrs(spellings), IsClientWritableKey);
    EXPECT_EQ(StoredCoordKeys().size(), MaxCoordKeys);
}

// A long change of items a client may not write, or of window keys past the bound, names the first eight it
// skips and counts the rest in one line, so it costs the log what a short one does.
TEST_F(ConfigurationTest, TheSkippedItemsOfOneChangeAreNamedUpToEightAndCountedAfter) {
    auto log = std::make_shared<Testing::RecordingLogger>();
    TRegistryConfigWriter writer;
    writer.FLog = log;
    writer.Initialize();
    // Builds a change of n items whose names come from key(i), all with the value "a".
    const auto flood = [](int n, const std::function<QString(int)>& key) {
        QString json = "[";
        for (int i = 0; i < n; ++i)
            json += QStringLiteral(R"(%1{"FID":"%2","FValue":"a"})").arg(i ? "," : "", key(i));
        return json + "]";
    };
    struct Case {
        const char* name;
        QString change;
        QString firstNamed, lastNamed, counted;
    } cases[] = {
        {"items a client may not write", flood(100000, [](int) { return QStringLiteral("FID"); }),
         "Setting 'FID' cannot be changed by a client; skipped",
         "Setting 'FID' cannot be changed by a client; skipped", "... and 99992 more settings skipped"},
        {"window keys past the bound",
         flood(MaxCoordKeys + 100, [](int i) { return QStringLiteral("Coord.f%1").arg(i); }),
         "Setting 'Coord.f99' cannot be stored: the store holds 64 window keys already; skipped",
         "Setting 'Coord.f92' cannot be stored: the store holds 64 window keys already; skipped",
         "... and 92 more settings skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->Clear();
        writer.SaveChanges(c.change, IsClientWritableKey);
        const QStringList warnings = log->Lines(TLogLevel::Warn);
        ASSERT_EQ(warnings.size(), 9) << warnings.join(u'\n').toStdString();
        EXPECT_EQ(warnings.first(), c.firstNamed);
        EXPECT_EQ(warnings.at(7), c.lastNamed);
        EXPECT_EQ(warnings.last(), c.counted);
    }
    // Only the second case stores anything, and it stops at the bound; the refused "FID" items
    // never reach the store.
    EXPECT_EQ(StoredCoordKeys().size(), MaxCoordKeys);
    EXPECT_FALSE(Store().ValueExists("FID"));
}

// How often the key's values file was replaced while the call ran. The creations of the temporary file
// are watched too: they come between the renames, which inotify would otherwise merge into one event.
int ValuesFileReplacements(const std::function<void()>& call) {
    // Non-blocking, so the read loop below ends once the queued events are drained instead of
    // waiting for more.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watches the key's folder under Paths::RegistryFolder(), spelled in lower case, for creations
    // and renames into it.
    EXPECT_GE(
        ::inotify_add_watch(fd, QFile::encodeName(Paths::RegistryFolder() + "/software/quelmar").constData(),
                            IN_CREATE | IN_MOVED_TO),
        0);
    call();
    int replaced = 0;
    // Aligned for inotify_event. Each event is a header followed by len bytes of name, and a read
    // returns only whole events.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // Counts only renames whose target is the file named ".values". Events without a name
            // (len 0) are passed over.
            if ((event->mask & IN_MOVED_TO) && event->len && QByteArray(event->name) == ".values") ++replaced;
            p += sizeof(inotify_event) + event->len;
        }
    ::close(fd);
    return replaced;
}

// A change of many items reaches the store in a single replace of the values file.
TEST_F(ConfigurationTest, AChangeIsWrittenWithOneReplaceOfTheValuesFile) {
    TRegistryConfigWriter writer;
    writer.Initialize();
    std::vector<TConfAttr> items;
    for (int i = 0; i < 30; ++i)
        items.emplace_back(QStringLiteral("Coord.fm%1").arg(i), QStringLiteral("%1,0,100,100").arg(i), true);
    // The same item twice: applied from the last element, so the first one's value stays.
    items.emplace_back("TCPPort", 443, true);
    // The same item twice: applied from the last element, so 80 is written first and 443 then
    // overwrites it.
    items.emplace_back("TCPPort", 80, true);
    items.emplace_back("BlockAds", true, true);
    EXPECT_EQ(ValuesFileReplacements([&] { writer.SaveChanges(SerializeAttrs(items), IsClientWritableKey); }),
              1);
    Chain chain;
    EXPECT_EQ(chain->GetCustom("Coord.fm29").ToString(), "29,0,100,100");
    EXPECT_EQ(chain->GetValue(I::TCPPort).ToInt(), 443);
    EXPECT_TRUE(chain->GetBool(I::BlockAds));

    // Nothing to write, or nothing a client may write: the file stays as it is.
    EXPECT_EQ(ValuesFileReplacements([&] { writer.SaveChanges("[]"); }), 0);
    EXPECT_EQ(ValuesFileReplacements([&] {
                  writer.SaveChanges(R"([{"FID":"OpenVPNApp","FValue":"/tmp/evil"}])", IsClientWritableKey);
              }),
              0);
}

TEST_F(ConfigurationTest, AFailingItemLeavesTheItemsWrittenBeforeItAndRaises) {
    TRegistryConfigWriter writer;
    writer.Initialize();
    // A value name longer than the registry takes fails; the items after it in the change went first.
    const QString tooLong(MaxValueNameChars + 1, u'n');
    const QString change =
        SerializeAttrs({TConfAttr("PrimaryDNS", "198.18.0.53", true), TConfAttr(tooLong, 1, true),
                        TConfAttr("SecondaryDNS", "198.18.0.54", true)});
    QString error;
    // Applied from the last element, SecondaryDNS is set before the long name fails, and
    // PrimaryDNS is never reached. The file is still replaced once, keeping what was set, and the
    // ERegistryException then reaches the caller.
    EXPECT_EQ(ValuesFileReplacements([&] {
                  try {
                      writer.SaveChanges(change);
                  } catch (const ERegistryException& e) {
                      error = e.Message();
                  }
              }),
              1);
    EXPECT_EQ(error, "Failed to set data for '" + tooLong + "'");
    Chain chain;
    EXPECT_EQ(chain->GetValue(I::SecondaryDNS).ToString(), "198.18.0.54");
    EXPECT_EQ(chain->GetValue(I::PrimaryDNS).ToString(), "");
    // Only the item applied before the failure is in the store.
    EXPECT_EQ(Store().GetValueNames(), QStringList{"SecondaryDNS"});
}

TEST_F(ConfigurationTest, TextSettingsReadAsBooleansByTheWords) {
    // Each word is written as text, and a new chain is built for every word so no cached value
    // carries over; all of these read as true.
    for (const char* word : {"Yes", "on", "T", "true", "1"}) {
        Store().WriteString("BlockAds", word);
        Chain chain;
        EXPECT_TRUE(chain->GetBool(I::BlockAds)) << word;
    }
    // These words read as false.
    for (const char* word : {"No", "off", "F", "0"}) {
        Store().WriteString("BlockAds", word);
        Chain chain;
        EXPECT_FALSE(chain->GetBool(I::BlockAds)) << word;
    }
}

TEST_F(ConfigurationTest, CredentialsAreMaskedInLoggedChangeJson) {
    const QString json = R"([{"FID":"credentials","FValue":"c2VjcmV0"},{"FID":"BlockAds","FValue":true}])";
    // The Credentials value is masked whatever the key's case, while other items stay readable.
    const QString masked = MaskChangeJson(json);
    EXPECT_FALSE(masked.contains("c2VjcmV0"));
    EXPECT_TRUE(masked.contains("BlockAds"));
    // Masking also hides the value in JSON cut off inside the string.
    EXPECT_FALSE(MaskChangeJson(R"([{"FID":"Credentials","FValue":"sec)").contains("sec"));
}

} // namespace
