// The network-state ledger: its file's mode, links planted in its place, corrupt files, and what a new
// instance reads back.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "FileHelpers.h"
#include "Paths.h"
#include "Quelmar.NetworkState.h"
#include "ServiceTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

class NetworkStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(Paths::DataFolder());
        FLedger.FLog = Log;
    }
    void TearDown() override {
        if (HasFailure())
            for (const QString& line : Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
    }
    static mode_t ModeOf(const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
    }
    // What a fresh instance (the next run) reads from the file.
    Json Reread(const QString& section) {
        TNetworkStateLedger next;
        next.FLog = Log;
        next.Load();
        return next.Section(section);
    }

    ScopedRoot FRoot;
    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    TNetworkStateLedger FLedger;
    const QString FPath = Paths::NetworkStateFile();
};

// Covers a permissive and a restrictive umask. A mode of exactly 0600 under umask 0 shows that the
// ledger sets the file's mode itself rather than taking what the umask leaves.
TEST_F(NetworkStateTest, SectionsAreWrittenAtOnceAsARootOnlyFileWhateverTheUmask) {
    // umask(0) returns the mask in force before the test, so it can be put back after the loop.
    const mode_t old = ::umask(0);
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        // Each round starts without a file, so the first SetSection creates it under that round's
        // mask.
        QFile::remove(FPath);
        TNetworkStateLedger ledger;
        ledger.FLog = Log;
        ledger.Load();
        ASSERT_TRUE(ledger.SetSection(QStringLiteral("dns"), Json{{"backend", "file"}}));
        ASSERT_TRUE(ledger.SetSection(QStringLiteral("connected"), true));
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        EXPECT_EQ(ModeOf(FPath) & 07777, mode_t(0600));
        EXPECT_TRUE(S_ISREG(ModeOf(FPath)));
        EXPECT_EQ(Reread(QStringLiteral("dns")), (Json{{"backend", "file"}}));
        EXPECT_EQ(Reread(QStringLiteral("connected")), Json(true));

        // Removing one section rewrites the file with the other sections kept, so "connected" is
        // still read back.
        ASSERT_TRUE(ledger.RemoveSection(QStringLiteral("dns")));
        EXPECT_TRUE(Reread(QStringLiteral("dns")).is_null());
        EXPECT_EQ(Reread(QStringLiteral("connected")), Json(true));
    }
    ::umask(old);
}

TEST_F(NetworkStateTest, ALinkPlantedAtThePathIsNeitherReadNorWrittenThrough) {
    const QString victim = QDir(FRoot.Path()).filePath(QStringLiteral("victim.json"));
    const QByteArray planted = R"({"adapterKillSwitch":{"adapters":[{"index":1,"name":"eth0"}]}})";
    // The target is an ordinary file outside the ledger's path, readable by all, holding a section
    // the ledger would take if it read through the link.
    FileHelpers::ReplaceFile(victim, planted, 0644);
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(FPath).constData()), 0);

    FLedger.Load();
    // Load refused the link, so the planted section never reached memory, and the one error line
    // reports it.
    EXPECT_TRUE(FLedger.Section(QStringLiteral("adapterKillSwitch")).is_null()); // not followed
    EXPECT_EQ(Log->Matching(QStringLiteral("Unreadable network state ledger")).size(), 1);
    EXPECT_TRUE(QFileInfo(FPath + QStringLiteral(".bad")).isSymLink()); // the link itself set aside

    // The first write puts a regular file where the link was and leaves the target's bytes as they
    // were.
    ASSERT_TRUE(FLedger.SetSection(QStringLiteral("connected"), true));
    EXPECT_EQ(FileHelpers::ReadFile(victim), planted);
    EXPECT_TRUE(S_ISREG(ModeOf(FPath)));
    EXPECT_EQ(Reread(QStringLiteral("connected")), Json(true));
}

TEST_F(NetworkStateTest, ACorruptLedgerIsSetAsideAndTheServiceGoesOn) {
    // Each case is read by a fresh ledger. The "too large" content is MaxLedgerBytes + 1 blanks:
    // valid as whitespace, so only its size can make Load reject it.
    const std::pair<const char*, QByteArray> cases[] = {
        {"not JSON", "{\"adapterKillSwitch\": "},
        {"not an object", "[1, 2]"},
        {"binary", QByteArray("\x00\xff\x01", 3)},
        {"too large", QByteArray(TNetworkStateLedger::MaxLedgerBytes + 1, ' ')},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        Log->Clear();
        // A .bad file left by the previous case is removed, so the check below reads this case's
        // content.
        QFile::remove(FPath + QStringLiteral(".bad"));
        FileHelpers::ReplaceFile(FPath, content, 0600);
        TNetworkStateLedger ledger;
        ledger.FLog = Log;
        ledger.Load();
        // Exactly one error line per rejected file. On failure the whole log is printed with the
        // assertion.
        EXPECT_EQ(Log->Lines(TLogLevel::Error).size(), 1) << qPrintable(Log->Lines().join('\n'));
        // The file was moved aside, not copied: nothing is left at FPath, and the .bad file holds
        // the bytes unchanged.
        EXPECT_FALSE(QFileInfo::exists(FPath));
        EXPECT_EQ(FileHelpers::ReadFile(FPath + QStringLiteral(".bad")), content);
        // After the file is set aside, the ledger starts empty and its next write succeeds.
        EXPECT_TRUE(ledger.SetSection(QStringLiteral("connected"), true));
        EXPECT_EQ(Reread(QStringLiteral("connected")), Json(true));
    }
}

TEST_F(NetworkStateTest, ALedgerThatCannotBeWrittenIsReportedAndKeptInMemory) {
    FLedger.Load();
    // A folder where the file should be: the write fails whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(FPath));
    // SetSection reports the failed write by returning false.
    EXPECT_FALSE(FLedger.SetSection(QStringLiteral("connected"), true));
    EXPECT_EQ(Log->Matching(QStringLiteral("Cannot write the network state ledger")).size(), 1);
    // The in-memory value keeps the new setting although the file could not be written.
    EXPECT_EQ(FLedger.Section(QStringLiteral("connected")), Json(true));
}

TEST_F(NetworkStateTest, AStagedSectionReachesTheFileWithTheNextWriteOrTheFlushADeferredOneOnlyWithAWrite) {
    FLedger.Load();
    // StageSection changes memory only: Section sees the value at once, but no file is created.
    FLedger.StageSection(QStringLiteral("connected"), "Lab-UDP");
    EXPECT_EQ(FLedger.Section(QStringLiteral("connected")), Json("Lab-UDP"));
    EXPECT_FALSE(QFileInfo::exists(FPath));
    // Carried by the next write of another section.
    EXPECT_TRUE(FLedger.SetSection(QStringLiteral("dns"), Json{{"backend", "file"}}));
    EXPECT_EQ(Reread(QStringLiteral("connected")), Json("Lab-UDP"));

    // Staging null removes the section in memory. The file keeps "Lab-UDP" until the next Flush.
    FLedger.StageSection(QStringLiteral("connected"), nullptr);
    EXPECT_EQ(Reread(QStringLiteral("connected")), Json("Lab-UDP"));
    // Flush writes the staged removal and keeps the dns section that SetSection wrote earlier.
    EXPECT_TRUE(FLedger.Flush());
    EXPECT_TRUE(Reread(QStringLiteral("connected")).is_null());
    EXPECT_EQ(Reread(QStringLiteral("dns")), (Json{{"backend", "file"}}));

    // A flush that fails keeps the section staged: the next one writes it.
    FLedger.StageSection(QStringLiteral("connected"), "Lab-TCP");
    // A directory in place of the file makes the next Flush fail, as in the test above.
    ASSERT_TRUE(QFile::remove(FPath));
    ASSERT_TRUE(QDir().mkpath(FPath));
    EXPECT_FALSE(FLedger.Flush());
    ASSERT_TRUE(QDir().rmdir(FPath));
    // With the directory gone, a second Flush writes the "Lab-TCP" that stayed staged after the
    // first Flush failed.
    EXPECT_TRUE(FLedger.Flush());
    EXPECT_EQ(Reread(QStringLiteral("connected")), Json("Lab-TCP"));
    // Nothing staged: nothing written, a deferred section included; the next write carries that.
    ASSERT_TRUE(QFile::remove(FPath));
    // A deferred section is not written by Flush alone: with nothing staged, Flush returns true
    // and creates no file.
    FLedger.DeferSection(QStringLiteral("dns"), Json{{"backend", "file"}, {"written", "ab"}});
    EXPECT_TRUE(FLedger.Flush());
    EXPECT_FALSE(QFileInfo::exists(FPath));
    // The next SetSection, of another section, carries the deferred dns value into the file.
    EXPECT_TRUE(FLedger.SetSection(QStringLiteral("connected"), "Lab-UDP"));
    EXPECT_EQ(Reread(QStringLiteral("dns")), (Json{{"backend", "file"}, {"written", "ab"}}));
}

// A write aside runs while the owner thread goes on: the next write waits for it, so the file ends with the
// later content; a write aside that fails is reported and written again by the next flush.
TEST_F(NetworkStateTest, AWriteAsideLandsBeforeTheNextWriteAndAFailedOneIsWrittenAgain) {
    FLedger.Load();
    // Twenty rounds repeat the race between a write aside and the owner thread's next write.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        FLedger.StageSection(QStringLiteral("connected"), round);
        // FlushAside writes the staged round off the owner thread. The SetSection right after must
        // wait for it, or the aside write could land last and lose the dns value.
        FLedger.FlushAside();
        EXPECT_TRUE(FLedger.SetSection(QStringLiteral("dns"), Json{{"round", round}}));
        EXPECT_EQ(Reread(QStringLiteral("connected")), Json(round));
        EXPECT_EQ(Reread(QStringLiteral("dns")), (Json{{"round", round}}));
    }
    // The same content again writes nothing.
    ASSERT_TRUE(QFile::remove(FPath));
    // The dns value equals what was last written, so SetSection returns true without writing. The
    // comparison is not against the disk, since the removed file is not recreated.
    EXPECT_TRUE(FLedger.SetSection(QStringLiteral("dns"), Json{{"round", 19}}));
    EXPECT_FALSE(QFileInfo::exists(FPath));

    // A directory at the path makes the aside write fail.
    ASSERT_TRUE(QDir().mkpath(FPath));
    FLedger.StageSection(QStringLiteral("connected"), "Lab-TCP");
    FLedger.FlushAside();
    // Flush after the failed aside write also fails and returns false, and the failure is logged.
    EXPECT_FALSE(FLedger.Flush());
    EXPECT_FALSE(Log->Matching(QStringLiteral("Cannot write the network state ledger")).isEmpty());
    ASSERT_TRUE(QDir().rmdir(FPath));
    // With the directory removed, Flush writes the "Lab-TCP" left staged, together with the dns
    // value from round 19.
    EXPECT_TRUE(FLedger.Flush());
    EXPECT_EQ(Reread(QStringLiteral("connected")), Json("Lab-TCP"));
    EXPECT_EQ(Reread(QStringLiteral("dns")), (Json{{"round", 19}}));
}

// LedgerInteger returns the value only for a JSON integer within [Min, Max]. Floats, even integral
// ones, strings, booleans, null and out-of-range integers give nullopt.
TEST(LedgerIntegerTest, OnlyAnIntegerWithinTheBoundsIsTakenNothingWrapsIntoThem) {
    struct TCase {
        Json Value;
        std::int64_t Min, Max;
        std::optional<std::int64_t> Taken;
    };
    // Worked cases: 01000 is 512, one past 0777, which is 511. 4294967298 is 2^32 + 2, which cut
    // to 32 bits would be 2, inside [1, INT32_MAX]. 2.0 and 1e10 are stored as floating-point
    // values and are refused although both are whole numbers within range.
    const TCase cases[] = {
        {Json(0), 0, 0777, 0},
        {Json(0777), 0, 0777, 0777},
        {Json(01000), 0, 0777, std::nullopt},
        {Json(-1), 0, 0777, std::nullopt},
        {Json(-1), -1, 1, -1},
        // Read as a signed 64-bit number it would be -1.
        {Json(UINT64_MAX), -1, 1, std::nullopt},
        {Json(4294967298u), 1, INT32_MAX, std::nullopt},
        {Json(2.0), 0, 10, std::nullopt},
        {Json(1e10), 0, INT64_MAX, std::nullopt},
        {Json("2"), 0, 10, std::nullopt},
        {Json(true), 0, 10, std::nullopt},
        {Json(), 0, 10, std::nullopt},
    };
    for (const TCase& c : cases) {
        // The case's JSON text labels any failure inside the loop.
        SCOPED_TRACE(c.Value.dump());
        EXPECT_EQ(LedgerInteger(c.Value, c.Min, c.Max), c.Taken);
    }
}

} // namespace
