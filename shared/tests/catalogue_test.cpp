#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "CatalogueTestSupport.h"
#include "FileHelpers.h"
#include "Quelmar.ProfileFilter.h"
#include "ShellUtils.h"

using namespace Quelmar;
using Testing::Rad;

namespace {

using TSortOrder = TVPNServerSortOrder;
constexpr int kRecord = TServerPropertiesBuf::Size;

class CatalogueTest : public ::testing::Test, public Testing::TCatalogueFixture {
protected:
    QString CacheFile() { return ProfileFolder() + "/ServerProperties.cache"; }
    void WriteCache(const std::vector<TServerProperties>& records) {
        QByteArray data;
        for (const TServerProperties& p : records) {
            const auto buf = static_cast<TServerPropertiesBuf>(p);
            data.append(reinterpret_cast<const char*>(buf.Bytes.data()), kRecord);
        }
        Testing::WriteFile(CacheFile(), data);
    }
    // A catalogue of its own over the same folder and cache file, as the other program keeps one.
    std::shared_ptr<TOpenVPNServersProvider> OtherProgramsCatalogue() {
        auto other = std::make_shared<TOpenVPNServersProvider>();
        other->FCfg = Config;
        other->FPrvLocations = Container().Resolve<ILocationProvider>();
        other->FLocalCfg = LocalConfig();
        other->Initialize();
        return other;
    }
    // The content of a prepared copy.
    static QStringList CopyLines(const IVPNServerPtr& server) {
        const auto* s = dynamic_cast<TOpenVPNServer*>(server.get());
        return s ? QString::fromUtf8(Testing::ReadFile(s->FullPath())).split("\r\n", Qt::SkipEmptyParts)
                 : QStringList();
    }
};

TEST_F(CatalogueTest, BuiltFromTheProfileFolder) {
    WriteFixtureProfiles();
    TServerProperties cached = TServerProperties::Empty();
    cached.Name = "Germany-Frankfurt";
    cached.IP = IPv4("10.0.0.10").Raw();
    cached.Country = "at"; // the cache's word stands over the guess
    cached.Ping = 25;
    cached.Usr = 10;
    WriteCache({cached});

    const IVPNServerListPtr servers = Catalogue()->GetServers();
    // Unsorted: the listing order, letter case ignored.
    EXPECT_EQ(Names(servers),
              QStringList({"Germany-Frankfurt", "Japan-Tokyo", "Netherlands-Amsterdam", "Sweden-Stockholm",
                           "UK-BBC-iPlayer", "US-NewYork", "US-Stunnel-1", "Zprivate-Home", "Zprivate"}));

    struct Expected {
        QString Name;
        QString Country;
        const char* Gateway;
        float Lat; // degrees; NaN when unknown
        std::int32_t Ping;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Expected expected[] = {
        {"Germany-Frankfurt", "at", "10.0.0.10", nan, 25},      // from the cache only
        {"Netherlands-Amsterdam", "nl", "10.1.9.9", 52.37f, 0}, // position of the route's gateway
        {"Japan-Tokyo", "jp", "10.0.0.99", 50.11f, 0},          // guessed country; no gateway in its route
        {"Zprivate-Home", "fr", "10.16.0.40", 48.86f, 0},       // private: the geolocation's country
        {"US-NewYork", "us", "0.0.0.0", 0.0f, 0},               // a host name gives no address
        {"Sweden-Stockholm", "se", "10.4.0.9", 0.0f, 0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.Name.toStdString());
        const TBoundVPNServerPtr s = Listed(e.Name);
        ASSERT_NE(s, nullptr);
        const TServerProperties p = s->GetProperties();
        EXPECT_EQ(p.Name, e.Name);
        EXPECT_EQ(p.Country, e.Country);
        EXPECT_EQ(IPv4(p.IP), IPv4(e.Gateway));
        EXPECT_EQ(s->GatewayIP(), IPv4(e.Gateway));
        if (std::isnan(e.Lat))
            EXPECT_TRUE(std::isnan(p.Lat));
        else
            EXPECT_FLOAT_EQ(p.Lat, Rad(e.Lat));
        EXPECT_EQ(p.Ping, e.Ping);
    }
    EXPECT_EQ(Listed("Netherlands-Amsterdam")->GetIP(), IPv4("10.1.0.5"));
    EXPECT_EQ(Listed("Netherlands-Amsterdam")->GetLoadMultiplier(), 7);
    EXPECT_EQ(Listed("Germany-Frankfurt")->GetLoadStr(), "40%");

    const QStringList log = Log->Lines();
    EXPECT_EQ(
        Log->Matching("US-NewYork.ovpn: failed to get IP and port from string 'vpn.example 443'").size(), 1)
        << log.join("\n").toStdString();
    EXPECT_EQ(Log->Matching("Japan-Tokyo.ovpn: no gateway address in route 'net_gateway'").size(), 1);

    // The enriched servers went into the cache, one record each.
    EXPECT_EQ(QFileInfo(CacheFile()).size(), 9 * kRecord);

    const auto catalogue = Catalogue();
    for (const char* name : {"US-Stunnel-1", "Sweden-Stockholm"})
        EXPECT_TRUE(catalogue->IsStunnel(catalogue->GetByName(name))) << name;
    EXPECT_TRUE(catalogue->IsStunnel(catalogue->GetByName("us-stunnel-1")));
    EXPECT_FALSE(catalogue->IsStunnel(catalogue->GetByName("Germany-Frankfurt")));
    EXPECT_FALSE(catalogue->IsStunnel(nullptr));
}

// A profile renamed in letter case only, within ASCII or beyond it, is the same server to a reload; one
// renamed otherwise is a new server.
TEST_F(CatalogueTest, AReloadReusesTheServerOfAProfileRenamedInLetterCaseOnly) {
    const struct {
        QString From, To;
        bool Reused;
    } cases[] = {
        {"Germany-Frankfurt", "GERMANY-frankfurt", true},
        {QString::fromUtf8("\u00d6sterreich-Wien"), QString::fromUtf8("\u00f6STERREICH-wien"), true},
        {"Japan-Tokyo", "Japan-Tokyo-2", false},
        {QString::fromUtf8("\u00cdsland-Reykjavik"), "Island-Reykjavik", false},
    };
    for (const auto& c : cases)
        WriteProfile(c.From, {"proto udp", "remote 10.0.0.1 1194"});
    const auto catalogue = Catalogue();
    catalogue->GetServers();
    std::vector<TBoundVPNServerPtr> before;
    for (const auto& c : cases)
        before.push_back(Listed(c.From));
    for (const auto& c : cases)
        ASSERT_TRUE(QFile::rename(ProfilePath(c.From), ProfilePath(c.To)));
    catalogue->ReloadServerList();

    const TBoundServerList after = catalogue->GetServerObjects();
    EXPECT_EQ(after.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].To.toStdString());
        ASSERT_TRUE(before[i]);
        EXPECT_EQ(std::count(after.begin(), after.end(), before[i]) == 1, cases[i].Reused);
        if (!cases[i].Reused) {
            EXPECT_TRUE(Listed(cases[i].To));
        }
    }
}

// The cache is older than what the service measured since its last save: a reload must not hand a kept
// server its cached ping back, while a server the reload creates gets what the cache holds for it.
TEST_F(CatalogueTest, ReloadKeepsTheSurvivingServers) {
    WriteFixtureProfiles();
    WriteProfile("Canada-Toronto", {"proto udp", "remote 10.2.0.77 1194"});
    const auto catalogue = Catalogue();
    catalogue->GetServers();
    const auto setPing = [](const TBoundVPNServerPtr& server, std::int32_t ping) {
        TServerProperties measured = server->GetProperties();
        measured.Ping = ping;
        server->SetProperties(measured);
    };
    setPing(Listed("Canada-Toronto"), 77);
    const TBoundVPNServerPtr kept = Listed("UK-BBC-iPlayer");
    setPing(kept, 33);
    catalogue->SaveProperties();
    ASSERT_TRUE(QFile::remove(ProfilePath("Canada-Toronto")));
    catalogue->ReloadServerList();
    ASSERT_EQ(Listed("Canada-Toronto"), nullptr);

    // A ping run and a load list after the save, stored in memory only.
    setPing(kept, 44);
    TServerProperties users = TServerProperties::Empty();
    users.Name = kept->GetName();
    users.Ping = -1;
    users.Usr = 5;
    kept->SetProperties(users);
    kept->SetVisible(true);
    std::weak_ptr<TBoundVPNServer> gone = Listed("US-NewYork");
    ASSERT_TRUE(QFile::remove(ProfilePath("US-NewYork")));
    WriteProfile("Canada-Toronto", {"proto udp", "remote 10.2.0.77 1194"});
    catalogue->ReloadServerList();

    const QStringList names = Names(catalogue->GetServers());
    EXPECT_EQ(names.size(), 9);
    EXPECT_TRUE(names.contains("Canada-Toronto"));
    EXPECT_FALSE(names.contains("US-NewYork"));
    EXPECT_EQ(Listed("UK-BBC-iPlayer"), kept);
    EXPECT_EQ(kept->GetPing(), 44);
    EXPECT_EQ(kept->GetLoad(), 20);
    EXPECT_TRUE(kept->GetVisible());
    EXPECT_TRUE(gone.expired());
    // A reload does not enrich: the new server has what the cache holds for it, and only that.
    const TServerProperties created = Listed("Canada-Toronto")->GetProperties();
    EXPECT_EQ(created.Name, "Canada-Toronto");
    EXPECT_EQ(created.Ping, 77);
}

// The service and the manager keep a catalogue each over one cache file. The service stamps connections
// there; the manager's kept servers take the stamp at its next reload, while the pings, loads and addresses
// the manager holds in memory, newer than any save, stay as they are.
TEST_F(CatalogueTest, AReloadTakesTheConnectionTheOtherProgramStampedIntoKeptServers) {
    WriteFixtureProfiles();
    const auto manager = Catalogue();
    manager->GetServers();
    const auto service = OtherProgramsCatalogue();
    service->GetServers();
    const auto inService = [&](const QString& name) {
        return std::dynamic_pointer_cast<TBoundVPNServer>(service->GetByName(name));
    };
    const auto store = [](const TBoundVPNServerPtr& server, std::int32_t ping, std::int32_t users,
                          const char* address, double connected) {
        TServerProperties p = server->GetProperties();
        p.Ping = ping;
        p.Usr = users;
        p.IP = IPv4(address).Raw();
        p.LastConnected = connected;
        server->SetProperties(p);
    };
    // The manager's own, since its load: a ping run, a load record, an address; one connection it knows
    // of later than any the service will stamp.
    const TBoundVPNServerPtr kept = Listed("UK-BBC-iPlayer");
    store(kept, 44, 5, "10.3.9.9", 0);
    const TBoundVPNServerPtr later = Listed("Germany-Frankfurt");
    store(later, 12, 3, "10.0.0.10", 90000.0);
    // The service's, saved with its stamps.
    store(inService("UK-BBC-iPlayer"), 99, 77, "10.3.0.7", 0);
    service->UpdateLastConnected("UK-BBC-iPlayer");
    service->UpdateLastConnected("Germany-Frankfurt");
    const double stamped = inService("UK-BBC-iPlayer")->GetProperties().LastConnected;
    ASSERT_GT(stamped, 0);

    manager->ReloadServerList();
    ASSERT_EQ(Listed("UK-BBC-iPlayer"), kept);
    const TServerProperties p = kept->GetProperties();
    EXPECT_EQ(p.LastConnected, stamped);
    EXPECT_EQ(p.Ping, 44);
    EXPECT_EQ(p.Usr, 5);
    EXPECT_EQ(IPv4(p.IP), IPv4("10.3.9.9"));
    // Never moved back.
    EXPECT_EQ(later->GetProperties().LastConnected, 90000.0);
    EXPECT_EQ(later->GetProperties().Ping, 12);
}

// A profile's name may begin with U+FEFF. Listed under that name, the server reads its own profile, and the
// service's load record for it (code 37) reaches it in the manager's catalogue, and no other.
TEST_F(CatalogueTest, AProfileNameBeginningWithU_FEFFKeepsIt) {
    const QString marked = QChar(0xFEFF) + QStringLiteral("Lab-Marked");
    WriteProfile(marked, {"proto udp", "remote 10.0.0.77 1194"});
    WriteProfile("Lab-Marked", {"proto udp", "remote 10.0.0.78 1194"});
    const auto manager = Catalogue();
    const QStringList names = Names(manager->GetServers());
    ASSERT_NE(Listed(marked), nullptr) << names.join(", ").toStdString();
    EXPECT_EQ(Listed(marked)->GetIP(), IPv4("10.0.0.77"));
    manager->DeserializeProperties("[{\"Name\":\"" + marked + "\",\"Ping\":-1,\"Usr\":9}]");
    EXPECT_EQ(Listed(marked)->GetProperties().Usr, 9);
    EXPECT_EQ(Listed("Lab-Marked")->GetProperties().Usr, -1);
    EXPECT_TRUE(Log->Lines().isEmpty()) << Log->Lines().join("\n").toStdString();
}

// A second full load shares the bytes of unchanged profiles with the list a reader still holds: each
// list must still read its own profiles, and an edit through one list must not reach the other.
TEST_F(CatalogueTest, ASecondFullLoadReadsChangedProfilesAnewAndEditsStayApart) {
    WriteProfile("Kept", {"proto udp", "remote 10.0.0.1 1194"});
    WriteProfile("Changed", {"proto udp", "remote 10.0.0.2 1194"});
    const auto catalogue = Catalogue();
    const IVPNServerListPtr first = catalogue->GetServers();
    const auto server = [](const IVPNServerListPtr& list, const QString& name) {
        for (const IVPNServerPtr& s : *list)
            if (s->GetName() == name) return std::dynamic_pointer_cast<TOpenVPNServer>(s);
        return TOpenVPNServerPtr();
    };

    WriteProfile("Changed", {"proto tcp", "remote 10.0.0.3 443"});
    catalogue->LoadServerList();
    const IVPNServerListPtr second = catalogue->GetServers();
    ASSERT_NE(second, first);
    EXPECT_EQ(server(second, "Changed")->GetPort(), 443u);
    EXPECT_EQ(server(second, "Changed")->Config().GetParam("proto"), "tcp");
    EXPECT_EQ(server(first, "Changed")->Config().GetParam("remote"), "10.0.0.2 1194");

    const TOpenVPNServerPtr kept = server(second, "Kept");
    const QStringList before = server(first, "Kept")->Config().Lines();
    EXPECT_EQ(kept->Config().Lines(), before);
    kept->Config().SetParam("remote", "10.9.9.9 53");
    EXPECT_EQ(kept->Config().GetParam("remote"), "10.9.9.9 53");
    EXPECT_EQ(server(first, "Kept")->Config().Lines(), before);
    EXPECT_EQ(server(first, "Kept")->Config().GetParam("remote"), "10.0.0.1 1194");
}

TEST_F(CatalogueTest, AnEmptyFolderLoadsOnEveryRequest) {
    const auto catalogue = Catalogue();
    EXPECT_TRUE(catalogue->GetServers()->empty());
    EXPECT_FALSE(catalogue->Initialized());
    EXPECT_EQ(catalogue->GetNearest(), nullptr);
    WriteProfile("Canada-Toronto", {"remote 10.2.0.77 1194"});
    EXPECT_EQ(Names(catalogue->GetServers()), QStringList{"Canada-Toronto"});
    EXPECT_TRUE(catalogue->Initialized());
}

TEST_F(CatalogueTest, ReadersWalkListsThatAreReplacedUnderThem) {
    for (int i = 0; i < 40; ++i)
        WriteProfile(QStringLiteral("Server-%1").arg(i, 2, 10, QLatin1Char('0')),
                     {"proto udp", QStringLiteral("remote 10.%1.0.%2 1194").arg(i % 5).arg(i + 1)});
    const auto catalogue = Catalogue();
    catalogue->GetServers();
    auto local = LocalConfig();

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, walks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!stop) {
                const IVPNServerListPtr list =
                    t % 2 ? catalogue->GetServers()
                          : catalogue->GetSubList(TVPNServerPresentation::FilterNotPrivate, 0);
                if (list->size() != 40 && list->size() != 41) ++bad;
                for (const IVPNServerPtr& s : *list) {
                    auto* listed = dynamic_cast<TBoundVPNServer*>(s.get());
                    if (!listed || listed->GetName().isEmpty()) {
                        ++bad;
                        continue;
                    }
                    listed->GetDistanceStr();
                    listed->GetLoadStr();
                }
                catalogue->GetVisible();
                catalogue->GetByName("Server-07");
                ++walks;
            }
        });

    const TSortOrder orders[] = {TSortOrder::ByName, TSortOrder::ByPing, TSortOrder::ByDistance,
                                 TSortOrder::ByLoad};
    for (int round = 0; round < 150; ++round) {
        if (round % 2)
            WriteProfile("Extra", {"remote 10.3.0.1 1194"});
        else
            QFile::remove(ProfilePath("Extra"));
        catalogue->ReloadServerList();
        catalogue->SetSortOrder(orders[round % 4]);
        for (const TBoundVPNServerPtr& s : catalogue->GetServerObjects()) {
            TServerProperties p = s->GetProperties();
            p.Ping = (round * 7 + p.Name.size()) % 50;
            p.Usr = round % 3 ? 5 : -1;
            s->SetProperties(p);
            s->SetVisible(round % 2);
        }
        local->SetValue("LocalIP", round % 2 ? "10.0.0.1" : "10.2.0.1");
        catalogue->GeoParametersUpdated();
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(walks, 0);
}

TEST_F(CatalogueTest, AFullReloadFreesTheOldListWhenItsLastReaderLetsGo) {
    constexpr int kServers = 30;
    for (int i = 0; i < kServers; ++i)
        WriteProfile(QStringLiteral("Server-%1").arg(i),
                     {"proto udp", QStringLiteral("remote 10.0.0.%1 1194").arg(i + 1)});
    const auto catalogue = Catalogue();
    IVPNServerListPtr first = catalogue->GetServers();
    auto alive = [](const std::vector<std::weak_ptr<IVPNServer>>& servers) {
        return std::count_if(servers.begin(), servers.end(), [](const auto& s) { return !s.expired(); });
    };
    std::vector<std::weak_ptr<IVPNServer>> firstServers(first->begin(), first->end());

    // One reader keeps the first list throughout; both walk whatever is published meanwhile.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, held = t == 0 ? first : nullptr] {
            while (!stop) {
                for (const IVPNServerListPtr& list : {catalogue->GetServers(), held}) {
                    if (!list) continue;
                    if (list->size() != kServers) ++bad;
                    for (const IVPNServerPtr& s : *list)
                        if (!s || !s->GetName().startsWith("Server-") || s->GetPort() != 1194) ++bad;
                }
            }
        });
    first.reset();
    std::vector<std::weak_ptr<IVPNServer>> between;
    for (int round = 0; round < 20; ++round) {
        catalogue->LoadServerList();
        const IVPNServerListPtr list = catalogue->GetServers();
        if (round == 9) between.assign(list->begin(), list->end());
    }
    EXPECT_EQ(alive(firstServers), kServers); // the reader still holds them
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(alive(firstServers), 0);
    EXPECT_EQ(alive(between), 0);
    EXPECT_EQ(catalogue->GetServers()->size(), std::size_t(kServers));
}

// ---- The prepared server ----------------------------------------------------------------------------

TEST_F(CatalogueTest, PreparedServerCopy) {
    WriteFixtureProfiles();
    const QByteArray source = Testing::ReadFile(ProfilePath("Germany-Frankfurt"));
    Config->SetValue(TConfigItemID::ConnectionProtocol, "tcp");
    Config->SetValue(TConfigItemID::TCPPort, 443);
    const auto catalogue = Catalogue();

    IVPNServerPtr server = catalogue->InitializeServer("Germany-Frankfurt");
    ASSERT_NE(server, nullptr);
    const auto* prepared = dynamic_cast<TOpenVPNServer*>(server.get());
    ASSERT_NE(prepared, nullptr);
    EXPECT_TRUE(prepared->IsTemp());
    EXPECT_EQ(prepared->FullPath(), TempFolder() + "/Germany-Frankfurt.ovpn");
    // The file argument is inlined: the copy names no file a user of the profile folder could swap.
    EXPECT_EQ(CopyLines(server),
              QStringList({"client", "dev tun", "proto tcp", "remote 10.0.0.10 443", "<ca>",
                           "-----BEGIN CERTIFICATE-----", "MIIBfixture", "-----END CERTIFICATE-----", "</ca>",
                           "auth-user-pass", "verb 3"}));
    EXPECT_EQ(server->GetPort(), 443u);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(prepared->FullPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Log->Matching("Germany-Frankfurt.ovpn, line ").size(), 3)
        << Log->Lines().join("\n").toStdString();

    // A second copy of the same server while the first is in use.
    IVPNServerPtr second = catalogue->InitializeServer("Germany-Frankfurt");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dynamic_cast<TOpenVPNServer*>(second.get())->FullPath(),
              TempFolder() + "/Germany-Frankfurt_1.ovpn");

    const QString copy = prepared->FullPath();
    server.reset();
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(TempFolder() + "/Germany-Frankfurt_1.ovpn"));
    second.reset();
    EXPECT_EQ(QDir(TempFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
    EXPECT_EQ(Testing::ReadFile(ProfilePath("Germany-Frankfurt")), source);
}

TEST_F(CatalogueTest, PreparedServerProtocolAndPort) {
    WriteFixtureProfiles();
    struct Case {
        const char* Server;
        const char* Protocol;
        int UdpPort, TcpPort;
        QString Proto, Remote; // the copy's lines
    };
    const Case cases[] = {
        {"Germany-Frankfurt", "udp", 0, 443, "proto udp", "remote 10.0.0.10 1194"},
        {"Germany-Frankfurt", "UDP", 53, 0, "proto UDP", "remote 10.0.0.10 53"},
        {"Germany-Frankfurt", "tcp-client", 53, 443, "proto tcp-client", "remote 10.0.0.10 1194"},
        {"US-NewYork", "tcp", 0, 80, "proto tcp", "remote vpn.example 80"},
    };
    const auto catalogue = Catalogue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Protocol);
        Config->SetValue(TConfigItemID::ConnectionProtocol, c.Protocol);
        Config->SetValue(TConfigItemID::UDPPort, c.UdpPort);
        Config->SetValue(TConfigItemID::TCPPort, c.TcpPort);
        const IVPNServerPtr server = catalogue->InitializeServer(c.Server);
        const QStringList lines = CopyLines(server);
        EXPECT_TRUE(lines.contains(c.Proto)) << lines.join("|").toStdString();
        EXPECT_TRUE(lines.contains(c.Remote)) << lines.join("|").toStdString();
    }
}

TEST_F(CatalogueTest, PreparedServerCustomLines) {
    WriteFixtureProfiles();
    Config->SetValue(TConfigItemID::CustomConfigLines,
                     "mssfix 1400\r\nup /bin/sh\r\nsetenv opt status /tmp/s 1\r\n");
    const auto catalogue = Catalogue();

    EXPECT_FALSE(CopyLines(catalogue->InitializeServer("UK-BBC-iPlayer")).contains("mssfix 1400"));
    Config->SetBool(TConfigItemID::CustomConfigLinesAllowed, true);
    EXPECT_EQ(CopyLines(catalogue->InitializeServer("UK-BBC-iPlayer")),
              QStringList({"proto udp", "remote 10.3.0.7 1194", "mssfix 1400"}));
    EXPECT_EQ(Log->Matching("UK-BBC-iPlayer.ovpn, line 4 (up)").size(), 1)
        << Log->Lines().join("\n").toStdString();
    EXPECT_EQ(Log->Matching("UK-BBC-iPlayer.ovpn, line 5 (status)").size(), 1);
}

TEST(ServerNames, OnlyAPlainFileNameIsAServerName) {
    struct Case {
        const char* name;
        QString value;
        bool plain;
    } cases[] = {
        {"plain", "Germany-Frankfurt", true},
        {"blanks and signs", "US Stunnel #1 (TCP)", true},
        {"letters beyond ASCII", QStringLiteral("Zürich Ωmega 東京"), true},
        {"dots apart", ".a.b.", true},
        {"255 characters", QString(255, u'x'), true},
        {"256 characters", QString(256, u'x'), false},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"dot dot inside", "a..b", false},
        {"slash", "a/b", false},
        {"backslash", "a\\b", false},
        // stunnel's command line quotes its path.
        {"double quote", "a\"b", false},
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
        {"C0", "a\tb", false},
        {"line break", "a\nb", false},
        {"C1", QStringLiteral("a\u0085b"), false},
        {"last C1", QStringLiteral("a\u009Fb"), false},
        {"DEL", QStringLiteral("a\u007Fb"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPlainServerName(c.value), c.plain) << c.name;
}

TEST_F(CatalogueTest, PreparedServerRefusals) {
    WriteFixtureProfiles();
    ASSERT_TRUE(QFile::link(ProfilePath("Germany-Frankfurt"), ProfilePath("Linked")));
    Testing::WriteFile(ProfilePath("Say \"hi\""), "remote 10.0.0.1 1194\r\n");
    Testing::WriteFile(ProfileFolder() + "/sub/Inner.ovpn", "remote 10.0.0.1 1194\r\n");
    const auto catalogue = Catalogue();
    struct Case {
        QString Name;
        QString Line;
    };
    const QString notFound = QStringLiteral("Configuration file not found (%1). Connection aborted.");
    const Case cases[] = {
        {"", "Server not selected. Connection aborted."},
        {"Atlantis", notFound.arg(ProfilePath("Atlantis"))},
        {"../Configs/Germany-Frankfurt",
         notFound.arg(ProfileFolder() + "/../Configs/Germany-Frankfurt.ovpn")},
        {"sub/Inner", notFound.arg(ProfilePath("sub/Inner"))},
        {"Linked", notFound.arg(ProfilePath("Linked"))},
        {"Germany-Frankfurt\n", notFound.arg(ProfilePath("Germany-Frankfurt\n"))},
        {"Say \"hi\"", notFound.arg(ProfilePath("Say \"hi\""))},
    };
    for (const Case& c : cases) {
        Log->Clear();
        EXPECT_EQ(catalogue->InitializeServer(c.Name), nullptr) << c.Name.toStdString();
        EXPECT_EQ(Log->Lines(), QStringList{c.Line});
    }

    // Settings that would become lines of their own.
    Log->Clear();
    Config->SetValue(TConfigItemID::ConnectionProtocol, "udp\r\nup /bin/sh");
    EXPECT_EQ(catalogue->InitializeServer("Germany-Frankfurt"), nullptr);
    Config->SetValue(TConfigItemID::ConnectionProtocol, "udp");
    Config->SetValue(TConfigItemID::UDPPort, "443\r\nup /bin/sh");
    EXPECT_EQ(catalogue->InitializeServer("Germany-Frankfurt"), nullptr);
    EXPECT_EQ(Log->Lines().size(), 2);
    EXPECT_EQ(Log->Levels(), std::vector<TLogLevel>(2, TLogLevel::Error));

    // Copies are made only where nobody else can write.
    Config->SetValue(TConfigItemID::UDPPort, 0);
    QDir().mkpath(TempFolder());
    ASSERT_EQ(::chmod(QFile::encodeName(TempFolder()).constData(), 0777), 0);
    EXPECT_THROW(catalogue->InitializeServer("Germany-Frankfurt"), EOSError);
    EXPECT_EQ(QDir(TempFolder()).entryList(QDir::Files), QStringList());
}

// A group member can write the profile folder: what reaches root's OpenVPN is decided on the final copy.
TEST_F(CatalogueTest, InlineBlocksAreDataToEveryLookupAndEdit) {
    // The first "remote" stands inside a block; grown by an edit past OpenVPN's 255-byte read, its tail
    // "</ca>" would end the block early and the plugin line would become an option.
    const QString bait = "remote #" + QString(228, 'A') + "    </ca>";
    ASSERT_EQ(bait.size(), 245);
    const QStringList block = {"<ca>", bait, "setenv FORWARD_COMPATIBLE 1", "plugin ./evilplug.so",
                               "</ca> x"};
    WriteProfile("Blocked", block + QStringList{"proto udp", "remote 10.0.0.20 1194"});
    Config->SetValue(TConfigItemID::ConnectionProtocol, "tcp");
    Config->SetValue(TConfigItemID::TCPPort, 443);
    const auto catalogue = Catalogue();

    catalogue->GetServers();
    ASSERT_NE(Listed("Blocked"), nullptr);
    EXPECT_EQ(Listed("Blocked")->GetIP(), IPv4("10.0.0.20"));
    const IVPNServerPtr server = catalogue->InitializeServer("Blocked");
    ASSERT_NE(server, nullptr) << Log->Lines().join("\n").toStdString();
    auto* prepared = dynamic_cast<TOpenVPNServer*>(server.get());
    // The stunnel path's edit, as the OpenVPN manager makes it.
    prepared->Config().SetParam("remote", "127.0.0.1 20000");
    EXPECT_EQ(CopyLines(server), block + QStringList({"proto tcp", "remote 127.0.0.1 20000"}));
}

TEST_F(CatalogueTest, AProfileOpenVPNWouldReadOtherwiseIsRefusedWhole) {
    WriteFixtureProfiles();
    const QString longComment = "remote 10.0.0.1 1194 #";
    auto line = [&](int bytes) { return longComment + QString(bytes - longComment.size(), 'c'); };
    const QString secret = qEnvironmentVariable("QUELMAR_ROOT") + "/secret";
    QDir().mkpath(ProfileFolder());
    ASSERT_EQ(::mkfifo(QFile::encodeName(ProfileFolder() + "/fifo.crt").constData(), 0600), 0);
    Testing::WriteFile(ProfileFolder() + "/big.crt", QByteArray(2 << 20, 'b'));
    ASSERT_TRUE(QDir(ProfileFolder()).mkdir("sub.crt"));
    ASSERT_TRUE(QFile::link(secret, ProfileFolder() + "/link.crt"));
    Testing::WriteFile(secret, "root only");

    struct Case {
        const char* Name;
        QByteArray Profile;
        QString Custom;
        bool Refused;
    };
    const Case cases[] = {
        {"255 bytes", (line(255) + "\r\n").toUtf8(), {}, false},
        {"256 bytes", (line(256) + "\r\n").toUtf8(), {}, true},
        {"256 bytes in a block", ("<ca>\r\n" + QString(256, 'x') + "\r\n</ca>\r\n").toUtf8(), {}, true},
        {"a custom line over 255 bytes", "remote 10.0.0.1 1194\r\n", line(300), true},
        {"a NUL", QByteArray("verb 3") + '\0' + "up /x\r\n", {}, true},
        {"a CR alone", "verb 3\rup /x\r\n", {}, true},
        {"a CR alone in the custom lines", "verb 3\r\n", "mute 2\rmute 3", true},
        {"a linked file argument", "ca link.crt\r\n", {}, true},
        {"a FIFO file argument", "ca fifo.crt\r\n", {}, true},
        {"a file argument over 1 MiB", "ca big.crt\r\n", {}, true},
        {"a folder as file argument", "ca sub.crt\r\n", {}, true},
    };
    const auto catalogue = Catalogue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Testing::WriteFile(ProfilePath("Edge"), c.Profile);
        Config->SetBool(TConfigItemID::CustomConfigLinesAllowed, !c.Custom.isEmpty());
        Config->SetValue(TConfigItemID::CustomConfigLines, c.Custom);
        Log->Clear();
        const IVPNServerPtr server = catalogue->InitializeServer("Edge");
        EXPECT_EQ(server == nullptr, c.Refused) << Log->Lines().join("\n").toStdString();
        if (!c.Refused) continue;
        // The reason, then the usual line of a missing profile, end the attempt.
        const QStringList all = Log->Lines(TLogLevel::Error);
        ASSERT_GE(all.size(), 2) << Log->Lines().join("\n").toStdString();
        const QStringList errors = all.mid(all.size() - 2);
        EXPECT_TRUE(errors[0].startsWith(ProfilePath("Edge") + " cannot be handed to OpenVPN: "))
            << errors[0].toStdString();
        EXPECT_EQ(errors[1],
                  "Configuration file not found (" + ProfilePath("Edge") + "). Connection aborted.");
        EXPECT_EQ(QDir(TempFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
    EXPECT_EQ(Testing::ReadFile(secret), "root only");

    // A later edit that grows a line past the bound is refused too, and the copy stays as it was.
    Config->SetBool(TConfigItemID::CustomConfigLinesAllowed, false);
    Testing::WriteFile(ProfilePath("Edge"), ("proto tcp\r\nremote 1.2.3.4 1 #" + QString(236, 'c')).toUtf8());
    const IVPNServerPtr server = catalogue->InitializeServer("Edge");
    ASSERT_NE(server, nullptr) << Log->Lines().join("\n").toStdString();
    const QStringList before = CopyLines(server);
    auto* prepared = dynamic_cast<TOpenVPNServer*>(server.get());
    EXPECT_THROW(prepared->Config().SetParam("remote", "127.0.0.1 20000"), EProfileRefused);
    EXPECT_EQ(CopyLines(server), before);
}

// Where the kernel lets anyone link to any file (fs.protected_hardlinks=0), a user of the profile folder
// may give a file of root's a second name there; root makes the links here. As a profile, or as a file a
// profile names, such a file is never read: the profile is not listed nor connected to, the file not
// inlined, and a warning names it.
TEST_F(CatalogueTest, AFileWithASecondNameIsNeverRead) {
    WriteFixtureProfiles();
    const QString secret = qEnvironmentVariable("QUELMAR_ROOT") + "/secret";
    Testing::WriteFile(secret, "root only\r\nremote 10.66.0.1 1194\r\n");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    for (const QString& name : {ProfilePath("Leak"), ProfileFolder() + "/leak.crt"})
        ASSERT_EQ(::link(QFile::encodeName(secret).constData(), QFile::encodeName(name).constData()), 0);
    WriteProfile("Edge", {"client", "proto udp", "remote 10.0.0.1 1194", "ca leak.crt"});

    const auto catalogue = Catalogue();
    const QStringList listed = Names(catalogue->GetServers());
    EXPECT_TRUE(listed.contains("Edge") && !listed.contains("Leak")) << listed.join(' ').toStdString();
    const QString skipped = "Profile \"" + ProfilePath("Leak") + "\" skipped: it has more than one link";
    EXPECT_EQ(Log->Matching("Leak"), QStringList{skipped});
    EXPECT_TRUE(Log->Lines(TLogLevel::Warn).contains(skipped));

    struct Case {
        const char* Server;
        bool Prepared;
        QString Warning;
    };
    const Case cases[] = {
        {"Leak", false, skipped},
        {"Edge", true, "Edge.ovpn, line 4 (ca): file \"leak.crt\" has more than one link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Server);
        Log->Clear();
        const IVPNServerPtr server = catalogue->InitializeServer(c.Server);
        const QString seen = Log->Lines().join("\n");
        EXPECT_EQ(server != nullptr, c.Prepared) << seen.toStdString();
        EXPECT_TRUE(Log->Lines(TLogLevel::Warn).contains(c.Warning)) << seen.toStdString();
        const QString copy = CopyLines(server).join("\n");
        EXPECT_FALSE(copy.contains("root only") || copy.contains("10.66.0.1")) << copy.toStdString();
        EXPECT_FALSE(seen.contains("root only") || seen.contains("10.66.0.1")) << seen.toStdString();
    }
    EXPECT_EQ(Testing::ReadFile(secret), "root only\r\nremote 10.66.0.1 1194\r\n");
}

// ---- Private servers, lookups, stamps -----------------------------------------------------------------

TEST_F(CatalogueTest, PrivateServers) {
    WriteFixtureProfiles();
    const auto catalogue = Catalogue();
    catalogue->GetServers();
    const QString backup = QDir::cleanPath(Setting(TConfigItemID::OpenVPNCustomBakPath));

    EXPECT_TRUE(catalogue->AddPrivateServer("10.20.30.40", "Work"));
    const QByteArray written = Testing::ReadFile(ProfilePath("Zprivate-Work"));
    EXPECT_EQ(written, "client\r\nproto udp\r\nremote 10.20.30.40 1194 udp   # placeholder\r\n");
    EXPECT_EQ(Testing::ReadFile(backup + "/Zprivate-Work.ovpn"), written);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 03775u); // shared with the other users of the manager

    for (const char* name : {"Work", "work"})
        try {
            catalogue->AddPrivateServer("10.20.30.41", name);
            ADD_FAILURE() << name;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Server '%1' already exists").arg(name));
        }
    EXPECT_THROW(catalogue->AddPrivateServer("ten.twenty", "Lab"), EConvertError);
    EXPECT_THROW(catalogue->AddPrivateServer("10.20.30.42", "../Lab"), Exception);
    EXPECT_FALSE(QFileInfo::exists(ProfilePath("Zprivate-Lab")));
    EXPECT_FALSE(QFileInfo::exists(backup + "/Zprivate-Lab.ovpn"));

    // A backup already there: the profile is written, the error raised.
    Testing::WriteFile(backup + "/Zprivate-Old.ovpn", "old");
    EXPECT_THROW(catalogue->AddPrivateServer("10.20.30.43", "Old"), EFCreateError);
    EXPECT_EQ(Testing::ReadFile(backup + "/Zprivate-Old.ovpn"), "old");

    catalogue->ReloadServerList();
    const IVPNServerPtr work = catalogue->GetByName("zprivate-work");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->GetIP(), IPv4("10.20.30.40"));
    EXPECT_TRUE(TVPNServerPresentation::FilterPrivate(work));
}

TEST_F(CatalogueTest, PrivateServersKeepTheTemplatePortAndWhatFollowsIt) {
    struct Case {
        QString Remote; // the template's value
        QString Line;   // the new profile's line
    };
    // White space of either kind separates the address from the port, as OpenVPN reads the line.
    const Case cases[] = {
        {"10.0.0.1 1194", "remote 10.20.30.40 1194"},
        {"10.0.0.1 1194 udp", "remote 10.20.30.40 1194 udp"},
        {"10.0.0.1\t1194", "remote 10.20.30.40 1194"},
        {"10.0.0.1", "remote 10.20.30.40"},
    };
    const auto catalogue = Catalogue();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Remote.toStdString());
        WriteProfile("Zprivate", {"client", "remote " + c.Remote});
        const QString name = QStringLiteral("Home%1").arg(++n);
        ASSERT_TRUE(catalogue->AddPrivateServer("10.20.30.40", name));
        EXPECT_EQ(Testing::ReadFile(ProfilePath("Zprivate-" + name)),
                  "client\r\n" + c.Line.toUtf8() + "\r\n");
    }

    // A link placed where the backup folder should be is not followed: the copy never lands elsewhere.
    const QString backup = QDir::cleanPath(Setting(TConfigItemID::OpenVPNCustomBakPath));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(backup).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere.path(), backup));
    EXPECT_THROW(catalogue->AddPrivateServer("10.20.30.40", "Linked"), EFCreateError);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST_F(CatalogueTest, APreparedServerTakesTheNameItWasAskedFor) {
    WriteProfile("US-East", {"proto udp", "remote 10.2.0.9 1194"});
    WriteProfile("NoRemote", {"client", "proto udp"});
    Config->SetValue(TConfigItemID::ConnectionProtocol, "tcp");
    Config->SetValue(TConfigItemID::TCPPort, 443);
    const auto catalogue = Catalogue();

    const IVPNServerPtr server = catalogue->InitializeServer("us-east");
    ASSERT_NE(server, nullptr) << Log->Lines().join("\n").toStdString();
    EXPECT_EQ(server->GetName(), "us-east");
    EXPECT_EQ(dynamic_cast<TOpenVPNServer*>(server.get())->FullPath(), TempFolder() + "/us-east.ovpn");
    EXPECT_EQ(CopyLines(server), QStringList({"proto tcp", "remote 10.2.0.9 443"}));

    // Without a "remote" line none is made up: 0.0.0.0 would send the connection to this very machine.
    EXPECT_EQ(CopyLines(catalogue->InitializeServer("NoRemote")), QStringList({"client", "proto tcp"}));
}

TEST_F(CatalogueTest, LookupsAndStamps) {
    WriteFixtureProfiles();
    const auto catalogue = Catalogue();
    EXPECT_EQ(Names(catalogue->GetByIP(IPv4("10.1.9.9"))), QStringList{"Netherlands-Amsterdam"}); // gateway
    EXPECT_EQ(Names(catalogue->GetByIP(IPv4("10.1.0.5"))), QStringList{"Netherlands-Amsterdam"}); // remote
    EXPECT_TRUE(catalogue->GetByIP(IPv4("10.9.9.9"))->empty());
    EXPECT_EQ(catalogue->GetByName("nope"), nullptr);

    catalogue->UpdateLastConnected("uk-bbc-iplayer");
    const double stamped = Listed("UK-BBC-iPlayer")->GetProperties().LastConnected;
    const double now = QDate(1899, 12, 30).daysTo(QDate::currentDate());
    EXPECT_GE(stamped, now);
    EXPECT_LT(stamped, now + 1);
    EXPECT_EQ(Listed("Germany-Frankfurt")->GetProperties().LastConnected, 0);

    // Saved at once: a catalogue of another program reads it from the cache.
    const auto other = OtherProgramsCatalogue();
    other->GetServers();
    const IVPNServerPtr there = other->GetByName("UK-BBC-iPlayer");
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<TBoundVPNServer>(there)->GetProperties().LastConnected, stamped);
}

// Lookups by address answer from an index of the list: it must follow the list that replaces it and a
// server whose properties' address changes, and give servers sharing an address in list order.
TEST_F(CatalogueTest, LookupsByAddressFollowTheListAndChangedAddresses) {
    WriteProfile("A-One", {"proto udp", "remote 10.0.0.50 1194"});
    WriteProfile("B-Two", {"proto udp", "remote 10.1.0.60 1194", "route 10.0.0.50 255.255.255.255"});
    WriteProfile("C-Three", {"proto udp", "remote 10.0.0.50 1194"});
    const auto catalogue = Catalogue();
    catalogue->SetSortOrder(TSortOrder::ByName);
    const IPv4 shared("10.0.0.50");
    EXPECT_EQ(Names(catalogue->GetByIP(shared)), QStringList({"A-One", "B-Two", "C-Three"}));
    EXPECT_EQ(Names(catalogue->GetByIP(IPv4("10.1.0.60"))), QStringList{"B-Two"});
    EXPECT_TRUE(catalogue->GetByIP(IPv4("10.9.9.9"))->empty());
    EXPECT_TRUE(catalogue->GetByIP(IPv4("10.0.0.49"))->empty()); // beside an address that is listed

    // A re-sorted list: the same servers in its order.
    const std::pair<const char*, std::int32_t> loads[] = {{"A-One", 3}, {"B-Two", 2}, {"C-Three", 1}};
    for (const auto& [name, users] : loads) {
        TServerProperties p = Listed(name)->GetProperties();
        p.Usr = users;
        Listed(name)->SetProperties(p);
    }
    catalogue->SetSortOrder(TSortOrder::ByLoad);
    EXPECT_EQ(Names(catalogue->GetByIP(shared)), QStringList({"C-Three", "B-Two", "A-One"}));

    // The properties' address moves: the server is found under the new one only, its "remote" address
    // still finds it.
    TServerProperties moved = Listed("B-Two")->GetProperties();
    moved.IP = IPv4("10.0.0.77").Raw();
    Listed("B-Two")->SetProperties(moved);
    EXPECT_EQ(Names(catalogue->GetByIP(shared)), QStringList({"C-Three", "A-One"}));
    EXPECT_EQ(Names(catalogue->GetByIP(IPv4("10.0.0.77"))), QStringList{"B-Two"});
    EXPECT_EQ(Names(catalogue->GetByIP(IPv4("10.1.0.60"))), QStringList{"B-Two"});

    // A reload: a new profile of the address joins in list order, a deleted one is gone.
    WriteProfile("B-Four", {"proto udp", "remote 10.0.0.50 1194"});
    ASSERT_TRUE(QFile::remove(ProfilePath("A-One")));
    catalogue->SetSortOrder(TSortOrder::ByName);
    catalogue->ReloadServerList();
    // B-Two is kept with its moved address, though the cache still holds the address of its first load.
    EXPECT_EQ(Names(catalogue->GetByIP(shared)), QStringList({"B-Four", "C-Three"}));
    EXPECT_EQ(Names(catalogue->GetByIP(IPv4("10.0.0.77"))), QStringList{"B-Two"});
}

TEST_F(CatalogueTest, LocalPositionAndDistanceOrder) {
    WriteFixtureProfiles();
    const auto catalogue = Catalogue();
    catalogue->GetServers();
    catalogue->SetSortOrder(TSortOrder::ByDistance);
    auto local = LocalConfig();

    struct Step {
        const char* LocalIP;
        const char* PublicIP;
        const char* Expected;
        QString Country;
        QString Nearest;
    };
    const Step steps[] = {
        {"10.0.0.1", "10.2.0.1", "10.0.0.1", "de", "Germany-Frankfurt"},
        {nullptr, "10.2.0.1", "10.2.0.1", "us", "US-Stunnel-1"},
        {nullptr, nullptr, "0.0.0.0", "-", QString()},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Expected);
        local->SetEmpty("LocalIP", true);
        local->SetEmpty("PublicIP", true);
        if (s.LocalIP) local->SetValue("LocalIP", s.LocalIP);
        if (s.PublicIP) local->SetValue("PublicIP", s.PublicIP);
        catalogue->GeoParametersUpdated();
        EXPECT_EQ(catalogue->LocalIP(), IPv4(s.Expected));
        EXPECT_EQ(catalogue->CountryCode(), s.Country);
        const IVPNServerListPtr list = catalogue->GetServers();
        if (s.Nearest.isEmpty()) {
            // No position: every distance unknown.
            for (const TBoundVPNServerPtr& server : catalogue->GetServerObjects()) {
                EXPECT_TRUE(std::isnan(server->GetDistance())) << server->GetName().toStdString();
                EXPECT_TRUE(server->GetDistanceStr().isEmpty());
            }
            continue;
        }
        EXPECT_EQ(list->front()->GetName(), s.Nearest);
        EXPECT_EQ(catalogue->GetNearest()->GetName(), s.Nearest);
        // Unknown distances last.
        EXPECT_TRUE(std::isnan(dynamic_cast<TBoundVPNServer&>(*list->back()).GetDistance()));
    }

    local->SetValue("LocalIP", "10.0.0.1");
    catalogue->GeoParametersUpdated();
    const TBoundVPNServerPtr amsterdam = Listed("Netherlands-Amsterdam");
    EXPECT_EQ(amsterdam->GetDistanceStr(), "364 km.");
    Config->SetBool(TConfigItemID::UseMetricUnits, false);
    catalogue->GeoParametersUpdated();
    EXPECT_EQ(amsterdam->GetDistanceStr(), "226 mi.");
}

// A list loaded before the client's address was stored (the manager's pages load it on the pool while the
// service's state is awaited) keeps the client nowhere; LoadAndPlace places it by the address stored since.
TEST_F(CatalogueTest, LoadAndPlacePlacesTheClientOnAListLoadedEarlier) {
    WriteFixtureProfiles();
    const auto catalogue = Catalogue();
    auto local = LocalConfig();
    local->SetEmpty("LocalIP", true);
    local->SetEmpty("PublicIP", true);
    catalogue->GetServers();
    local->SetValue("PublicIP", "10.0.0.1");
    catalogue->GetServers();
    EXPECT_TRUE(std::isnan(catalogue->GetNearest()->GetDistance()));
    catalogue->LoadAndPlace();
    EXPECT_EQ(catalogue->GetNearest()->GetName(), "Germany-Frankfurt");
    EXPECT_FALSE(std::isnan(catalogue->GetNearest()->GetDistance()));
}

TEST_F(CatalogueTest, SortOrderAndViews) {
    WriteProfile("uk-London", {"remote 10.3.0.1 1194"});
    WriteProfile("US-East", {"remote 10.2.0.1 1194"});
    const auto catalogue = Catalogue();
    // A new process keeps the listing order (letter case ignored) until an order is set.
    EXPECT_EQ(Names(catalogue->GetServers()), QStringList({"uk-London", "US-East"}));
    catalogue->SetSortOrder(TSortOrder::ByName);
    EXPECT_EQ(Names(catalogue->GetServers()), QStringList({"US-East", "uk-London"}));

    // A stored order beyond the last reads as the default.
    TVPNServerPresentation::StoreSortOrder(static_cast<TSortOrder>(9));
    catalogue->ReOrder();
    EXPECT_EQ(Names(catalogue->GetServers()), QStringList({"US-East", "uk-London"}));
    EXPECT_EQ(catalogue->GetSortOrder(), TSortOrder::ByName);
}

TEST_F(CatalogueTest, SubListsAreCappedInListOrderThenSorted) {
    for (int i = 0; i < 50; ++i)
        WriteProfile(QStringLiteral("S%1").arg(i, 2, 10, QLatin1Char('0')), {"remote 10.0.0.1 1194"});
    WriteProfile("Zprivate-Home", {"remote 10.0.0.2 1194"});
    const auto catalogue = Catalogue();
    catalogue->SetSortOrder(TSortOrder::ByPing);
    catalogue->GetServers(); // all pings unknown: listing order
    for (const TBoundVPNServerPtr& s : catalogue->GetServerObjects()) {
        TServerProperties p = s->GetProperties();
        p.Ping = s->GetName().startsWith('S') ? 100 - s->GetName().mid(1).toInt() : 0;
        s->SetProperties(p);
    }

    const auto capped = catalogue->GetSubList(TVPNServerPresentation::FilterNotPrivate, 10);
    ASSERT_EQ(capped->size(), 10u);
    EXPECT_EQ(capped->front()->GetName(), "S09");
    EXPECT_EQ(capped->back()->GetName(), "S00");
    const auto all = catalogue->GetSubList(TVPNServerPresentation::FilterNotPrivate, 0);
    ASSERT_EQ(all->size(), 50u);
    EXPECT_EQ(all->front()->GetName(), "S49");
    EXPECT_EQ(catalogue->GetSubList(nullptr, 10), catalogue->GetServers());

    for (const char* name : {"S03", "S40", "Zprivate-Home"})
        std::dynamic_pointer_cast<TBoundVPNServer>(catalogue->GetByName(name))->SetVisible(true);
    QStringList visible;
    for (const TBoundVPNServerPtr& s : catalogue->GetVisible())
        visible << s->GetName();
    EXPECT_EQ(visible, QStringList({"S40", "S03", "Zprivate-Home"})); // unknown ping last
    catalogue->ClearVisibility();
    EXPECT_TRUE(catalogue->GetVisible().empty());
}

} // namespace
