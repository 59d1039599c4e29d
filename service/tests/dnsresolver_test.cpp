// The resolver-file back end against a damaged or half-written ledger: the mode it restores, and a write that
// fails or a run that ends between recording a write and finishing it. The file is the test's own, under
// QUELMAR_ROOT; the read-only folder is a bind mount in this process's own mount namespace.

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Paths.h"
#include "Quelmar.DNS.Resolver.h"
#include "Quelmar.NetworkState.h"
#include "ServiceTestSupport.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Why the process has no mount namespace of its own; empty when it has one.
std::string GNamespaceProblem;

const QByteArray kOriginal = "# the machine's own\nsearch lab.test\nnameserver 198.18.0.1\n";
constexpr mode_t kOriginalMode = 0640;
const QString kSection = QStringLiteral("dns");

// The folder read-only for everyone, root included, while the object lives.
class TReadOnlyFolder {
public:
    explicit TReadOnlyFolder(const QString& path) : FPath(QFile::encodeName(path)) {
        FMounted = ::mount(FPath.constData(), FPath.constData(), nullptr, MS_BIND, nullptr) == 0;
        if (!FMounted ||
            ::mount(nullptr, FPath.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            FError = std::strerror(errno);
    }
    ~TReadOnlyFolder() {
        if (FMounted) ::umount2(FPath.constData(), 0);
    }
    TReadOnlyFolder(const TReadOnlyFolder&) = delete;
    TReadOnlyFolder& operator=(const TReadOnlyFolder&) = delete;
    // Empty when the folder is read-only.
    const std::string& Error() const { return FError; }

private:
    QByteArray FPath;
    bool FMounted = false;
    std::string FError;
};

class DNSResolverFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(QFileInfo(FPath).path());
        FLedger->FLog = FLog;
    }
    void TearDown() override {
        if (HasFailure())
            for (const QString& line : FLog->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
    }

    // The machine's file as it was before the connection, and a ledger with nothing recorded.
    void Reset() {
        QFile::remove(FLedger->Path());
        FLedger = std::make_shared<TNetworkStateLedger>();
        FLedger->FLog = FLog;
        FRecord = Json::object();
        FBeforeWrite.reset();
        WriteFile(FPath, kOriginal);
        ::chmod(QFile::encodeName(FPath).constData(), kOriginalMode);
        FLog->Clear();
    }
    // Sets the servers as the network control does, keeping each record in the ledger; remembers the record
    // saved last before the file is written, the ledger a run killed during the write leaves.
    void Apply(const QString& server) {
        FBackEnd->Apply({{2, QStringLiteral("lab0"), QStringLiteral("lab0")}}, {IPv4(server)}, FRecord,
                        [this](const Json& record, bool durable) {
                            if (durable)
                                FLedger->SetSection(kSection, record);
                            else
                                FLedger->StageSection(kSection, record);
                            if (record.contains("pending")) FBeforeWrite = record;
                        });
    }
    // The section as the next run reads it.
    Json LedgerOnDisk() const {
        TNetworkStateLedger next;
        next.FLog = FLog;
        next.Load();
        return next.Section(kSection);
    }
    QByteArray FileText() const { return ReadFile(FPath); }
    mode_t FileMode() const {
        struct stat st {};
        return ::lstat(QFile::encodeName(FPath).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    ScopedRoot FRoot;
    const QString FPath = Paths::ResolvConf();
    std::shared_ptr<RecordingLogger> FLog = std::make_shared<RecordingLogger>();
    std::shared_ptr<TNetworkStateLedger> FLedger = std::make_shared<TNetworkStateLedger>();
    std::unique_ptr<IDNSBackEnd> FBackEnd =
        MakeDNSBackEnd(QStringLiteral("file"), QDBusConnection(QStringLiteral("none")), FPath, FLog);
    Json FRecord;
    std::optional<Json> FBeforeWrite;
};

TEST_F(DNSResolverFileTest, OnlyAnIntegerUpTo0777IsRestoredAsTheModeAnythingElseGives0644) {
    struct TCase {
        const char* Name;
        std::optional<Json> Recorded; // nothing: no "mode" at all
        mode_t Restored;
        bool Refused;
    };
    const TCase cases[] = {
        {"0644", Json(0644), 0644, false},
        {"0600", Json(0600), 0600, false},
        {"0777", Json(0777), 0777, false},
        {"0", Json(0), 0, false},
        {"01777", Json(01777), 0644, true},
        {"04755", Json(04755), 0644, true},
        {"4294967295", Json(4294967295u), 0644, true},
        {"2^64-1", Json(UINT64_MAX), 0644, true},
        {"-1", Json(-1), 0644, true},
        {"1e10", Json(1e10), 0644, true},
        {"420.5", Json(420.5), 0644, true},
        {"420.0", Json(420.0), 0644, true},
        {"text", Json("0644"), 0644, true},
        {"missing", std::nullopt, 0644, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        Apply(QStringLiteral("198.18.0.53"));
        if (c.Recorded)
            FRecord["original"]["mode"] = *c.Recorded;
        else
            FRecord["original"].erase("mode");

        FBackEnd->Restore(FRecord, {});
        EXPECT_EQ(FileText(), kOriginal);
        EXPECT_EQ(FileMode(), c.Restored);
        EXPECT_EQ(FLog->Lines(TLogLevel::Warn),
                  c.Refused ? QStringList{"Invalid mode recorded for " + FPath + "; restored as 0644"}
                            : QStringList());
    }
}

TEST_F(DNSResolverFileTest, TheOriginalComesBackAfterAWriteThatFailedOrARunThatEndedDuringIt) {
    if (!GNamespaceProblem.empty()) GTEST_SKIP() << "no mount namespace of our own: " << GNamespaceProblem;
    struct TRow {
        const char* Name;
        bool WriteFails;
        // The ledger as it stood just before the second write, as a run killed then leaves it; else as the
        // second SetDNS left it.
        bool KilledDuringWrite;
    };
    for (const TRow& row : {TRow{"failed", true, false}, TRow{"failed, killed", true, true},
                            TRow{"written", false, false}, TRow{"written, killed", false, true}}) {
        SCOPED_TRACE(row.Name);
        Reset();
        Apply(QStringLiteral("198.18.0.53"));
        const QByteArray first = FileText();
        ASSERT_TRUE(first.contains("nameserver 198.18.0.53\n"));
        if (row.WriteFails) {
            TReadOnlyFolder readOnly(QFileInfo(FPath).path());
            ASSERT_EQ(readOnly.Error(), "");
            EXPECT_THROW(Apply(QStringLiteral("198.18.0.54")), Exception);
            EXPECT_EQ(FileText(), first);
        } else {
            Apply(QStringLiteral("198.18.0.54"));
            EXPECT_TRUE(FileText().contains("nameserver 198.18.0.54\n"));
        }
        ASSERT_TRUE(FBeforeWrite.has_value());
        // The record after the write waits for the next write of the ledger.
        if (!row.KilledDuringWrite) {
            ASSERT_TRUE(FLedger->Flush());
        }
        const Json left = row.KilledDuringWrite ? *FBeforeWrite : LedgerOnDisk();
        if (!row.KilledDuringWrite) {
            // Only "written", as the earlier ledgers have it.
            EXPECT_FALSE(left.contains("pending")) << left.dump();
            EXPECT_TRUE(left.contains("written")) << left.dump();
        }

        FBackEnd->Restore(left, {});
        EXPECT_EQ(FileText(), kOriginal);
        EXPECT_EQ(FileMode(), kOriginalMode);
        EXPECT_TRUE(FLog->Matching(QStringLiteral("changed by someone else")).isEmpty());
    }
}

// A record written ahead of a write that never came finds the machine's file as it was: nothing to restore,
// and no word of someone else. A file that is neither ours nor the original is left alone and said so.
TEST_F(DNSResolverFileTest, AFileStillHoldingTheRecordedOriginalHasNothingToRestore) {
    const QByteArray theirs = "nameserver 198.18.0.77\n";
    struct TCase {
        const char* Name;
        bool WithPending;                    // the servers were known when the record was made
        bool NoFile;                         // the machine had no resolver file
        std::optional<QByteArray> Rewritten; // what someone else put there meanwhile
    };
    const TCase cases[] = {
        {"with its pending text", true, false, std::nullopt},
        {"before the list was known", false, false, std::nullopt},
        {"no file, with its pending text", true, true, std::nullopt},
        {"rewritten by someone else", true, false, theirs},
        {"made by someone else where there was none", false, true, theirs},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        if (c.NoFile) QFile::remove(FPath);
        // The record as it stood before the write; the write itself is undone, as if it never came.
        Apply(QStringLiteral("198.18.0.53"));
        ASSERT_TRUE(FBeforeWrite.has_value());
        Json record = *FBeforeWrite;
        if (!c.WithPending) record.erase("pending");
        if (c.NoFile)
            QFile::remove(FPath);
        else
            WriteFile(FPath, kOriginal);
        ::chmod(QFile::encodeName(FPath).constData(), kOriginalMode);
        if (c.Rewritten) WriteFile(FPath, *c.Rewritten);
        const std::optional<QByteArray> before =
            QFile::exists(FPath) ? std::optional(FileText()) : std::nullopt;
        FLog->Clear();

        FBackEnd->Restore(record, {});
        EXPECT_EQ(QFile::exists(FPath) ? std::optional(FileText()) : std::nullopt, before);
        const QStringList nothing = FLog->Matching(QStringLiteral("nothing to restore"));
        const QStringList someoneElse = FLog->Matching(QStringLiteral("changed by someone else"));
        if (c.Rewritten) {
            EXPECT_EQ(someoneElse, QStringList{FPath + " was changed by someone else; left alone"});
            EXPECT_EQ(nothing, QStringList());
        } else {
            EXPECT_EQ(someoneElse, QStringList());
            EXPECT_EQ(nothing, QStringList{FPath + ": nothing to restore"});
            EXPECT_EQ(FLog->Lines(TLogLevel::Info), QStringList()) << "said above Debug";
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the whole process moves into a mount namespace of its own, where nothing
    // mounted reaches the host's.
    if (::geteuid() != 0)
        GNamespaceProblem = "not root";
    else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GNamespaceProblem = std::strerror(errno);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
