/*
 * Tests the server properties record and its two forms, a fixed-size binary record and JSON. It
 * also tests the catalogue operations SaveProperties, LoadProperties, SerializeProperties and
 * DeserializeProperties, which run over a TCacheFile. TestCatalogue lists TestServer objects, or
 * reports no list through nullopt. Each server hands out a copy of its properties and merges new
 * ones through Assign under its own mutex. The cache tests cover the on-disk layout, name
 * matching, error logging through RecordingLogger, file modes, and the refusal of links, FIFOs and
 * oversized files. They also cover locking between two TCacheFile objects, against the
 * cache_locker helper process, and between threads sharing one TCacheFile, with the FOnWait hook
 * and TSignal used to order the threads.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "LogTestSupport.h"
#include "Logging.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.Limits.h"
#include "Quelmar.ServerCollection.Properties.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"
#include "VariantJson.h"

using namespace Quelmar;
using namespace std::chrono_literals;

namespace {

// A record marks unknown coordinates with NaN, so the tests build Lat and Long from this value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The size of one binary record. Two records make the 208 bytes asserted in
// FilesThatAreNotWholeRecordsAreIgnored, so this is 104.
constexpr int kRecord = TServerPropertiesBuf::Size;

using Testing::RecordingLogger;

// Set by one thread, any number of times, and waited for by another; the wait is bounded only so that a
// broken test fails instead of hanging.
class TSignal {
public:
    void Set() {
        // call_once makes repeated Set calls harmless, since a second set_value on the promise
        // would throw.
        std::call_once(FOnce, [this] { FPromise.set_value(); });
    }
    bool Wait() const {
        // The shared_future lets Wait be const and be called any number of times. It returns false
        // after Testing::Guard milliseconds.
        return FFuture.wait_for(std::chrono::milliseconds(Testing::Guard)) == std::future_status::ready;
    }

private:
    std::once_flag FOnce;
    std::promise<void> FPromise;
    // Initialised from FPromise, which is declared before it and is therefore already constructed.
    std::shared_future<void> FFuture = FPromise.get_future().share();
};

// Field by field, NaN equal to NaN.
bool Same(const TServerProperties& a, const TServerProperties& b) {
    // NaN never equals itself, so two NaNs count as equal here. Every other field must match
    // exactly.
    auto same = [](float x, float y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
    return a.Name == b.Name && a.IP == b.IP && a.Country == b.Country && same(a.Lat, b.Lat) &&
           same(a.Long, b.Long) && a.Ping == b.Ping && a.Usr == b.Usr && a.LastConnected == b.LastConnected;
}

std::string Show(const TServerProperties& p) {
    return p.GetAsString().toStdString();
}

// The defaults describe a record with nothing known: a country of two NUL characters, NaN
// coordinates, ping 0 and users -1. These are the same values that Empty() prints in the Json
// test.
TServerProperties Props(const QString& name, std::int32_t ip = 0,
                        const QString& country = QString(2, QChar(0)), float lat = kNaN, float lon = kNaN,
                        std::int32_t ping = 0, std::int32_t usr = -1, double lastConnected = 0) {
    TServerProperties p;
    p.Name = name;
    p.IP = ip;
    p.Country = country;
    p.Lat = lat;
    p.Long = lon;
    p.Ping = ping;
    p.Usr = usr;
    p.LastConnected = lastConnected;
    return p;
}

QByteArray BufBytes(const TServerProperties& p) {
    // Goes through the record's conversion to TServerPropertiesBuf and returns exactly kRecord
    // bytes.
    const auto buf = static_cast<TServerPropertiesBuf>(p);
    return QByteArray(reinterpret_cast<const char*>(buf.Bytes.data()), kRecord);
}

TServerProperties FromBytes(const QByteArray& bytes) {
    TServerPropertiesBuf buf;
    // bytes must hold at least kRecord bytes, and only the first kRecord are used.
    std::memcpy(buf.Bytes.data(), bytes.constData(), kRecord);
    return TServerProperties(buf);
}

// ---- The record -------------------------------------------------------------------------------------

TEST(ServerProperties, FileRecordsAreByteExact) {
    struct Case {
        TServerProperties Props;
        const char* Hex;
        TServerProperties ReadBack;
    };
    const QString longName(70, QChar('x'));
    // Each case gives the record written, its expected bytes as hex (null skips the byte check),
    // and what reading those bytes back yields. In the fourth case, a three-letter country reads
    // back as its first two letters.
    const std::vector<Case> cases = {
        {Props("A"),
         "014100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000"
         "0000000000000000000000000000000000000000020000000000c0ff0000c0ff00000000ffffffff0000000000000000000"
         "00000",
         Props("A")},
        {Props(QString::fromUtf8("Zürich-1"), 0x0A000001, "de", 0.9f, -0.2f, 35, 120, 45000.5),
         "085afc726963682d31000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000"
         "000000000000000000000000000000000100000a026465006666663fcdcc4cbe2300000078000000000000000000000010f"
         "9e540",
         Props(QString::fromUtf8("Zürich-1"), 0x0A000001, "de", 0.9f, -0.2f, 35, 120, 45000.5)},
        // Names cut to 64 characters, countries to 2; any NaN is written as FFC00000.
        {Props(longName, -1062731519, "", 1.0f, -kNaN, -5, 0, 1.0),
         "407878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787"
         "87878"
         "787878787878787878787878780000000101a8c0000000000000803f0000c0fffbffffff000000000000000000000000000"
         "0f03f",
         Props(longName.left(64), -1062731519, "", 1.0f, kNaN, -5, 0, 1.0)},
        {Props("B", 0, "deu"), nullptr, Props("B", 0, "de")},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = BufBytes(c.Props);
        if (c.Hex) {
            EXPECT_EQ(bytes.toHex(), QByteArray(c.Hex)) << Show(c.Props);
        }
        EXPECT_TRUE(Same(FromBytes(bytes), c.ReadBack)) << Show(FromBytes(bytes));
    }
}

TEST(ServerProperties, PaddingAndBytesBeyondALengthAreIgnored) {
    QByteArray bytes = BufBytes(Props("Ab", 7, "nl", 0.5f, 0.25f, 9, 3, 2.0));
    // Byte 0 holds the name length and byte 72 the country length. With "Ab" and "nl", bytes 3 and
    // 64 are name bytes past the length, and byte 75 follows the two country bytes. Bytes 65 to 67
    // and 92 to 95 lie between fields, so none of these overwrites may change what is read.
    for (int at : {3, 64, 65, 66, 67, 75, 92, 93, 94, 95})
        bytes[at] = char(0xAA);
    EXPECT_TRUE(Same(FromBytes(bytes), Props("Ab", 7, "nl", 0.5f, 0.25f, 9, 3, 2.0)));
    // Lengths beyond the field are cut to it.
    bytes[0] = char(200);
    bytes[72] = char(9);
    const TServerProperties p = FromBytes(bytes);
    EXPECT_EQ(p.Name.size(), 64);
    EXPECT_EQ(p.Country, "nl");
}

TEST(ServerProperties, Merge) {
    const TServerProperties a = Props("A", 0x0A000001, "de", 0.9f, 0.1f, 30, 5, 100.0);
    struct Case {
        const char* What;
        TServerProperties Target, Value, Expected;
        bool Changed;
    };
    // Assign returns whether it changed the target. For a new name, the target is emptied first.
    // So "another name" ends as Props("B") with ping 0 from the emptied record, because the
    // value's ping -1 leaves it alone.
    const std::vector<Case> cases = {
        {"into an empty record", TServerProperties::Empty(), a, a, true},
        {"the same again", a, a, a, false},
        {"another name empties first", a, Props("B", 0, "", kNaN, kNaN, -1, -1, 0), Props("B"), true},
        {"IP 0 keeps", a, Props("A", 0, "de", kNaN, kNaN, -1, -1), a, false},
        {"another IP", a, Props("A", 0x0A000002, "", kNaN, kNaN, -1, -1),
         Props("A", 0x0A000002, "de", 0.9f, 0.1f, 30, 5, 100.0), true},
        {"a known country stays", a, Props("A", 0, "nl", 0.5f, 0.5f, -1, -1), a, false},
        {"an unknown country is filled", Props("A"), Props("A", 0, "nl", kNaN, kNaN, -1, -1),
         Props("A", 0, "nl"), true},
        {"a code that is not two characters is unknown", Props("A"), Props("A", 0, "-", kNaN, kNaN, -1, -1),
         Props("A"), false},
        {"unknown coordinates are filled, also by 0", Props("A"), Props("A", 0, "", 0.0f, 0.3f, -1, -1),
         Props("A", 0, QString(2, QChar(0)), 0.0f, 0.3f), true},
        {"ping and users -1 keep", a, Props("A", 0, "", kNaN, kNaN, -1, -1), a, false},
        {"ping and users 0 set", a, Props("A", 0, "", kNaN, kNaN, 0, 0),
         Props("A", 0x0A000001, "de", 0.9f, 0.1f, 0, 0, 100.0), true},
        {"an earlier connection time stays", a, Props("A", 0, "", kNaN, kNaN, -1, -1, 99.0), a, false},
        {"a later one is taken", a, Props("A", 0, "", kNaN, kNaN, -1, -1, 101.5),
         Props("A", 0x0A000001, "de", 0.9f, 0.1f, 30, 5, 101.5), true},
        {"names compare exactly", a, Props("a", 0, "", kNaN, kNaN, -1, -1), Props("a"), true},
    };
    for (const Case& c : cases) {
        TServerProperties target = c.Target;
        EXPECT_EQ(target.Assign(c.Value), c.Changed) << c.What;
        EXPECT_TRUE(Same(target, c.Expected)) << c.What << ": " << Show(target);
    }
}

TEST(ServerProperties, Json) {
    EXPECT_EQ(Props("A", 0x0A000001, "de", 0.9f, kNaN, 35, -1, 45000.5).GetAsString(),
              R"({"Name":"A","IP":167772161,"Country":"de","Lat":0.9,"Long":null,"Ping":35,"Usr":-1,)"
              R"("LastConnected":45000.5})");
    EXPECT_EQ(TServerProperties::Empty().ToString(),
              R"({"Name":"","IP":0,"Country":"\u0000\u0000","Lat":null,"Long":null,"Ping":0,"Usr":-1,)"
              R"("LastConnected":0.0})");

    // Read back the same; a member left out is zero, null coordinates are unknown.
    const TServerProperties full = Props(QString::fromUtf8("Zürich"), -5, "ch", 0.9f, kNaN, 35, 120, 45000.5);
    EXPECT_TRUE(Same(TServerProperties::FromJson(full.GetAsString()), full));
    // Members left out read as 0. Absent coordinates therefore become 0, not the unknown NaN, and
    // Usr becomes 0, not -1.
    EXPECT_TRUE(
        Same(TServerProperties::FromJson(R"({"Name":"X","Ping":35})"), Props("X", 0, "", 0, 0, 35, 0)));

    TServerProperties target = Props("X", 0, "", kNaN, kNaN, 10, 4);
    // The result matches Assign's merge rules. Ping -1 keeps 10, Usr 9 replaces 4, the coordinates
    // read as 0 fill the unknown NaN ones, and the Extra member is ignored.
    target.SetAsString(R"({"Name":"X","Ping":-1,"Usr":9,"Extra":[1]})");
    EXPECT_TRUE(Same(target, Props("X", 0, "", 0, 0, 10, 9))) << Show(target);

    // Refused inputs are: a non-object, broken text, wrong member types, a fraction for an
    // integer, and integers outside 32-bit range (2147483648 is one above the maximum, -2147483649
    // one below the minimum). Each refusal must leave the record unchanged.
    for (const char* bad : {"[]", "1", "{", R"({"Ping":"35"})", R"({"Ping":35.5})", R"({"IP":2147483648})",
                            R"({"Usr":-2147483649})", R"({"Name":5})", R"({"Lat":"0"})"}) {
        TServerProperties untouched = full;
        EXPECT_THROW(untouched.SetAsString(bad), EJsonError) << bad;
        EXPECT_TRUE(Same(untouched, full)) << bad;
    }
}

// ---- The catalogue's operations ---------------------------------------------------------------------

// Safe to merge into and read from two threads at once, as the catalogue's servers are.
class TestServer : public IPropertiesHolder {
public:
    explicit TestServer(const QString& name) : Name(name) {}
    QString GetName() override { return Name; }
    // The copy is taken under the lock, and OnGet runs after the lock is released. A test can
    // therefore block a save inside OnGet while other threads still call SetProperties on this
    // server.
    TServerProperties GetProperties() override {
        TServerProperties copy;
        {
            std::lock_guard lock(FLock);
            if (FailGet) throw Exception("no properties");
            copy = Props;
        }
        if (OnGet) OnGet();
        return copy;
    }
    void SetProperties(const TServerProperties& value) override {
        std::lock_guard lock(FLock);
        // FailSet throws before Assign runs, so a refused merge changes nothing.
        if (FailSet) throw Exception("cannot merge");
        Props.Assign(value);
    }
    QString Name;
    TServerProperties Props = TServerProperties::Empty();
    bool FailGet = false, FailSet = false;
    // Called once the properties are copied, before they are returned.
    std::function<void()> OnGet;

private:
    std::mutex FLock;
};

class TestCatalogue : public IPropertiesCatalogue {
public:
    std::optional<std::vector<IPropertiesHolderPtr>> GetListedServers() override {
        // nullopt stands for a catalogue without a list. NothingWithoutAList expects every
        // operation to do nothing in that case.
        if (!Listed) return std::nullopt;
        return std::vector<IPropertiesHolderPtr>(Servers.begin(), Servers.end());
    }
    std::shared_ptr<TestServer> Add(const QString& name) {
        // Adding any server makes the catalogue listed.
        Listed = true;
        Servers.push_back(std::make_shared<TestServer>(name));
        return Servers.back();
    }
    bool Listed = false;
    std::vector<std::shared_ptr<TestServer>> Servers;
};

class PropertiesCacheTest : public ::testing::Test {
protected:
    void SetUp() override { FLog = std::make_shared<RecordingLogger>(); }

    // A catalogue of servers named A, B and C with properties of their own.
    TestCatalogue Listed() {
        TestCatalogue c;
        c.Add("A")->Props = Props("A", 0x0A000001, "de", 0.9f, 0.1f, 30, 5, 100.0);
        c.Add("B")->Props = Props("B", 0x0A000002, "nl", 0.8f, 0.2f, 40, 6, 200.0);
        // C keeps the empty record, whose name is empty. C's entry in a saved file therefore
        // matches no server by name.
        c.Add("C");
        return c;
    }
    TestCatalogue Fresh(std::initializer_list<const char*> names = {"A", "B", "C"}) {
        TestCatalogue c;
        for (const char* n : names)
            c.Add(n);
        return c;
    }
    void WriteRecords(const std::vector<TServerProperties>& records, int extra = 0) {
        QByteArray data;
        for (const TServerProperties& p : records)
            data += BufBytes(p);
        // extra appends that many x bytes, so the file is no longer a whole number of records.
        Testing::WriteFile(FPath, data + QByteArray(extra, 'x'));
    }
    QByteArray Content() const { return Testing::ReadFile(FPath); }

    // FDir comes first because FPath is built from its path and FCache from FPath. Members are
    // initialised in declaration order.
    Testing::ScopedRoot FDir;
    QString FPath = FDir.Path() + "/Configs/ServerProperties.cache";
    TCacheFile FCache{FPath};
    std::shared_ptr<RecordingLogger> FLog;
};

TEST_F(PropertiesCacheTest, SaveAndLoad) {
    TestCatalogue source = Listed();
    SaveProperties(source, FCache, FLog);
    EXPECT_EQ(Content().size(), 3 * kRecord);
    // Three listed servers give three records, written in the list's order, so A comes first.
    EXPECT_EQ(Content().left(kRecord), BufBytes(source.Servers[0]->Props)); // list order

    // The target lists the servers in another order and adds D, so matching must go by name, not
    // by position.
    TestCatalogue target = Fresh({"C", "B", "A", "D"});
    LoadProperties(target, FCache, FLog);
    EXPECT_TRUE(Same(target.Servers[2]->Props, source.Servers[0]->Props)) << Show(target.Servers[2]->Props);
    EXPECT_TRUE(Same(target.Servers[1]->Props, source.Servers[1]->Props));
    // C had no properties of its own (their name is not C's), D none in the file.
    EXPECT_TRUE(Same(target.Servers[0]->Props, TServerProperties::Empty()));
    EXPECT_TRUE(Same(target.Servers[3]->Props, TServerProperties::Empty()));
    EXPECT_TRUE(FLog->Lines().isEmpty()) << FLog->Lines().join("\n").toStdString();

    // Only listed servers are written: D's record is gone at the next save, A and B keep theirs.
    TestCatalogue fewer = Fresh({"D"});
    SaveProperties(fewer, FCache, FLog);
    // The file now holds a single record, because a save writes only the servers listed at that
    // moment.
    EXPECT_EQ(Content().size(), kRecord);
}

TEST_F(PropertiesCacheTest, FilesThatAreNotWholeRecordsAreIgnored) {
    WriteRecords({Props("A", 1), Props("B", 2)});
    ASSERT_EQ(Content().size(), 208);
    TestCatalogue two = Fresh({"A", "B"});
    LoadProperties(two, FCache, FLog);
    EXPECT_EQ(two.Servers[0]->Props.IP, 1);
    EXPECT_EQ(two.Servers[1]->Props.IP, 2);

    // 1 or 103 extra bytes make the size not a multiple of kRecord. The whole file is then
    // ignored, including A's complete first record.
    for (int extra : {1, kRecord - 1}) {
        WriteRecords({Props("A", 1), Props("B", 2)}, extra);
        TestCatalogue c = Fresh({"A", "B"});
        LoadProperties(c, FCache, FLog);
        EXPECT_EQ(c.Servers[0]->Props.IP, 0) << extra;
    }
    // An empty file holds zero whole records and loads nothing, without a log line.
    WriteRecords({});
    TestCatalogue c = Fresh();
    LoadProperties(c, FCache, FLog);
    EXPECT_TRUE(FLog->Lines().isEmpty());
}

TEST_F(PropertiesCacheTest, NamesMatchExactlyAndTheLaterRecordWins) {
    const QString longName(70, QChar('n'));
    // A is written twice, and the later record with IP 3 must win. The 70-character name is stored
    // as its first 64 characters.
    WriteRecords({Props("A", 1), Props("a", 2), Props("A", 3), Props(longName, 4)});
    TestCatalogue c = Fresh({"A", "a"});
    c.Add(longName)->Props = Props(longName, 9);
    LoadProperties(c, FCache, FLog);
    EXPECT_EQ(c.Servers[0]->Props.IP, 3);
    EXPECT_EQ(c.Servers[1]->Props.IP, 2);
    // Stored cut to 64 characters, the record no longer matches: the server keeps its own.
    EXPECT_EQ(c.Servers[2]->Props.IP, 9);

    // The save stores the long-named server's IP 9 under the cut name. A server named with those
    // 64 characters then gets it back.
    SaveProperties(c, FCache, FLog);
    TestCatalogue reread = Fresh();
    reread.Add(longName.left(64));
    LoadProperties(reread, FCache, FLog);
    EXPECT_EQ(reread.Servers.back()->Props.IP, 9);
}

TEST_F(PropertiesCacheTest, NothingWithoutAList) {
    TestCatalogue none;
    // With no list, the save creates no file, serialization yields an empty string, and load and
    // deserialize leave everything as it is.
    SaveProperties(none, FCache, FLog);
    EXPECT_FALSE(QFile::exists(FPath));
    EXPECT_EQ(SerializeProperties(none), "");
    WriteRecords({Props("A", 1)});
    LoadProperties(none, FCache, FLog);
    DeserializeProperties(none, R"([{"Name":"A","Ping":3}])", FLog);
    EXPECT_TRUE(FLog->Lines().isEmpty());
}

TEST_F(PropertiesCacheTest, ErrorsAreLoggedAndLoseNothing) {
    TestCatalogue good = Listed();
    SaveProperties(good, FCache, FLog);
    const QByteArray saved = Content();

    TestCatalogue failing = Listed();
    // B's GetProperties throws in the middle of the save. One Error line with path and message is
    // logged, and the file keeps its earlier content.
    failing.Servers[1]->FailGet = true;
    SaveProperties(failing, FCache, FLog);
    ASSERT_EQ(FLog->Lines().size(), 1);
    EXPECT_EQ(FLog->Levels()[0], TLogLevel::Error);
    EXPECT_EQ(FLog->Lines()[0], "Unable to write cache (" + FPath + "): no properties");
    EXPECT_EQ(Content(), saved); // the file was not emptied

    TestCatalogue reading = Fresh();
    // A's merge throws during the load, and the failure is logged as a read error.
    reading.Servers[0]->FailSet = true;
    LoadProperties(reading, FCache, FLog);
    ASSERT_EQ(FLog->Lines().size(), 2);
    EXPECT_EQ(FLog->Lines()[1], "Unable to read cache (" + FPath + "): cannot merge");
    // The file was closed: it can be written again.
    SaveProperties(good, FCache, FLog);
    EXPECT_EQ(FLog->Lines().size(), 2);
}

TEST_F(PropertiesCacheTest, NewFilesAreSharedWithTheGroupWhateverTheUmask) {
    // Under umask 022, a plain create would give 0644. The expected 0664 for the file and 03775
    // for the folder (group-writable, with the set-group-ID and sticky bits) must hold whatever
    // the umask.
    const mode_t old = ::umask(022);
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    ::umask(old);
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(QFile::encodeName(FPath).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(FDir.Path() + "/Configs").constData(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0664u);
    EXPECT_EQ(folder.st_mode & 07777, 03775u);
}

TEST_F(PropertiesCacheTest, LinksAndSpecialFilesAreNeverUsed) {
    const QString target = FDir.Path() + "/target";
    Testing::WriteFile(target, "keep");
    QDir().mkpath(FDir.Path() + "/Configs");
    // The cache path is a symbolic link to another file. The save must not write through it, and
    // OpenForRead must fail.
    ASSERT_TRUE(QFile::link(target, FPath));
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    EXPECT_EQ(Testing::ReadFile(target), "keep");
    EXPECT_FALSE(FCache.OpenForRead().IsOpen());

    // A second name for another file is not written through: emptying it would empty that file. Nor is
    // it read: the file may be root's.
    ASSERT_TRUE(QFile::remove(FPath));
    // A hard link shares the target's inode, so writing the cache would change target. Both save
    // and read must decline it.
    ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(FPath).constData()), 0);
    SaveProperties(c, FCache, FLog);
    EXPECT_EQ(Testing::ReadFile(target), "keep");
    EXPECT_FALSE(FCache.OpenForRead());

    // A FIFO refuses at once rather than waiting for a peer.
    ASSERT_TRUE(QFile::remove(FPath));
    // A FIFO could block an open waiting for its peer. Save and load must both return and log
    // nothing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(FPath).constData(), 0666), 0);
    SaveProperties(c, FCache, FLog);
    LoadProperties(c, FCache, FLog);
    EXPECT_TRUE(FLog->Lines().isEmpty());
}

TEST_F(PropertiesCacheTest, OversizedFilesAreSkippedUnreadAndReplacedByTheNextSave) {
    struct Case {
        const char* Name;
        off_t Size;
        bool Skipped;
    };
    // Sizes of 2 GiB and of MaxCacheRecords + 1 records are refused from the size alone, with one
    // Warn line. Exactly MaxCacheRecords records are read, and A's record at the start gives IP 1.
    const Case cases[] = {
        {"2 GiB", off_t(2) << 30, true},
        {"one record too many", off_t(Limits::MaxCacheRecords + 1) * kRecord, true},
        {"just within", off_t(Limits::MaxCacheRecords) * kRecord, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteRecords({Props("A", 1)});
        // Sparse: the size alone must decide, nothing of it is read.
        ASSERT_EQ(::truncate(QFile::encodeName(FPath).constData(), c.Size), 0);
        FLog->Clear();
        TestCatalogue target = Fresh({"A"});
        LoadProperties(target, FCache, FLog);
        if (c.Skipped) {
            EXPECT_EQ(
                FLog->Lines(TLogLevel::Warn),
                QStringList{QStringLiteral("Unable to read cache (%1): the file is too large (%2 bytes)")
                                .arg(FPath)
                                .arg(qint64(c.Size))});
            EXPECT_EQ(target.Servers[0]->Props.IP, 0);
        } else {
            EXPECT_TRUE(FLog->Lines().isEmpty()) << FLog->Lines().join("\n").toStdString();
            EXPECT_EQ(target.Servers[0]->Props.IP, 1);
        }
    }
    TestCatalogue source = Listed();
    // After the oversized cases, the next save still replaces the file with exactly three records.
    SaveProperties(source, FCache, FLog);
    EXPECT_EQ(Content().size(), 3 * kRecord);
}

TEST_F(PropertiesCacheTest, SerializeAndDeserialize) {
    TestCatalogue c = Listed();
    // The result is a JSON array of each server's GetAsString in list order. An empty list gives
    // [], while no list at all gives an empty string.
    EXPECT_EQ(SerializeProperties(c), "[" + c.Servers[0]->Props.GetAsString() + "," +
                                          c.Servers[1]->Props.GetAsString() + "," +
                                          c.Servers[2]->Props.GetAsString() + "]");
    TestCatalogue empty;
    empty.Listed = true;
    EXPECT_EQ(SerializeProperties(empty), "[]");

    // The service's own form: only Name, Ping and Usr, -1 keeping the current value.
    TestCatalogue before = Listed();
    // Only B matches: Z names no server, and a differs from A by case. B's Usr -1 keeps 6, and its
    // known coordinates stay.
    DeserializeProperties(
        c, R"([{"Name":"B","Ping":35,"Usr":-1},{"Name":"Z","Ping":1},{"Name":"a","Ping":2}])", FLog);
    EXPECT_EQ(c.Servers[1]->Props.Ping, 35);
    EXPECT_EQ(c.Servers[1]->Props.Usr, 6);
    EXPECT_EQ(c.Servers[1]->Props.Lat, 0.8f); // known coordinates stay
    EXPECT_TRUE(Same(c.Servers[0]->Props, before.Servers[0]->Props));
    EXPECT_TRUE(Same(c.Servers[2]->Props, before.Servers[2]->Props));

    // There are two elements for A, and the later one wins, so Ping ends at 2.
    DeserializeProperties(c, R"([{"Name":"A","Ping":1},{"Name":"A","Ping":2}])", FLog);
    EXPECT_EQ(c.Servers[0]->Props.Ping, 2);
    // These four short texts, including the non-array {} and xx, change nothing and log nothing,
    // unlike the malformed texts below.
    for (const char* small : {"[]", "", "{}", "xx"})
        DeserializeProperties(c, small, FLog);
    EXPECT_TRUE(FLog->Lines().isEmpty());

    // All or nothing, with an error line.
    const char* bad[] = {R"({"Name":"A","Ping":7})", R"([{"Name":"A","Ping":7},3])",
                         R"([{"Name":"A","Ping":7},{"Name":"B","Ping":"x"}])", R"([{"Name":"A","Ping":7})"};
    // Each text fails as a whole. Even when A's element comes first and is valid, A keeps Ping 2,
    // and each failure adds one Error line.
    for (const char* text : bad) {
        DeserializeProperties(c, text, FLog);
        EXPECT_EQ(c.Servers[0]->Props.Ping, 2) << text;
    }
    ASSERT_EQ(FLog->Lines().size(), std::size(bad));
    EXPECT_EQ(FLog->Levels()[0], TLogLevel::Error);
    EXPECT_TRUE(FLog->Lines()[0].startsWith("Unable to merge server properties"))
        << FLog->Lines()[0].toStdString();
}

// A server name may begin with U+FEFF. In JSON text it is a character of the name, not a byte-order mark:
// the service's load record (code 37) must reach the manager's server of exactly that name, and no other.
TEST_F(PropertiesCacheTest, ANameBeginningWithU_FEFFKeepsItThroughThePayloadAndTheMerge) {
    const QString marked = QChar(0xFEFF) + QStringLiteral("Lab");
    TestCatalogue source;
    source.Add(marked)->Props = Props(marked, 0, "", kNaN, kNaN, 21, 9);
    const struct {
        const char* What;
        QString Payload;
    } payloads[] = {
        {"the service's form, the name as it is", "[{\"Name\":\"" + marked + "\",\"Ping\":21,\"Usr\":9}]"},
        {"the service's form, the name escaped", R"([{"Name":"\ufeffLab","Ping":21,"Usr":9}])"},
        {"the library's form", SerializeProperties(source)},
    };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p.What);
        // The payload travels through a full pipe record and is read back by GetFromStream. The
        // check therefore covers encoding and decoding as well as the merge.
        QByteArray record = TPipeMessage::Encode(rcEventVPNServersUpdated, p.Payload);
        QBuffer pipe(&record);
        ASSERT_TRUE(pipe.open(QIODevice::ReadOnly));
        // Lab is listed before the marked name. If the U+FEFF were lost, the values would merge
        // into Servers[0] and leave Servers[1] empty.
        TestCatalogue manager = Fresh({"Lab"});
        manager.Add(marked);
        DeserializeProperties(manager, TServiceMessage::GetFromStream(pipe).Value, FLog);
        EXPECT_EQ(manager.Servers[1]->Props.Ping, 21);
        EXPECT_EQ(manager.Servers[1]->Props.Usr, 9);
        EXPECT_TRUE(Same(manager.Servers[0]->Props, TServerProperties::Empty()));
    }
    EXPECT_TRUE(FLog->Lines().isEmpty()) << FLog->Lines().join("\n").toStdString();
}

// ---- Locks ------------------------------------------------------------------------------------------

TEST_F(PropertiesCacheTest, TwoObjectsOfOneProcessConflict) {
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    const QByteArray saved = Content();
    struct Case {
        bool FirstWrites, SecondWrites, Granted;
    };
    // Of the four reader and writer pairings of two objects on one path, only two readers may hold
    // the file together.
    for (const Case k : {Case{true, true, false}, Case{true, false, false}, Case{false, true, false},
                         Case{false, false, true}}) {
        TCacheFile first(FPath), second(FPath);
        // The short wait keeps the refused read quick, and the refusal is still reported as a
        // timeout.
        second.SetLockWait(100ms);
        TCacheFile::THandle held = k.FirstWrites ? first.OpenForWrite() : first.OpenForRead();
        ASSERT_TRUE(held.IsOpen());
        if (k.FirstWrites) {
            ASSERT_EQ(held.Write(saved.constData(), saved.size()), saved.size());
        }
        const TCacheFile::THandle got = k.SecondWrites ? second.OpenForWrite() : second.OpenForRead();
        EXPECT_EQ(got.IsOpen(), k.Granted);
        // Only a reader waits; it gives up on a writer.
        EXPECT_EQ(got.LockTimedOut(), k.FirstWrites && !k.SecondWrites);
        // A refused writer leaves the content as it was.
        EXPECT_EQ(Content(), saved);
    }
}

TEST_F(PropertiesCacheTest, OperationsNeedAnOpenFile) {
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    const QByteArray saved = Content();
    char buf[4] = {};
    // Calls Read, Write and Size on the handle, and requires each call to throw EInvalidOperation
    // with the same message.
    const auto refused = [&](TCacheFile::THandle& handle) {
        // The unary + turns each captureless lambda into a plain function pointer. All three then
        // share one type and fit one initializer list.
        for (auto op : {+[](TCacheFile::THandle&h, char*b) { h.Read(b, 4); },
                        +[](TCacheFile::THandle&h, char*b) { h.Write(b, 4); },
                        +[](TCacheFile::THandle&h, char*) { h.Size(); }}) {
            try {
                op(handle, buf);
                ADD_FAILURE() << "no exception";
            } catch (const EInvalidOperation& e) {
                EXPECT_EQ(e.Message(), "File handle is invalid");
            }
        }
    };
    TCacheFile::THandle never;
    refused(never);
    TCacheFile::THandle file = FCache.OpenForWrite();
    ASSERT_TRUE(file.IsOpen());
    // The moved-from handle becomes invalid, while moved keeps the open file until it is closed.
    TCacheFile::THandle moved = std::move(file);
    refused(file);
    moved.Close();
    // A second Close is accepted and leaves the handle invalid.
    moved.Close();
    refused(moved);
    // An open that wrote nothing left the content, and its object is free again.
    EXPECT_EQ(Content(), saved);
    EXPECT_TRUE(FCache.OpenForRead().IsOpen());
}

// The helper program holding the cache from another process.
class Locker : public Testing::ChildProcess {
public:
    // Runs the test helper cache_locker with the cache path, a lock mode and any extra arguments.
    // The tests wait for its line "locked" before going on.
    Locker(const QString& path, const char* mode, const QStringList& more = {})
        : ChildProcess(Testing::TestBinFolder() + "/cache_locker", QStringList{path, mode} + more) {}
};

TEST_F(PropertiesCacheTest, AnotherProcessHoldingTheFile) {
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    const QByteArray saved = Content();

    {
        // A reader elsewhere: this save is skipped, and the file keeps its content.
        Locker reader(FPath, "read", {"0"});
        ASSERT_EQ(reader.ReadLine(), "locked");
        TestCatalogue other = Fresh({"X"});
        // The helper holds the file for reading, so this save meets a held lock and is skipped.
        SaveProperties(other, FCache, FLog);
        EXPECT_EQ(Content(), saved);
    }
    {
        // A writer elsewhere: the save is skipped at once and silently.
        Locker writer(FPath, "write", {"0"});
        ASSERT_EQ(writer.ReadLine(), "locked");
        TestCatalogue other = Fresh({"X"});
        SaveProperties(other, FCache, FLog);
        EXPECT_EQ(Content(), saved); // the writer has written nothing so far
    }
    // Neither skipped save logged anything.
    EXPECT_TRUE(FLog->Lines().isEmpty());
    // Once they have gone, a save goes through.
    TestCatalogue other = Fresh({"X"});
    SaveProperties(other, FCache, FLog);
    // The file now holds X's record alone.
    EXPECT_EQ(Content(), BufBytes(other.Servers[0]->Props));
}

TEST_F(PropertiesCacheTest, AReaderWaitsForAWriterThenReadsItsData) {
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    Locker writer(FPath, "write", {"300", "B", "77"});
    ASSERT_EQ(writer.ReadLine(), "locked");
    TestCatalogue reader = Fresh();
    // The load waits within the default lock wait for the helper's write lock, then reads the file
    // the helper left: B's ping is 77 and A has no record.
    LoadProperties(reader, FCache, FLog);
    EXPECT_EQ(reader.Servers[1]->Props.Ping, 77);
    EXPECT_EQ(reader.Servers[0]->Props.Ping, 0); // the writer replaced the whole file
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_TRUE(FLog->Lines().isEmpty());
}

TEST_F(PropertiesCacheTest, AReaderGivesUpOnALockNeverReleased) {
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    Locker writer(FPath, "write", {"0"});
    ASSERT_EQ(writer.ReadLine(), "locked");
    // 300 ms instead of DefaultLockWait keeps the test short. The load must wait the whole time
    // before it gives up with one Warn line.
    FCache.SetLockWait(300ms);
    TestCatalogue reader = Fresh();
    const auto start = std::chrono::steady_clock::now();
    LoadProperties(reader, FCache, FLog);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(reader.Servers[0]->Props.IP, 0);
    ASSERT_EQ(FLog->Lines().size(), 1);
    EXPECT_EQ(FLog->Levels()[0], TLogLevel::Warn);
    EXPECT_TRUE(FLog->Lines()[0].startsWith("Unable to read cache (" + FPath + "): "))
        << FLog->Lines()[0].toStdString();
    EXPECT_EQ(TCacheFile::DefaultLockWait, 5000ms);
}

// ---- Threads of one process ----------------------------------------------------------------------------

// The load update's task and the owner thread share the catalogue's cache file object: an open waits for
// the object's other opens instead of being refused, and a save takes the values once it has the file.
TEST_F(PropertiesCacheTest, OpensOfOneObjectWaitForEachOtherInsteadOfBeingRefused) {
    struct Case {
        const char* What;
        bool FirstReads, SecondSaves;
    };
    for (const Case k : {Case{"a save held after its open, then a save of newer values", false, true},
                         Case{"a save held after its open, then a load", false, false},
                         Case{"a read held, then a save", true, true}}) {
        SCOPED_TRACE(k.What);
        TestCatalogue c = Listed();
        SaveProperties(c, FCache, FLog); // A's ping 30
        c.Servers[1]->SetProperties(Props("B", 0, "", kNaN, kNaN, -1, 66));
        TSignal held, waiting, release;
        // The hook reports each wait. ForThisObject means an open is waiting for another open of
        // the same TCacheFile, which is the moment the second thread is known to be blocked.
        FCache.FOnWait = [&](TCacheFile::TWait wait) {
            if (wait == TCacheFile::TWait::ForThisObject) waiting.Set();
        };
        std::atomic<bool> holding{false};
        c.Servers[0]->OnGet = [&] {
            // exchange returns false only once, so only the first GetProperties call on A blocks,
            // and the second save's own call passes through.
            if (!holding.exchange(true)) {
                held.Set();
                release.Wait();
            }
        };
        // Declared so that a test that fails early closes the read before it joins the threads.
        std::jthread first, second;
        TCacheFile::THandle read;
        if (k.FirstReads) {
            read = FCache.OpenForRead();
            ASSERT_TRUE(read.IsOpen());
            // In the read case, the held handle is itself the open to wait on, so held is set at
            // once.
            held.Set();
        } else {
            first = std::jthread([&] { SaveProperties(c, FCache, FLog); });
        }
        ASSERT_TRUE(held.Wait());
        // A newer ping, after the first save took A's.
        c.Servers[0]->SetProperties(Props("A", 0, "", kNaN, kNaN, 99, -1));
        TestCatalogue loaded = Fresh();
        second = std::jthread([&] {
            if (k.SecondSaves)
                SaveProperties(c, FCache, FLog);
            else
                LoadProperties(loaded, FCache, FLog);
        });
        // The second operation is now blocked on the first. Releasing the first only at this point
        // tests waiting rather than refusal.
        ASSERT_TRUE(waiting.Wait());
        release.Set();
        // Closing the held read unblocks the read case. In the save cases, read was never opened.
        read.Close();
        second.join();
        if (first.joinable()) first.join();
        // The hook captures locals of this iteration, so it is cleared before they go out of
        // scope.
        FCache.FOnWait = nullptr;

        if (k.SecondSaves) {
            const QByteArray content = Content();
            ASSERT_EQ(content.size(), 3 * kRecord);
            // Ping 99 proves the second save took the values after getting the file. Usr 66 comes
            // from B's change made before the first save.
            EXPECT_EQ(FromBytes(content.left(kRecord)).Ping, 99);
            EXPECT_EQ(FromBytes(content.mid(kRecord, kRecord)).Usr, 66);
        } else {
            // What the first save wrote.
            EXPECT_EQ(loaded.Servers[0]->Props.Ping, 30);
            EXPECT_EQ(loaded.Servers[1]->Props.Usr, 66);
        }
        EXPECT_TRUE(FLog->Lines().isEmpty()) << FLog->Lines().join("\n").toStdString();
    }
}

// The load update's save and the connection's stamp, each after a change of its own, many times at once:
// once both saves have returned, the file holds both changes.
TEST_F(PropertiesCacheTest, SavesOfTwoThreadsAtOnceLeaveBothChangesOnDisk) {
    constexpr int Trials = 60;
    TestCatalogue c = Listed();
    for (int trial = 1; trial <= Trials; ++trial) {
        // The latch makes both threads start together. Each thread first merges a change to its
        // own server and then saves the whole catalogue.
        std::latch start(2);
        {
            const std::jthread loads([&] {
                start.arrive_and_wait();
                // Usr takes the trial number, and B's LastConnected grows with every trial, so
                // Assign accepts both new values each time.
                c.Servers[0]->SetProperties(Props("A", 0, "", kNaN, kNaN, -1, trial));
                SaveProperties(c, FCache, FLog);
            });
            start.arrive_and_wait();
            c.Servers[1]->SetProperties(Props("B", 0, "", kNaN, kNaN, -1, -1, 1000.0 + trial));
            SaveProperties(c, FCache, FLog);
        }
        // The jthread was joined at the end of the block above. Whichever save ran last must have
        // written both changes.
        const QByteArray content = Content();
        ASSERT_EQ(content.size(), 3 * kRecord) << trial;
        ASSERT_EQ(FromBytes(content.left(kRecord)).Usr, trial) << trial;
        ASSERT_EQ(FromBytes(content.mid(kRecord, kRecord)).LastConnected, 1000.0 + trial) << trial;
    }
    EXPECT_TRUE(FLog->Lines().isEmpty());
}

// The load update's read waits for another program's writer; a save of the owner thread meanwhile gives
// up on that writer at once and returns, instead of waiting behind the read.
TEST_F(PropertiesCacheTest, AReadWaitingForAnotherProcessHoldsUpNoSave) {
    TestCatalogue c = Listed();
    SaveProperties(c, FCache, FLog);
    const QByteArray saved = Content();
    Locker writer(FPath, "write", {"0"});
    ASSERT_EQ(writer.ReadLine(), "locked");
    // The read's lock wait is as long as the test guard, so the read is still polling when the
    // save runs.
    FCache.SetLockWait(std::chrono::milliseconds(Testing::Guard));
    TSignal polling;
    FCache.FOnWait = [&](TCacheFile::TWait wait) {
        // ForAnotherHolder marks the read as waiting on the helper's lock. The save is started
        // only after that.
        if (wait == TCacheFile::TWait::ForAnotherHolder) polling.Set();
    };
    std::mutex eventsLock;
    QStringList events;
    const auto event = [&](const char* what) {
        std::lock_guard lock(eventsLock);
        events << what;
    };
    TestCatalogue reader = Fresh();
    std::jthread read([&] {
        LoadProperties(reader, FCache, FLog);
        event("read");
    });
    ASSERT_TRUE(polling.Wait());
    TestCatalogue other = Fresh({"X"});
    // The save meets the helper's write lock, gives up without waiting, and returns while the read
    // is still blocked.
    SaveProperties(other, FCache, FLog);
    event("save");
    EXPECT_EQ(Content(), saved); // skipped: the other program holds the file

    // Killing the helper frees its lock, so the read goes on and loads the values saved at the
    // start.
    writer.Kill();
    read.join();
    // The save finished first, although the read started first.
    EXPECT_EQ(events, QStringList({"save", "read"}));
    // The read went on once the lock was gone.
    EXPECT_TRUE(Same(reader.Servers[1]->Props, c.Servers[1]->Props)) << Show(reader.Servers[1]->Props);
    EXPECT_TRUE(FLog->Lines().isEmpty()) << FLog->Lines().join("\n").toStdString();
}

} // namespace
