/*
 * Tests of catalogue-bound VPN servers: what a server reads from its profile (protocol, address,
 * port, gateway, load multiplier, marker lines), how load follows from the user count, and how
 * overrides touch only the in-memory config. They also cover the presentation helpers that sort,
 * compare, filter and look up flags. Servers are built through the fixture: it writes a profile
 * file, constructs a TBoundVPNServer on the catalogue and calls Initialize, after which the parsed
 * values are read. Runtime values such as ping, users and coordinates are set by copying
 * GetProperties, editing the copy and passing it to SetProperties. Warnings land in the fixture's
 * Log, which the tests clear and match against.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>
#include <tuple>

#include "CatalogueTestSupport.h"

using namespace Quelmar;
using Testing::Rad;

namespace {

using TSortOrder = TVPNServerSortOrder;
// Marks an unknown coordinate; tested with std::isnan, since NaN never compares equal to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Combines the gtest fixture with the catalogue fixture that supplies Catalogue, Log, LocalConfig,
// profile paths and Listed.
class ServersTest : public ::testing::Test, public Testing::TCatalogueFixture {
protected:
    // A listed server of the catalogue, read from a profile of these lines (not in the catalogue's list).
    TBoundVPNServerPtr Server(const QString& name, const QStringList& lines) {
        WriteProfile(name, lines);
        auto server = std::make_shared<TBoundVPNServer>(Catalogue(), ProfilePath(name), false);
        server->Initialize();
        return server;
    }
};

TEST_F(ServersTest, ReadFromTheProfile) {
    struct Case {
        QStringList Lines;
        QString Protocol;
        const char* IP;
        std::uint32_t Port;
        const char* Gateway;
        QString Logged; // empty: nothing
    };
    // The cases cover trailing spaces after proto and a route with net_gateway, which becomes the
    // gateway. A host name instead of an IP leaves IP and port at zero. A third token leaves port
    // 0 but keeps the IP, and a missing port gives 0 with no log. A route without an address falls
    // back to the server IP, and a missing proto gives an empty protocol. Each problem logs one
    // line.
    const Case cases[] = {
        {{"proto udp   ", "remote 10.1.2.3 1194"}, "udp", "10.1.2.3", 1194, "10.1.2.3", {}},
        {{"proto udp", "remote 10.1.2.3 1194", "route 10.9.9.9 255.255.255.255 net_gateway"},
         "udp",
         "10.1.2.3",
         1194,
         "10.9.9.9",
         {}},
        {{"proto tcp", "remote vpn.example 443"},
         "tcp",
         "0.0.0.0",
         0,
         "0.0.0.0",
         "Germany-Frankfurt.ovpn: failed to get IP and port from string 'vpn.example 443'. 'vpn.example' is "
         "not a valid IP address"},
        {{"proto udp", "remote 10.1.2.3 1194 udp"},
         "udp",
         "10.1.2.3",
         0,
         "10.1.2.3",
         "Germany-Frankfurt.ovpn: failed to get IP and port from string '10.1.2.3 1194 udp'. '1194 udp' is "
         "not "
         "a valid integer value"},
        {{"proto udp", "remote 10.1.2.3"}, "udp", "10.1.2.3", 0, "10.1.2.3", {}},
        {{"proto udp", "remote 10.1.2.3 1194", "route net_gateway"},
         "udp",
         "10.1.2.3",
         1194,
         "10.1.2.3",
         "Germany-Frankfurt.ovpn: no gateway address in route 'net_gateway'; the server address is used"},
        {{"remote 10.1.2.3 1194"},
         "",
         "10.1.2.3",
         1194,
         "10.1.2.3",
         "Germany-Frankfurt.ovpn: failed to get protocol. Parameter 'proto' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Lines.join(" | ").toStdString());
        // Cleared for each case, so the expectation lists only that case's warning.
        Log->Clear();
        const TBoundVPNServerPtr s = Server("Germany-Frankfurt", c.Lines);
        EXPECT_EQ(s->GetName(), "Germany-Frankfurt");
        EXPECT_EQ(s->FileName(), "Germany-Frankfurt.ovpn");
        EXPECT_EQ(s->GetProtocol(), c.Protocol);
        EXPECT_EQ(s->GetIP(), IPv4(c.IP));
        EXPECT_EQ(s->GetPort(), c.Port);
        EXPECT_EQ(s->GatewayIP(), IPv4(c.Gateway));
        // The properties' IP follows the gateway, not the remote address, as the net_gateway case
        // shows.
        EXPECT_EQ(IPv4(s->GetProperties().IP), IPv4(c.Gateway));
        EXPECT_EQ(Log->Lines(), c.Logged.isEmpty() ? QStringList() : QStringList{c.Logged});
    }
}

TEST_F(ServersTest, LoadFromUsersAndMultiplier) {
    struct Case {
        const char* LoadLine;
        std::int32_t Users;
        std::int32_t Load;
        QString LoadStr;
    };
    // Load is users × multiplier, capped at 100: 20 × 7 = 140 shows as 100, and 5 × 7 = 35.
    // Unknown users (-1) and a product that overflows (INT_MAX × 7) both give -1 and an empty
    // string. Without a valid #load line the multiplier is 4, so 5 users give 20.
    const Case cases[] = {
        {"#load 7", 20, 100, "100%"}, {"#load 7", 5, 35, "35%"}, {"#load 7", -1, -1, ""},
        {"#load 7", INT_MAX, -1, ""}, {"#load 7", 0, 0, "0%"},   {"#special", 5, 20, "20%"}, // the setting: 4
        {"#load x", 5, 20, "20%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.LoadLine);
        const TBoundVPNServerPtr s = Server("Germany-Frankfurt", {"remote 10.0.0.1 1194", c.LoadLine});
        TServerProperties p = s->GetProperties();
        p.Usr = c.Users;
        s->SetProperties(p);
        EXPECT_EQ(s->GetLoad(), c.Load);
        EXPECT_EQ(s->GetLoadStr(), c.LoadStr);
    }
    // Only the unparsable "#load x" warns, and it warns once.
    EXPECT_EQ(Log->Matching("Germany-Frankfurt.ovpn: Incorrect load multiplier value 'x'").size(), 1);
}

// Line ends, marks, code pages and inline blocks do not change what a server reads from its profile.
TEST_F(ServersTest, ReadAlikeWhateverTheBytesOfTheProfile) {
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* protocol;
        const char* ip;
        std::uint32_t port;
        std::int32_t multiplier;
        bool special, stunnel;
    } cases[] = {
        {"crlf", "proto udp\r\nremote 10.1.2.3 1194\r\n#load 7\r\n#stunnel\r\n", "udp", "10.1.2.3", 1194, 7,
         false, true},
        {"lf and a block",
         "<ca>\nproto tcp\n#load 9\n#special\n</ca>\nproto  udp  \n  #special\nremote 10.1.2.4 443 # x\n",
         "udp", "10.1.2.4", 443, 4, true, false},
        {"utf-8 mark", "\xEF\xBB\xBF# \xC3\xA9\r\nproto tcp\r\nremote 10.1.2.5 443\r\n#load 2", "tcp",
         "10.1.2.5", 443, 2, false, false},
        {"windows-1252", "# caf\xE9\r\n\xC9 1\r\nremote 10.1.2.6 1194\r\nproto udp\r\n#stunnel", "udp",
         "10.1.2.6", 1194, 4, false, true},
        {"long line", "#" + QByteArray(70000, 'y') + "\nproto udp\nremote 10.1.2.7 1194\n#special\n", "udp",
         "10.1.2.7", 1194, 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::WriteFile(ProfilePath("Germany-Frankfurt"), c.bytes);
        auto s = std::make_shared<TBoundVPNServer>(Catalogue(), ProfilePath("Germany-Frankfurt"), false);
        s->Initialize();
        EXPECT_EQ(s->GetProtocol(), c.protocol);
        EXPECT_EQ(s->GetIP(), IPv4(c.ip));
        EXPECT_EQ(s->GetPort(), c.port);
        EXPECT_EQ(s->GetLoadMultiplier(), c.multiplier);
        EXPECT_EQ(s->HasProfileLine("#special"), c.special);
        EXPECT_EQ(s->HasProfileLine("#stunnel"), c.stunnel);
    }
}

TEST_F(ServersTest, SetPortAndProtocolOfAPersistentServerWarnOnly) {
    const TBoundVPNServerPtr s = Server("Germany-Frankfurt", {"proto udp", "remote 10.0.0.1 1194"});
    const QByteArray before = Testing::ReadFile(ProfilePath("Germany-Frankfurt"));
    s->SetPort(443);
    s->SetProtocol("tcp");
    // The override rewrites the port inside the remote parameter and keeps the address.
    EXPECT_EQ(s->Config().GetParam("remote"), "10.0.0.1 443");
    EXPECT_EQ(s->Config().GetParam("proto"), "tcp");
    EXPECT_EQ(Log->Matching("overriding").size(), 2);
    // The profile file is byte-for-byte unchanged: the overrides live only in memory and are
    // reported as two "overriding" warnings.
    EXPECT_EQ(Testing::ReadFile(ProfilePath("Germany-Frankfurt")), before);
}

// ---- Presentation -----------------------------------------------------------------------------------

struct TServerSetup {
    // Defaults describe a server with nothing known: ping 0, users -1, never connected, and
    // coordinates NaN. Coordinates are given in degrees and converted to radians before use.
    QString Name;
    std::int32_t Ping = 0;
    std::int32_t Users = -1;
    double LastConnected = 0;
    float Lat = kNaN, Long = kNaN; // degrees
};

TEST_F(ServersTest, Orders) {
    // Puts the local position at Frankfurt. GeoParametersUpdated follows so the catalogue picks up
    // the change before distances are compared.
    LocalConfig()->SetValue("LocalIP", "10.0.0.1"); // Frankfurt
    Catalogue()->GeoParametersUpdated();
    struct Case {
        TSortOrder Order;
        std::vector<TServerSetup> Servers;
        QStringList Expected;
    };
    // ByName ignores letter case, while ByDisplayName does not, putting "B" before "a". Ping 0 and
    // negative pings go after real pings in their given order. Equal loads fall back to ping (B 20
    // before A 30), and unknown loads go last in their given order, C before E despite E's lower
    // ping. Never-connected servers go after connected ones. For distance, Amsterdam < Paris <
    // London from Frankfurt, and both Nowhere (NaN) and Origin (0,0) end up after the located
    // servers.
    const Case cases[] = {
        {TSortOrder::ByName, {{"uk-London"}, {"US-East"}, {"Austria"}}, {"Austria", "US-East", "uk-London"}},
        {TSortOrder::ByDisplayName, {{"b"}, {"B"}, {"a"}}, {"B", "a", "b"}},
        {TSortOrder::ByPing, {{"A", 40}, {"B", 0}, {"C", 25}, {"D", -5}}, {"C", "A", "B", "D"}},
        {TSortOrder::ByLoad,
         {{"A", 30, 50}, {"B", 20, 50}, {"C", 10, -1}, {"D", 0, 10}, {"E", 5, -1}},
         {"D", "B", "A", "C", "E"}},
        {TSortOrder::ByLastConnected,
         {{"C"}, {"B", 0, -1, 2.5}, {"A"}, {"D", 0, -1, 45000.25}},
         {"D", "B", "A", "C"}},
        {TSortOrder::ByDistance,
         {{"Paris", 0, -1, 0, 48.86f, 2.35f},
          {"Nowhere"},
          {"Amsterdam", 0, -1, 0, 52.37f, 4.89f},
          {"Origin", 0, -1, 0, 0, 0},
          {"London", 0, -1, 0, 51.51f, -0.13f}},
         {"Amsterdam", "Paris", "London", "Nowhere", "Origin"}},
        // Servers of one place share their distance, and keep their order among themselves.
        {TSortOrder::ByDistance,
         {{"Paris-2", 0, -1, 0, 48.86f, 2.35f},
          {"Amsterdam-1", 0, -1, 0, 52.37f, 4.89f},
          {"Paris-1", 0, -1, 0, 48.86f, 2.35f},
          {"Nowhere"},
          {"Amsterdam-2", 0, -1, 0, 52.37f, 4.89f}},
         {"Amsterdam-1", "Amsterdam-2", "Paris-2", "Paris-1", "Nowhere"}},
        {TSortOrder::Unsorted, {{"C", 1}, {"A", 3}, {"B", 2}}, {"C", "A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TEnum<TSortOrder>(c.Order).ToString().toStdString());
        TBoundServerList servers;
        for (const TServerSetup& setup : c.Servers) {
            const TBoundVPNServerPtr s = Server(setup.Name, {"remote 10.9.0.1 1194", "#load 1"});
            TServerProperties p = s->GetProperties();
            p.Name = setup.Name;
            p.Ping = setup.Ping;
            p.Usr = setup.Users;
            p.LastConnected = setup.LastConnected;
            p.Lat = std::isnan(setup.Lat) ? kNaN : Rad(setup.Lat);
            p.Long = std::isnan(setup.Long) ? kNaN : Rad(setup.Long);
            s->SetProperties(p);
            servers.push_back(s);
        }
        TVPNServerPresentation::SortServers(servers, c.Order);
        QStringList names;
        for (const TBoundVPNServerPtr& s : servers)
            names << s->GetName();
        EXPECT_EQ(names, c.Expected);

        // The comparer of the current order finds the interfaces in order: no later one less than an earlier.
        TVPNServerPresentation::StoreSortOrder(c.Order);
        const auto compare = TVPNServerPresentation::GetComparer();
        for (std::size_t i = 0; i + 1 < servers.size(); ++i)
            EXPECT_GE(compare(servers[i + 1], servers[i]), 0) << i;
    }

    // Two unknown values answer 1 both ways: only a stable sort with compare < 0 keeps their order.
    const TBoundVPNServerPtr a = Server("A", {"remote 10.9.0.1 1194"});
    const TBoundVPNServerPtr b = Server("B", {"remote 10.9.0.1 1194"});
    // Both servers have ping 0, which counts as unknown.
    EXPECT_EQ(TVPNServerPresentation::CompareByPing(a, b), 1);
    EXPECT_EQ(TVPNServerPresentation::CompareByPing(b, a), 1);
    // The same object compares equal to itself.
    EXPECT_EQ(TVPNServerPresentation::CompareByPingObj(*a, *a), 0);
}

// A server whose catalogue is gone has no distance, even at the place of one that has.
TEST_F(ServersTest, DistanceOrderAsksEachServersOwnCatalogue) {
    LocalConfig()->SetValue("LocalIP", "10.0.0.1"); // Frankfurt
    Catalogue()->GeoParametersUpdated();
    const auto placeIn = [](const TBoundVPNServerPtr& s, float lat, float lon) {
        TServerProperties p = s->GetProperties();
        p.Name = s->GetName();
        p.Lat = Rad(lat);
        p.Long = Rad(lon);
        s->SetProperties(p);
    };
    WriteProfile("Orphan", {"remote 10.9.0.1 1194"});
    // Built on a separate provider that never had its geo parameters updated, so this server gets
    // no distance (checked below) even though it stands at Paris's coordinates.
    auto orphan = std::make_shared<TBoundVPNServer>(std::make_shared<TOpenVPNServersProvider>(),
                                                    ProfilePath("Orphan"), false);
    orphan->Initialize();
    placeIn(orphan, 48.86f, 2.35f);
    const TBoundVPNServerPtr paris = Server("Paris", {"remote 10.9.0.1 1194"});
    placeIn(paris, 48.86f, 2.35f);
    const TBoundVPNServerPtr london = Server("London", {"remote 10.9.0.1 1194"});
    placeIn(london, 51.51f, -0.13f);
    EXPECT_TRUE(std::isnan(orphan->GetDistance()));
    // Two starting orders show that the result does not depend on input position: the located
    // servers are ordered by distance and the orphan always goes last.
    for (const TBoundServerList& given :
         {TBoundServerList{paris, orphan, london}, TBoundServerList{orphan, london, paris}}) {
        TBoundServerList servers = given;
        TVPNServerPresentation::SortServers(servers, TSortOrder::ByDistance);
        EXPECT_EQ(servers, TBoundServerList({paris, london, orphan}));
    }
}

// Reads under the properties lock never see half of a merge running on another thread.
TEST_F(ServersTest, PropertiesReadsSeeWholeMerges) {
    const TBoundVPNServerPtr server = Server("A", {"remote 10.9.0.1 1194"});
    TServerProperties p = server->GetProperties();
    p.Name = "A";
    // IP, Ping and Usr always move together, so any read that finds them unequal saw a
    // half-applied SetProperties.
    p.IP = p.Ping = p.Usr = 1;
    server->SetProperties(p);
    std::atomic<bool> done{false};
    // The writer captures p by value, so the loop edits its own copy and shares only the server
    // with the reader.
    std::thread writer([&, p]() mutable {
        for (int i = 2; i <= 20000; ++i) {
            p.IP = p.Ping = p.Usr = i;
            server->SetProperties(p);
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        const auto [ip, ping, users] = server->ReadProperties(
            [](const TServerProperties& v) { return std::tuple(v.IP, v.Ping, v.Usr); });
        if (ip != ping || ping != users) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    const TServerProperties last = server->PropertiesCopy();
    // After the writer stops, a locked read and a copy describe the same state, the last one
    // written.
    EXPECT_EQ(server->ReadProperties([](const TServerProperties& v) { return v.GetAsString(); }),
              last.GetAsString());
    EXPECT_EQ(last.Ping, 20000);
}

TEST_F(ServersTest, Filters) {
    struct Case {
        QString Name;
        QStringList Lines;
        bool Private, P2P, Special;
    };
    // Private and P2P are decided by words in the name, in any letter case. Special comes from
    // name words such as BBC, Stunnel, DoubleVPN or nflx, or from a #special or #stunnel line in
    // the profile. A #load line alone does not make a server special.
    const Case cases[] = {
        {"Zprivate-Home", {}, true, false, false},    {"PRIVATE-1", {}, true, false, false},
        {"NL-p2p", {}, false, true, false},           {"UK-BBC-iPlayer", {}, false, false, true},
        {"US-Stunnel-2", {}, false, false, true},     {"DoubleVPN-DE-NL", {}, false, false, true},
        {"US-nflx", {}, false, false, true},          {"Germany", {"#special"}, false, false, true},
        {"Sweden", {"#stunnel"}, false, false, true}, {"Germany-Frankfurt", {"#load 3"}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name.toStdString());
        const IVPNServerPtr s = Server(c.Name, QStringList{"remote 10.9.0.1 1194"} + c.Lines);
        EXPECT_EQ(TVPNServerPresentation::FilterPrivate(s), c.Private);
        EXPECT_EQ(TVPNServerPresentation::FilterNotPrivate(s), !c.Private);
        EXPECT_EQ(TVPNServerPresentation::FilterP2P(s), c.P2P);
        EXPECT_EQ(TVPNServerPresentation::FilterSpecial(s), c.Special);
        // An empty filter text matches every server, and the first three letters of the lowercased
        // name match, so the text match ignores letter case.
        EXPECT_TRUE(TVPNServerPresentation::FilterText(s, ""));
        EXPECT_TRUE(TVPNServerPresentation::FilterText(s, c.Name.toLower().left(3)));
        EXPECT_FALSE(TVPNServerPresentation::FilterText(s, "xyz"));
    }
}

TEST_F(ServersTest, FlagsComeFromTheProgramsProvider) {
    class TFlags : public IFlagsProvider {
    public:
        // Answers 11 only for "nl", so the 11 for Netherlands-Amsterdam shows the server passes
        // that country code.
        std::int32_t GetCountryFlagIndex(const QString& code) override { return code == "nl" ? 11 : 248; }
    };
    WriteFixtureProfiles();
    // Loads the listed servers so that Listed can find them by name.
    Catalogue()->GetServers();
    EXPECT_EQ(Listed("Netherlands-Amsterdam")->GetCountryFlagIndex(), -1); // no provider
    // The provider is replaced in place, and the next lookup already uses it, so the flag is
    // looked up on each call.
    Catalogue()->FPrvFlags = std::make_shared<TEmptyFlagsProvider>();
    EXPECT_EQ(Listed("Netherlands-Amsterdam")->GetCountryFlagIndex(), -1);
    Catalogue()->FPrvFlags = std::make_shared<TFlags>();
    EXPECT_EQ(Listed("Netherlands-Amsterdam")->GetCountryFlagIndex(), 11);
    EXPECT_EQ(Listed("Germany-Frankfurt")->GetCountryFlagIndex(), 248);
}

} // namespace
