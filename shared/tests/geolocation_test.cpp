/*
 * Tests the country table, guessing a country from a server name, great-circle distances and the
 * binary location database that TIP2LocProvider reads. Services builds a container as the programs
 * do, which gives access to the shared configuration and the resolved provider. NewProvider makes
 * a separate provider for a given database file that logs to a recording logger. Databases are
 * built in memory from kRanges, with and without an index, and are then truncated or patched byte
 * by byte. These cases check that a damaged file gives no answer rather than a wrong one. Other
 * tests cover a file that appears late, non-regular files and concurrent first lookups.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <atomic>
#include <bit>
#include <cmath>
#include <numbers>
#include <thread>

#include "GeoTestSupport.h"
#include "LogTestSupport.h"
#include "Logging.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.GeoLocation.IP2Loc.h"
#include "Quelmar.ServiceLocator.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

// The marker of an unknown coordinate: unanswered lookups must leave it in both outputs.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The two-letter code of a table row as a string, for comparisons and failure messages.
QString Code(PCountry country) {
    return CountryCodeToString(country->ISOCode);
}

using Testing::RecordingLogger;

// The shared registrations and the provider registered the way the programs register it.
class Services {
public:
    Services() {
        InitConfiguration(FContainer);
        // InjectField fills the provider's FLog and FCfg from the container, which NewProvider
        // below does by hand.
        FContainer.RegisterType<TIP2LocProvider>()
            .Implements<ILocationProvider>()
            .AsSingleton()
            .InjectField(&TBaseLocationProvider::FLog)
            .InjectField(&TBaseLocationProvider::FCfg);
        FContainer.Build();
    }
    ~Services() { UnregisterServices(); }
    IWritableConfigurationPtr Config() { return FContainer.Resolve<IWritableConfiguration>(); }
    ILocationProviderPtr Provider() { return FContainer.Resolve<ILocationProvider>(); }
    // A provider of its own (the database is opened once per provider).
    std::shared_ptr<TIP2LocProvider> NewProvider(const QString& databasePath) {
        // The path reaches the provider only through the configuration, so it is set before the
        // provider is made and first used.
        Config()->SetValue(TConfigItemID::IP2LocFilePath, databasePath);
        auto p = std::make_shared<TIP2LocProvider>();
        p->FCfg = Config();
        p->FLog = Log;
        return p;
    }
    // Shared by every provider NewProvider makes, so Lines() counts log lines from all of them.
    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();

private:
    Testing::ScopedRoot FRoot;
    TContainer FContainer;
};

// ---- Countries and guessing -------------------------------------------------------------------------

TEST(CountryTable, RowsInOrder) {
    // Row 0 is the unknown country and row 1 the private "--" row. Codes are in ascending order
    // from row 2 on, and the loop compares each row from 3 with its predecessor.
    EXPECT_EQ(Countries[0].ISOCode, UnknownCountryCode);
    EXPECT_EQ(Countries[0].DisplayName, "Unknown");
    EXPECT_EQ(Code(&Countries[1]), "--");
    EXPECT_EQ(Countries[1].DisplayName, "ZPrivate");
    for (int row = 3; row < CountryCount; ++row)
        EXPECT_LT(Code(&Countries[row - 1]), Code(&Countries[row])) << row;
    QStringList codes;
    for (int row = 2; row < CountryCount; ++row)
        codes << Code(&Countries[row]);
    EXPECT_TRUE(codes.contains("an") && codes.contains("ss"));
    EXPECT_FALSE(codes.contains("bq") || codes.contains("cw") || codes.contains("sx"));
    // codes starts at table row 2, so an index into it plus 2 is the row in Countries.
    EXPECT_EQ(Countries[codes.indexOf("kr") + 2].AlternateNames, QStringList({"Korea (South)", "SK"}));
}

TEST(GuessCountry, Names) {
    struct Case {
        const char* Name;
        const char* Expected;
    };
    const Case cases[] = {
        {"Germany-Frankfurt1", "de"},
        {"US-East", "us"},                   // by the code between blanks
        {"UnitedKingdom", "gb"},             // CamelCase split
        {"DoubleVPN-Germany-Sweden", "se"},  // double hop: the country found last
        {"Germany-Sweden", "de"},            // otherwise the one found first
        {"Zprivate-myhost", "--"},           // private servers
        {"Nowhere-Special", "\0\0"},         // nothing matches
        {"", "\0\0"},                        //
        {"US-Germany-United States", "de"},  // a row's position is its first pattern's, not its earliest
        {"NetherlandsAntilles", "an"},       // a tie keeps the lower row
        {"P2P-Canada-Montreal2-NFLX", "ca"}, // noise words and digits
        {"Czech-Prague", "cz"},              // alternate name
        {"a-b-c-d-Japan", "jp"},             // consecutive one-letter words all go
        {"x-us-y-ca", "us"},                 // and never take the blank of a neighbouring code
        {"Guinea-Bissau", "gn"},             // a pattern with "-" cannot match by name
        {"Korea (South)", "\0\0"},           // nor one with brackets
        {"KR-Seoul", "kr"},                  // only by code
        {"Réunion-Saint-Denis", "re"},       // letters outside ASCII are word characters
        {"BBC-UK-London", "gb"},             //
        {"Stunnel-Swiss", "\0\0"},           // "SWISS" is no pattern
    };
    // On failure the normalized form is printed as well, which shows what the guess worked on.
    for (const Case& c : cases)
        EXPECT_EQ(Code(TCountryHelper::GuessCountry(QString::fromUtf8(c.Name))),
                  QString::fromLatin1(c.Expected, 2))
            << c.Name << " -> " << TCountryHelper::Normalize(QString::fromUtf8(c.Name)).toStdString();
}

TEST(GuessCountry, Normalization) {
    // Normalize upper-cases, splits CamelCase, drops one-letter words, DoubleVPN and digits, and
    // pads with blanks, so that whole words can be matched with the blanks around them.
    EXPECT_EQ(TCountryHelper::Normalize("a-b-c-d-Japan"), " JAPAN ");
    EXPECT_EQ(TCountryHelper::Normalize("DoubleVPN-UnitedKingdom3"), " UNITED KINGDOM ");
}

TEST(GetCountry, ByCode) {
    TIP2LocProvider p;
    // Lookup ignores case and also accepts three-letter codes, and every form returns the same row
    // pointer; anything unmatched returns row 0.
    const PCountry gb = p.GetCountry("gb");
    EXPECT_EQ(gb->DisplayName, "United Kingdom");
    EXPECT_EQ(p.GetCountry("GB"), gb);
    EXPECT_EQ(p.GetCountry("gbr"), gb);
    EXPECT_EQ(p.GetCountry("USA")->DisplayName, "United States");
    EXPECT_EQ(p.GetCountry("--"), &Countries[1]);
    for (const char* unknown : {"g", "", "zz", "??"})
        EXPECT_EQ(p.GetCountry(unknown), &Countries[0]) << unknown;
}

// ---- Distances and the unit ---------------------------------------------------------------------------

float Rad(double degrees) {
    // The provider takes and returns positions in radians, so table degrees are converted before
    // comparison.
    return float(degrees * std::numbers::pi / 180);
}

TEST(Distance, UnknownPositionsGiveNaN) {
    TIP2LocProvider p;
    const float berlin[2] = {Rad(52.52), Rad(13.40)};
    // A point at (0,0) on either side counts as unknown, as does NaN in any coordinate; -0.0
    // compares equal to 0 and counts as unknown too.
    const float cases[][4] = {
        {0, 0, berlin[0], berlin[1]},        {berlin[0], berlin[1], 0, 0},
        {kNaN, berlin[1], 0.1f, 0.1f},       {berlin[0], kNaN, 0.1f, 0.1f},
        {berlin[0], berlin[1], kNaN, 0.1f},  {0.1f, 0.1f, 0.2f, kNaN},
        {-0.0f, 0.0f, berlin[0], berlin[1]},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(std::isnan(p.GetDistance(c[0], c[1], c[2], c[3], TDistanceMetric::Kilometers)));
    // Zero in one coordinate only is a real place.
    EXPECT_FALSE(std::isnan(p.GetDistance(0, berlin[1], berlin[0], berlin[1], TDistanceMetric::Kilometers)));
}

TEST(Distance, GreatCircle) {
    TIP2LocProvider p;
    const float berlin[2] = {Rad(52.52), Rad(13.405)}, paris[2] = {Rad(48.8566), Rad(2.3522)};
    // Berlin to Paris is about 878 km. The miles result differs only by the earth radius used, so
    // the ratio is 3959/6371.
    const float km = p.GetDistance(berlin[0], berlin[1], paris[0], paris[1], TDistanceMetric::Kilometers);
    const float mi = p.GetDistance(berlin[0], berlin[1], paris[0], paris[1], TDistanceMetric::Miles);
    EXPECT_NEAR(km, 878, 2);
    EXPECT_NEAR(mi / km, 3959.0 / 6371.0, 1e-6);
    // The formula is symmetric, so swapping the points gives exactly the same float.
    EXPECT_EQ(p.GetDistance(paris[0], paris[1], berlin[0], berlin[1], TDistanceMetric::Kilometers), km);
    // Equal points: rounding must not push the arc cosine out of its domain (it does for these).
    for (float lat : {-1.48629999f, -0.335499287f, -0.0751992911f, 0.3f})
        EXPECT_NEAR(p.GetDistance(lat, 0.5f, lat, 0.5f, TDistanceMetric::Kilometers), 0, 1e-3) << lat;
    // Antipodes.
    EXPECT_NEAR(p.GetDistance(Rad(10), Rad(20), Rad(-10), Rad(-160), TDistanceMetric::Kilometers),
                std::numbers::pi * 6371, 0.1);
}

TEST(Distance, MetricFollowsTheSetting) {
    Services s;
    auto p = s.Provider();
    EXPECT_EQ(p->GetDistanceMetric(), TDistanceMetric::Kilometers); // the default
    // The metric is stored as the UseMetricUnits setting and read back from it, so changing the
    // configuration directly switches the provider too.
    p->SetDistanceMetric(TDistanceMetric::Miles);
    EXPECT_FALSE(s.Config()->GetBool(TConfigItemID::UseMetricUnits));
    EXPECT_TRUE(s.Config()->SerializeChanges().contains("UseMetricUnits"));
    EXPECT_EQ(p->GetDistanceMetric(), TDistanceMetric::Miles);
    s.Config()->SetBool(TConfigItemID::UseMetricUnits, true);
    EXPECT_EQ(p->GetDistanceMetric(), TDistanceMetric::Kilometers);
}

// ---- The database -----------------------------------------------------------------------------------

using Testing::Addr;
using Testing::Put32;
using Testing::TLayout;
using Testing::TRange;

// Ranges of the test database; the last ends at 255.255.255.255, which the closing row starts.
const std::vector<Testing::TRange> kRanges = {
    {Addr("1.0.0.0"), "au", -27.5f, 153.0f},     {Addr("1.0.1.0"), "cn", 26.06f, 119.31f},
    {Addr("8.8.8.0"), "us", 37.75f, -97.82f},    {Addr("8.8.9.0"), "-", 0, 0},
    {Addr("200.0.0.0"), "br", -23.55f, -46.63f},
};

// The same ranges every time; withIndex adds the index section, and layout receives the section
// offsets.
QByteArray BuildDatabase(bool withIndex, TLayout* layout = nullptr) {
    return Testing::BuildDatabase(kRanges, withIndex, layout);
}

void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    // Truncate makes a shorter file fully replace a longer one at the same path, which the
    // truncation test relies on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

struct TAnswer {
    QString Code;
    float Lat = kNaN, Long = kNaN;
};

TAnswer Lookup(ILocationProvider& p, const char* address) {
    // Starting from "stale" and 1,1 proves that GetGeoPosition clears its outputs on failure
    // instead of leaving them untouched.
    TAnswer a{"stale", 1, 1};
    p.GetGeoPosition(IPv4(address), a.Code, a.Lat, a.Long);
    return a;
}

void ExpectNoAnswer(const TAnswer& a, const std::string& context) {
    EXPECT_TRUE(a.Code.isEmpty()) << context;
    EXPECT_TRUE(std::isnan(a.Lat) && std::isnan(a.Long)) << context;
}

class DatabaseTest : public ::testing::TestWithParam<bool> {
protected:
    Services FServices;
    QTemporaryDir FDir;
    // The same path for every case; each NewProvider call points the configuration at it again.
    QString FPath = FDir.path() + "/IP2LOCATION-LITE-DB5.BIN";
};

TEST_P(DatabaseTest, RangeEdges) {
    WriteFile(FPath, BuildDatabase(GetParam()));
    auto p = FServices.NewProvider(FPath);
    struct Case {
        const char* Address;
        int Range; // index into kRanges, -1 for none
    };
    const Case cases[] = {
        {"0.0.0.0", -1},  {"0.255.255.255", -1},  {"1.0.0.0", 0},         {"1.0.0.255", 0},
        {"1.0.1.0", 1},   {"8.8.7.255", 1},       {"8.8.8.0", 2},         {"8.8.8.8", 2},
        {"8.8.8.255", 2}, {"8.8.9.0", 3},         {"100.1.2.3", 3},       {"199.255.255.255", 3},
        {"200.0.0.0", 4}, {"255.255.255.254", 4}, {"255.255.255.255", 4},
    };
    for (const Case& c : cases) {
        const TAnswer a = Lookup(*p, c.Address);
        if (c.Range < 0) {
            ExpectNoAnswer(a, c.Address);
            continue;
        }
        const TRange& r = kRanges[std::size_t(c.Range)];
        EXPECT_EQ(a.Code, QString::fromLatin1(r.Code)) << c.Address;
        EXPECT_FLOAT_EQ(a.Lat, Rad(r.Lat)) << c.Address;
        EXPECT_FLOAT_EQ(a.Long, Rad(r.Long)) << c.Address;
    }
}

TEST_P(DatabaseTest, TruncatedFilesNeverGiveABadAnswer) {
    TLayout layout;
    const QByteArray good = BuildDatabase(GetParam(), &layout);
    std::vector<qsizetype> cuts;
    // Every cut in the first 64 bytes and from the rows onward is tried byte by byte; the stretch
    // between is sampled in large steps.
    for (qsizetype n = 0; n < good.size(); n += n < 64 || n >= layout.Rows ? 1 : 4093)
        cuts.push_back(n);
    for (const qsizetype n : cuts) {
        WriteFile(FPath, good.left(n));
        // A fresh provider for each cut, because a provider opens its database only once.
        auto p = FServices.NewProvider(FPath);
        // Either the whole answer or none; every country string lies past the rows.
        for (const auto& [address, range] :
             {std::pair{"1.0.0.1", 0}, {"8.8.8.8", 2}, {"255.255.255.255", 4}}) {
            const TAnswer a = Lookup(*p, address);
            const std::string context = std::to_string(n) + " " + address;
            // Before the strings begin no answer is possible. From there on a lookup may still
            // fail, but any answer it gives must be complete and right.
            if (n < layout.Strings || a.Code.isEmpty()) {
                ExpectNoAnswer(a, context);
            } else {
                EXPECT_EQ(a.Code, QString::fromLatin1(kRanges[range].Code)) << context;
                EXPECT_FLOAT_EQ(a.Lat, Rad(kRanges[range].Lat)) << context;
            }
        }
    }
}

TEST_P(DatabaseTest, CorruptFilesGiveNoAnswer) {
    TLayout layout;
    const QByteArray good = BuildDatabase(GetParam(), &layout);
    // Rows are 24 bytes each and the us range is kRanges[2], so its row starts two rows after
    // layout.Rows.
    const qsizetype usRow = layout.Rows + 2 * 24;
    struct Case {
        const char* What;
        qsizetype At;
        std::uint32_t Value;
    };
    // Patched fields are the row count at 5, the row offset at 9, the index offset at 21, the us
    // row's country offset and, for At 0, byte 1 (the column cases).
    const std::vector<Case> cases = {
        {"row count beyond the file", 5, 0xFFFFFFFFu},
        {"row count one beyond the file", 5, std::uint32_t((good.size() - layout.Rows) / 24 + 1)},
        {"row count of one", 5, 1},
        {"rows at 0", 9, 0},
        {"rows beyond the file", 9, 0xFFFFFFF0u},
        {"rows at the last byte", 9, std::uint32_t(good.size())},
        {"index beyond the file", 21, std::uint32_t(good.size())},
        {"country beyond the file", usRow + 4, std::uint32_t(good.size())},
        {"country at the last byte", usRow + 4, std::uint32_t(good.size() - 1)},
        {"country length beyond the file", usRow + 4, std::uint32_t(good.size() - 3)},
        {"no columns", 0, 0x00000005u},
        {"one column", 0, 0x00000105u},
        {"many columns", 0, 0x0000FF05u},
    };
    for (const Case& c : cases) {
        // The index offset means nothing in a database built without an index.
        if (!GetParam() && c.At == 21) continue;
        QByteArray bad = good;
        if (c.At == 0)
            bad[1] = char(c.Value >> 8);
        else
            Put32(bad, c.At, c.Value);
        // Points the length byte just before the end at 200, so the country string claims more
        // bytes than the file holds.
        if (std::string(c.What) == "country length beyond the file") bad[bad.size() - 3] = char(200);
        WriteFile(FPath, bad);
        ExpectNoAnswer(Lookup(*FServices.NewProvider(FPath), "8.8.8.8"), c.What);
    }
    // An index whose rows lie beyond the table.
    if (GetParam()) {
        QByteArray bad = good;
        const qsizetype entry = layout.Index + (Addr("8.8.8.8") >> 16) * 8;
        Put32(bad, entry, 0x7FFFFFFFu);
        Put32(bad, entry + 4, 0xFFFFFFFFu);
        WriteFile(FPath, bad);
        ExpectNoAnswer(Lookup(*FServices.NewProvider(FPath), "8.8.8.8"), "index rows");
    }
}

// Each database test runs once without and once with the index.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, DatabaseTest, ::testing::Bool());

// A missing file is tried again on every lookup, so it is picked up once it exists, but it is
// logged only once.
TEST(Database, MissingFileIsOpenedOnceItAppears) {
    Services s;
    QTemporaryDir dir;
    const QString path = dir.path() + "/db.bin";
    auto p = s.NewProvider(path);
    ExpectNoAnswer(Lookup(*p, "8.8.8.8"), "missing");
    ExpectNoAnswer(Lookup(*p, "8.8.8.8"), "missing");
    EXPECT_FALSE(p->HandleValid());
    ASSERT_EQ(s.Log->Lines().size(), 1); // one line, not one per lookup
    EXPECT_TRUE(s.Log->Lines()[0].contains(path)) << s.Log->Lines()[0].toStdString();

    WriteFile(path, BuildDatabase(true));
    EXPECT_EQ(Lookup(*p, "8.8.8.8").Code, "us");
    EXPECT_TRUE(p->HandleValid());

    // Open and mapped: replacing the file does not disturb the provider.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(Lookup(*p, "1.0.0.1").Code, "au");
    p->ReleaseDatabase();
    ExpectNoAnswer(Lookup(*p, "1.0.0.1"), "released and gone");
}

TEST(Database, ForeignFilesAreNotOpened) {
    Services s;
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A fifo, a folder and an empty file must each give no answer and leave no open handle.
    for (const QString& path : {fifo, dir.path(), dir.path() + "/empty"}) {
        if (path.endsWith("empty")) WriteFile(path, {});
        auto p = s.NewProvider(path);
        ExpectNoAnswer(Lookup(*p, "8.8.8.8"), path.toStdString());
        EXPECT_FALSE(p->HandleValid());
    }
}

TEST(Database, ConcurrentFirstLookups) {
    Services s;
    QTemporaryDir dir;
    WriteFile(dir.path() + "/db.bin", BuildDatabase(true));
    // Each round uses a fresh provider, so eight threads race on its first open; any wrong code or
    // country name is counted.
    for (int round = 0; round < 20; ++round) {
        auto p = s.NewProvider(dir.path() + "/db.bin");
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    QString code;
                    float lat = 0, lon = 0;
                    p->GetGeoPosition(IPv4("200.1.1.1"), code, lat, lon);
                    if (code != "br") ++wrong;
                    if (p->GetCountry("br")->DisplayName != "Brazil") ++wrong;
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wrong, 0);
    }
}

} // namespace
