#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "CatalogueTestSupport.h"
#include "FakeProvider.h"
#include "FakeQuelmarService.h"
#include "Quelmar.ProviderDownloads.h"
#include "ServiceTestSupport.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "ZipTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

using TSnapshot = std::map<QString, QByteArray>;

// Every entry below the folder with its type, mode, group and content (a link's target), links not
// followed.
TSnapshot Snapshot(const QString& folder) {
    TSnapshot entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        QByteArray value = QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(st.st_gid) + ' ';
        if (S_ISLNK(st.st_mode))
            value += QFile::encodeName(QFile::symLinkTarget(path));
        else if (S_ISREG(st.st_mode))
            value += ReadFile(path);
        entries[QDir(folder).relativeFilePath(path)] = value;
    }
    return entries;
}

// The content part of a snapshot's value.
QByteArray Content(const QByteArray& value) {
    return value.mid(value.indexOf(' ', value.indexOf(' ') + 1) + 1);
}

QStringList Names(const TSnapshot& snapshot) {
    QStringList names;
    for (const auto& [name, value] : snapshot)
        names << name;
    return names;
}

QByteArray Profile(const QByteArray& remote) {
    return "client\r\nproto udp\r\nremote " + remote + " 1194\r\n";
}

// Whether the lines hold the expected ones in this order (others may come between).
bool InOrder(const QStringList& lines, const QStringList& expected) {
    qsizetype at = 0;
    for (const QString& line : lines)
        if (at < expected.size() && line == expected[at]) ++at;
    return at == expected.size();
}

// The refresh as the controller sets it up: a real catalogue over an old set of profiles (with a private
// profile, its copy in Custom.Servers and a link there), the real server metrics, the fake provider as
// every endpoint, notifications recorded.
class ProfileRefreshTest : public ::testing::Test {
protected:
    ProfileRefreshTest() {
        Catalogue.WriteFixtureProfiles();
        WriteFile(File("OpenVPN-Configs.zip"), "the old archive");
        WriteFile(File("US-Stunnel-1.zip"), "a stunnel archive");
        QDir().mkpath(Custom());
        // As installed: a start leaves it so.
        ::chmod(QFile::encodeName(Custom()).constData(), 03775);
        WriteFile(QDir(Custom()).filePath("Zprivate-Home.ovpn"), ReadFile(File("Zprivate-Home.ovpn")));
        WriteFile(Catalogue.TempFolder() + "/secret.txt", "not a profile");
        ::symlink(QFile::encodeName(Catalogue.TempFolder() + "/secret.txt").constData(),
                  QFile::encodeName(QDir(Custom()).filePath("Linked.ovpn")).constData());
        Servers->GetServers();

        Cfg->SetValue(TConfigItemID::VPNConfigProviders,
                      Variant(Provider.Url(TProviderPort::Https, "OpenVPN-Configs.zip")));
        Cfg->SetValue(TConfigItemID::ServerLoadProviders,
                      Variant(Provider.Url(TProviderPort::Https, "connections.php")));
        Cfg->SetValue(TConfigItemID::StunnelConfigURLs,
                      Variant(Provider.Url(TProviderPort::Https, "downloads/stunnel-win/{0}.zip")));
        Local->SetValue("LocalIP", Variant("198.18.0.2"));
        Local->SetValue("PublicIP", Variant("198.18.0.2"));
        Provider.Put("OpenVPN-Configs.zip", NewArchive);
        Provider.Put("connections.php", "10.5.0.1: 42<br>");
        Provider.Put("downloads/stunnel-win/New-Stunnel.zip",
                     MakeZip({{"New-Stunnel/stunnel.conf", "client = yes\n"}}));

        Metrics->FLog = Log;
        Metrics->FCfg = Cfg;
        Metrics->FLocalCfg = Local;
        Metrics->FPrvServers = Servers;
        Metrics->FSvc = Svc;
        Metrics->FFetcher = std::make_shared<THttpFetcher>(Log);
        Metrics->FServerListFileOp = FileOp;

        Downloads.FLog = Log;
        Downloads.FCfg = Cfg;
        Downloads.FLocalCfg = Local;
        Downloads.FPrvServers = Servers;
        Downloads.FSvc = Svc;
        Downloads.FMetrics = Metrics;
        Downloads.FServerListFileOp = FileOp;
        Downloads.OnUpdateServersPing = [this] { ++Pings; };
        Downloads.FRefreshDelayMs = 20;
        Downloads.FFetchOptions.ConnectTimeout = std::chrono::milliseconds(2000);
        Downloads.FFetchOptions.StreamTimeout = std::chrono::milliseconds(3000);
        Downloads.FUnpackOptions.MaxEntryBytes = 1 << 20;
    }

    QString Config() { return Catalogue.ProfileFolder(); }
    QString Custom() { return Config() + "/Custom.Servers"; }
    QString File(const QString& name) { return Config() + "/" + name; }

    // Runs one refresh and serves the owner thread until it has ended, and the deletion of the backup that
    // follows one that replaced the profiles too.
    void Refresh() {
        const qsizetype replaced = Log->Count("Config files successfully updated");
        const qsizetype deleted = BackupDeletions();
        const TRefreshTaskPtr task = Downloads.ReloadServersAsync();
        ASSERT_TRUE(task);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !Downloads.FDownloadTask; })) << Seen();
        if (Log->Count("Config files successfully updated") > replaced) {
            ASSERT_TRUE(ProcessEventsUntil([&] { return BackupDeletions() > deleted; })) << Seen();
        }
        ProcessEventsFor(50);
    }
    // The deletions of backups that have ended, done or failed.
    qsizetype BackupDeletions() const {
        return Log->Count("Backup of the last configurations deleted") +
               Log->Matching("Cannot delete the backup of the last configurations").size();
    }
    std::vector<std::pair<std::int32_t, QString>> Notes() const {
        std::vector<std::pair<std::int32_t, QString>> notes;
        for (const auto& n : Svc->Notifications())
            notes.emplace_back(n.Code, n.Msg);
        return notes;
    }
    // What a refresh may leave behind besides the profile folder.
    QStringList Leftovers() {
        QStringList left =
            QDir(Config()).entryList({"Backup.*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
        left += QDir(Catalogue.TempFolder()).entryList({"OpenVPN-Configs*"}, QDir::AllEntries | QDir::Hidden);
        return left;
    }
    std::string Seen() const { return Log->Lines().join(u'\n').toStdString(); }

    TCatalogueFixture Catalogue;
    TFakeProvider Provider;
    const std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    const IWritableConfigurationPtr Cfg = Catalogue.Config;
    const IObservableDynamicConfigurationPtr Local =
        Catalogue.Container().Resolve<IObservableDynamicConfiguration>();
    const TOpenVPNServersProviderPtr Servers = Catalogue.Catalogue();
    const std::shared_ptr<TFakeQuelmarService> Svc = std::make_shared<TFakeQuelmarService>();
    const std::shared_ptr<std::mutex> FileOp = std::make_shared<std::mutex>();
    const TServerMetricsPtr Metrics = std::make_shared<TServerMetrics>();
    const QByteArray NewArchive = MakeZip({{"Alpha-Stockholm.ovpn", Profile("10.5.0.1")},
                                           {"New-Stunnel.ovpn", Profile("10.5.0.2")},
                                           {"new-ca.crt", "CA"}});
    int Pings = 0;
    TProviderDownloads Downloads;
};

TEST_F(ProfileRefreshTest, ARefreshReplacesTheProfilesAndTellsTheClients) {
    // As installed: the folder's group, not root's, is the one each new file must carry.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(Config()).constData(), uid_t(-1), 65534), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(Config()).constData(), 03775), 0);
    }
    const TSnapshot before = Snapshot(Config());
    Refresh();
    // The stunnel walk that follows caches the new server's archive: the folder is looked at once it ended
    // (its scope's entry and exit lines).
    ASSERT_TRUE(ProcessEventsUntil([&] { return Log->Count("UpdateStunnelConfig") == 2; })) << Seen();
    const TSnapshot after = Snapshot(Config());

    EXPECT_EQ(Names(after),
              QStringList({"Alpha-Stockholm.ovpn", "Custom.Servers", "Custom.Servers/Linked.ovpn",
                           "Custom.Servers/Zprivate-Home.ovpn", "New-Stunnel.ovpn", "New-Stunnel.zip",
                           "OpenVPN-Configs.zip", "ServerProperties.cache", "US-Stunnel-1.zip",
                           "Zprivate-Home.ovpn", "new-ca.crt"}))
        << Seen();
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(Config()).constData(), &folder), 0);
    for (const QString name :
         {"Alpha-Stockholm.ovpn", "new-ca.crt", "OpenVPN-Configs.zip", "Zprivate-Home.ovpn"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(File(name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | 0664) << name.toStdString();
        EXPECT_EQ(st.st_gid, folder.st_gid) << name.toStdString();
    }
    EXPECT_EQ(ReadFile(File("OpenVPN-Configs.zip")), NewArchive);
    EXPECT_EQ(after.at("Zprivate-Home.ovpn").split(' ').last(),
              before.at("Zprivate-Home.ovpn").split(' ').last());
    // The properties cache stays in place (the new loads are saved into it).
    for (const QString name : {"US-Stunnel-1.zip", "Custom.Servers/Linked.ovpn"})
        EXPECT_EQ(after.at(name), before.at(name)) << name.toStdString();
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();

    const QString temp = Log->Matching("Unpacked to ").value(0).mid(QStringLiteral("Unpacked to ").size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/OpenVPN-Configs\\.\\d{12}$")).match(temp).hasMatch())
        << temp.toStdString();
    EXPECT_TRUE(
        InOrder(Log->Lines(), {"Starting download task", "Updating server config files...", "Delay 30 sec",
                               "Downloaded OpenVPN-Configs.zip", "Unpacked to " + temp,
                               "Config files successfully updated", "Finished download task"}))
        << Seen();

    const auto notes = Notes();
    ASSERT_GE(notes.size(), 3u) << Seen();
    EXPECT_EQ(notes[0], std::make_pair(37, QStringLiteral("*")));
    EXPECT_EQ(notes[1], std::make_pair(14, QStringLiteral("False")));
    EXPECT_EQ(notes[2],
              std::make_pair(37, QStringLiteral("[{\"Name\":\"Alpha-Stockholm\",\"Ping\":-1,\"Usr\":42}]")));
    EXPECT_EQ(Pings, 1);
    const QStringList listed = TCatalogueFixture::Names(Servers->GetServers());
    EXPECT_TRUE(listed.contains("Alpha-Stockholm") && listed.contains("New-Stunnel") &&
                listed.contains("Zprivate-Home") && !listed.contains("Germany-Frankfurt"))
        << listed.join(' ').toStdString();
    // The stunnel configurations of the new set are fetched after the clients heard of it.
    EXPECT_TRUE(QFile::exists(Catalogue.TempFolder() + "/New-Stunnel/stunnel.conf")) << Seen();
}

// The backup of the old set goes after the refresh: its deletion, held at its first file until the test lets
// it go on, keeps neither the profile folder's lock nor the refresh, so the refresh's follow-up has run and
// a load update can take the lock meanwhile.
TEST_F(ProfileRefreshTest, TheBackupIsDeletedAfterTheRefreshOutsideTheLock) {
    struct THold {
        std::promise<void> Reached, Released;
        std::shared_future<void> Go = Released.get_future().share();
        std::atomic<bool> First{true}, Gone{false};
        void Release() {
            if (!Gone.exchange(true)) Released.set_value();
        }
    };
    const auto hold = std::make_shared<THold>();
    Downloads.FSwapStep = [hold](TSwapStep step) {
        if (step != TSwapStep::RemovingBackup || !hold->First.exchange(false)) return;
        hold->Reached.set_value();
        hold->Go.wait();
    };
    // Let go whatever happens below, so that the deletion can end before the fixture goes.
    const std::shared_ptr<void> release(nullptr, [hold](void*) { hold->Release(); });
    const std::future<void> reached = hold->Reached.get_future();

    ASSERT_TRUE(Downloads.ReloadServersAsync());
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << Seen();
    EXPECT_FALSE(Downloads.FDownloadTask);
    EXPECT_TRUE(InOrder(Log->Lines(), {"Config files successfully updated", "Finished download task"}))
        << Seen();
    const auto notes = Notes();
    ASSERT_GE(notes.size(), 3u) << Seen();
    EXPECT_EQ(notes[0], std::make_pair(37, QStringLiteral("*")));
    EXPECT_EQ(notes[2].first, 37);
    {
        std::unique_lock lock(*FileOp, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
    }
    EXPECT_EQ(QDir(Config()).entryList({"Backup.*"}, QDir::Dirs | QDir::Hidden).size(), 1);
    EXPECT_FALSE(Log->Contains("Backup of the last configurations deleted"));

    hold->Release();
    ASSERT_TRUE(ProcessEventsUntil([&] { return BackupDeletions() == 1; })) << Seen();
    EXPECT_TRUE(Log->Contains("Backup of the last configurations deleted")) << Seen();
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
}

TEST_F(ProfileRefreshTest, OneRefreshAtATimeAndNoneWithoutTheNetwork) {
    Downloads.FRefreshDelayMs = 200;
    const TRefreshTaskPtr first = Downloads.ReloadServersAsync();
    ASSERT_TRUE(first);
    EXPECT_EQ(Downloads.ReloadServersAsync(), first);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Downloads.FDownloadTask; })) << Seen();
    EXPECT_EQ(Log->Count("Starting download task"), 1);
    EXPECT_EQ(Provider.RequestedPaths().count("OpenVPN-Configs.zip"), 1);

    Local->SetValue("LocalIP", Variant(""));
    EXPECT_FALSE(Downloads.ReloadServersAsync());
    EXPECT_FALSE(Downloads.FDownloadTask);
    EXPECT_EQ(Log->Count("Starting download task"), 1);
    EXPECT_TRUE(Log->Contains("Network check result: Network unreachable"));
}

TEST_F(ProfileRefreshTest, NoPingWhileATunnelIsUp) {
    Local->SetValue("PublicIP", Variant("198.18.0.77"));
    Refresh();
    EXPECT_TRUE(Log->Contains("Config files successfully updated")) << Seen();
    EXPECT_EQ(Pings, 0);
}

// Custom.Servers is its users' folder. Where the kernel lets anyone link to any file
// (fs.protected_hardlinks=0), a user may give a file of root's a second name there (root makes the link
// here); a user may also place a file over the profiles' bound. The swap copies every private
// profile into the profile folder, readable by all: none of these is read or copied, a warning names it, and
// the refresh goes on.
TEST_F(ProfileRefreshTest, WhatIsNoProfileAmongThePrivateProfilesIsNeverCopiedOutNorStopsTheRefresh) {
    const QString secret = Catalogue.TempFolder() + "/shadow";
    WriteFile(secret, "root:$6$not-for-the-group:19000:0:99999:7:::\n");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    struct Case {
        const char* name;
        std::function<void(const QByteArray& path)> plant;
        QString why;
    } cases[] = {
        {"a second name of root's file",
         [&](const QByteArray& path) { ASSERT_EQ(::link(QFile::encodeName(secret).constData(), path), 0); },
         "it has more than one link"},
        {"a file over the bound",
         [](const QByteArray& path) {
             QFile file(QFile::decodeName(path));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_TRUE(file.resize((1 << 20) + 1));
         },
         "it is not a regular file of at most 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString planted = QDir(Custom()).filePath("Planted.ovpn");
        ::unlink(QFile::encodeName(planted).constData());
        c.plant(QFile::encodeName(planted));
        Log->Clear();

        Refresh();
        EXPECT_TRUE(Log->Contains("Config files successfully updated")) << Seen();
        EXPECT_FALSE(QFileInfo::exists(File("Planted.ovpn")));
        EXPECT_EQ(ReadFile(File("Zprivate-Home.ovpn")),
                  ReadFile(QDir(Custom()).filePath("Zprivate-Home.ovpn")));
        EXPECT_EQ(Log->Lines(TLogLevel::Warn),
                  QStringList{"Private profile \"" + planted + "\" skipped: " + c.why})
            << Seen();
        EXPECT_FALSE(QString::fromUtf8(Seen()).contains("not-for-the-group"));
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    }
}

// Any user of the profile folder may make folders there under the names that the backups of the coming
// refreshes would take. A refresh makes its backup under a name of its own beside them and leaves theirs
// as they are, and the next start passes them over without a warning.
TEST_F(ProfileRefreshTest, BackupNamesTakenBeforehandStopNoRefresh) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders are another user's";
    QStringList planted;
    const QDateTime now = QDateTime::currentDateTime();
    for (int second = -2; second <= 300; ++second) {
        planted << "Backup" + now.addSecs(second).toString(".yyMMddHHmmss");
        const QByteArray path = QFile::encodeName(File(planted.last()));
        ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
        ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    }
    const auto backups = [&] {
        return QDir(Config()).entryList({"Backup.*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    };
    // The swap's own, as it stands when the journal says done.
    std::mutex lock;
    QStringList made;
    Downloads.FSwapStep = [&](TSwapStep step) {
        if (step != TSwapStep::Done) return;
        std::lock_guard guard(lock);
        for (const QString& name : backups())
            if (!planted.contains(name)) made << name;
    };

    Refresh();
    EXPECT_TRUE(Log->Contains("Config files successfully updated")) << Seen();
    EXPECT_TRUE(TCatalogueFixture::Names(Servers->GetServers()).contains("Alpha-Stockholm"));
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
        const auto match =
            QRegularExpression(QStringLiteral("^(Backup\\.\\d{12})\\.[0-9a-f]{16}$")).match(made[0]);
        EXPECT_TRUE(match.hasMatch() && planted.contains(match.captured(1))) << made[0].toStdString();
    }
    planted.sort();
    EXPECT_EQ(backups(), planted);
    EXPECT_TRUE(Log->Lines(TLogLevel::Warn).isEmpty()) << Seen();

    Log->Clear();
    const TSnapshot before = Snapshot(Config());
    Downloads.FirstRunUnpackConfigFiles();
    EXPECT_EQ(Snapshot(Config()), before);
    EXPECT_TRUE(Log->Lines(TLogLevel::Warn).isEmpty()) << Seen();
}

TEST_F(ProfileRefreshTest, AFailedRefreshLeavesTheProfileFolderAsItWas) {
    Downloads.FFetchOptions.StreamTimeout = std::chrono::milliseconds(1500);
    const QByteArray payload = Profile("10.9.9.9").repeated(20);
    QByteArray corrupt = MakeZip({{"Alpha.ovpn", payload, 0, false, true}});
    corrupt[corrupt.indexOf(payload) + 10] = 'X';
    const QString served = Provider.Url(TProviderPort::Https, "OpenVPN-Configs.zip");
    const struct {
        const char* Name;
        QByteArray Archive{}; // empty: the new archive
        QString Urls{};       // empty: the provider's
        const char* Action = "";
    } cases[] = {
        {"every URL answers 404",
         {},
         served + "\r\n" + Provider.Url(TProviderPort::Https, "mirror.zip"),
         "status 404"},
        {"a redirect", {}, {}, "redirect https://localhost/OpenVPN-Configs.zip"},
        {"a wrong certificate", {}, Provider.Url(TProviderPort::SecondCa, "OpenVPN-Configs.zip")},
        {"a stalled server", {}, {}, "stall"},
        {"a truncated archive", NewArchive.left(NewArchive.size() / 2)},
        {"a corrupt entry", corrupt},
        {"an entry ../x", MakeZip({{"Alpha.ovpn", Profile("10.5.0.1")}, {"../x", "x"}})},
        {"a link entry",
         MakeZip({{"Alpha.ovpn", Profile("10.5.0.1")}, {"ca.crt", "/etc/shadow", S_IFLNK | 0777}})},
        {"a decompression bomb",
         MakeZip({{"Alpha.ovpn", Profile("10.5.0.1")}, {"bomb.crt", QByteArray(4 << 20, 0)}})},
        {"no profiles", MakeZip({{"readme.txt", "nothing here"}})},
        {"a file in place of Custom.Servers", MakeZip({{"Alpha.ovpn", Profile("10.5.0.1")},
                                                       {"Custom.Servers", "x"},
                                                       {"Zulu.ovpn", Profile("10.5.0.3")}})},
    };
    const TSnapshot before = Snapshot(Config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Log->Clear();
        Provider.Put("OpenVPN-Configs.zip", c.Archive.isEmpty() ? NewArchive : c.Archive);
        Provider.Answer("OpenVPN-Configs.zip", QString::fromLatin1(c.Action));
        Cfg->SetValue(TConfigItemID::VPNConfigProviders, Variant(c.Urls.isEmpty() ? served : c.Urls));

        Refresh();
        EXPECT_EQ(Snapshot(Config()), before);
        EXPECT_EQ(Log->Matching("Error updating VPN config files: ").size(), 1) << Seen();
        EXPECT_TRUE(InOrder(Log->Lines(), {"Last configurations restored", "Finished download task"}))
            << Seen();
        EXPECT_TRUE(Svc->Notifications().empty());
        EXPECT_EQ(Pings, 0);
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    }
}

TEST_F(ProfileRefreshTest, CancellingEndsTheRefreshBeforeAnythingMoves) {
    const TSnapshot before = Snapshot(Config());
    const struct {
        const char* Name;
        int DelayMs;
        const char* Action;
    } cases[] = {{"during the delay", 60000, ""}, {"during a stalled download", 0, "stall"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Log->Clear();
        Downloads.FRefreshDelayMs = c.DelayMs;
        Provider.Answer("OpenVPN-Configs.zip", QString::fromLatin1(c.Action));
        ASSERT_TRUE(Downloads.ReloadServersAsync());
        if (c.DelayMs == 0)
            ASSERT_TRUE(ProcessEventsUntil(
                [&] { return Provider.RequestedPaths().contains("OpenVPN-Configs.zip"); }));
        else
            ProcessEventsFor(50);
        {
            TDeadlockGuard guard("CancelRefresh");
            EXPECT_TRUE(Downloads.CancelRefresh(Guard));
        }
        EXPECT_TRUE(ProcessEventsUntil([&] { return !Downloads.FDownloadTask; }));
        ProcessEventsFor(50);
        EXPECT_EQ(Snapshot(Config()), before);
        EXPECT_TRUE(Log->Contains("Finished download task")) << Seen();
        EXPECT_TRUE(Log->Matching("Error updating").isEmpty()) << Seen();
        EXPECT_TRUE(Svc->Notifications().empty());
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    }
}

TEST_F(ProfileRefreshTest, ASwapKilledAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
    // The private profile's copy differs from the one in the profile folder, so that either set shows.
    WriteFile(QDir(Custom()).filePath("Zprivate-Home.ovpn"), Profile("10.16.0.41"));
    const TSnapshot before = Snapshot(Config());
    TSnapshot expectedNew = before;
    for (const QString& name : Names(before))
        if (!name.contains('/') && (name.endsWith(".ovpn") || name.endsWith(".crt"))) expectedNew.erase(name);
    const auto content = [](const TSnapshot& snapshot) {
        std::map<QString, QByteArray> contents;
        for (const auto& [name, value] : snapshot)
            contents[name] = Content(value);
        return contents;
    };
    auto newContent = content(expectedNew);
    newContent["Alpha-Stockholm.ovpn"] = Profile("10.5.0.1");
    newContent["new-ca.crt"] = "CA";
    newContent["OpenVPN-Configs.zip"] = "the new archive";
    newContent["Zprivate-Home.ovpn"] = Profile("10.16.0.41");

    // The last two steps leave the new set; each earlier one the old set, the start of the next round.
    const char* const steps[] = {"BeforeFirstMove", "MovingOut", "PhaseChange",   "MovingIn",
                                 "PrivateBack",     "Done",      "RemovingBackup"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        Log->Clear();
        const QString incoming = Catalogue.TempFolder() + "/incoming";
        QDir(incoming).removeRecursively();
        QDir().mkpath(incoming);
        WriteFile(incoming + "/Alpha-Stockholm.ovpn", Profile("10.5.0.1"));
        WriteFile(incoming + "/new-ca.crt", "CA");
        WriteFile(incoming + "/OpenVPN-Configs.zip", "the new archive");

        QProcess helper;
        helper.start(TestBinFolder() + "/profile_swap_kill",
                     {Config(), Custom(), incoming, File(QStringLiteral("Backup.%1").arg(step)),
                      "OpenVPN-Configs.zip", step});
        ASSERT_TRUE(helper.waitForFinished(Guard));
        ASSERT_EQ(helper.exitStatus(), QProcess::CrashExit) << helper.readAllStandardError().toStdString();

        Downloads.FirstRunUnpackConfigFiles();
        if (QLatin1String(step) == QLatin1String("Done") ||
            QLatin1String(step) == QLatin1String("RemovingBackup")) {
            EXPECT_EQ(content(Snapshot(Config())), newContent) << Seen();
            EXPECT_FALSE(Log->Contains("Last configurations restored"));
        } else {
            EXPECT_EQ(Snapshot(Config()), before) << Seen();
            EXPECT_TRUE(Log->Contains("Last configurations restored")) << Seen();
        }
        EXPECT_TRUE(QDir(Config()).entryList({"Backup.*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }
}

TEST_F(ProfileRefreshTest, BackupFoldersThatAreNotTheServicesOwnAreLeftAlone) {
    // Each would move "Alpha.ovpn" back and delete the profile its journal names, were it trusted.
    const auto plant = [&](const QString& folder, mode_t mode) {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), mode);
        WriteFile(folder + "/.journal", "moving-in\nGermany-Frankfurt.ovpn\n");
        WriteFile(folder + "/Alpha.ovpn", Profile("10.6.6.6"));
        return folder;
    };
    const QString elsewhere = plant(Catalogue.TempFolder() + "/proper", 0700);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                        QFile::encodeName(File("Backup.link")).constData()),
              0);
    plant(File("Backup.group"), 0770);
    const QString owner = plant(File("Backup.owner"), 0700);
    ASSERT_EQ(::chown(QFile::encodeName(owner).constData(), 65534, 65534), 0);
    const QString journalOwner = plant(File("Backup.journal-owner"), 0700);
    ASSERT_EQ(::chown(QFile::encodeName(journalOwner + "/.journal").constData(), 65534, 65534), 0);
    const QString linked = plant(File("Backup.journal-linked"), 0700);
    ASSERT_EQ(::link(QFile::encodeName(linked + "/.journal").constData(),
                     QFile::encodeName(Catalogue.TempFolder() + "/journal-link").constData()),
              0);
    const TSnapshot before = Snapshot(Config());

    Downloads.FirstRunUnpackConfigFiles();
    EXPECT_EQ(Snapshot(Config()), before);
    const struct {
        const char* Name;
        TLogLevel Level;
    } cases[] = {
        // Not the service's own: any user of the profile folder may make such an entry, at will.
        {"Backup.link", TLogLevel::Debug},
        {"Backup.group", TLogLevel::Debug},
        {"Backup.owner", TLogLevel::Debug},
        // The service's own, which it cannot recover.
        {"Backup.journal-owner", TLogLevel::Warn},
        {"Backup.journal-linked", TLogLevel::Warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString named = QStringLiteral("\"%1\"").arg(File(c.Name));
        EXPECT_EQ(Log->Lines().filter(named).size(), 1) << Seen();
        EXPECT_EQ(Log->Lines(c.Level).filter(named).size(), 1) << Seen();
    }
    EXPECT_FALSE(Log->Contains("Last configurations restored"));
}

TEST_F(ProfileRefreshTest, TheFirstRunUnpacksTheShippedArchiveIntoAnEmptyFolder) {
    for (const QString& name : QDir(Config()).entryList({"*.ovpn", "*.crt"}, QDir::Files))
        QFile::remove(File(name));
    const struct {
        const char* Name;
        QByteArray Archive; // empty: none
        bool Profile;       // a profile in place beforehand
        QStringList Unpacked;
        const char* Error;
    } cases[] = {
        {"a profile in place", NewArchive, true, {}, ""},
        {"no archive", {}, false, {}, "Config files not found: "},
        {"an unsafe archive",
         MakeZip({{"Alpha.ovpn", Profile("10.5.0.1")}, {"../x", "x"}}),
         false,
         {},
         "Failed to unpack config files"},
        {"the shipped archive",
         NewArchive,
         false,
         {"Alpha-Stockholm.ovpn", "New-Stunnel.ovpn", "new-ca.crt"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Log->Clear();
        QFile::remove(File("OpenVPN-Configs.zip"));
        if (!c.Archive.isEmpty()) WriteFile(File("OpenVPN-Configs.zip"), c.Archive);
        if (c.Profile) WriteFile(File("Mine.ovpn"), Profile("10.7.0.1"));
        const TSnapshot before = Snapshot(Config());

        Downloads.FirstRunUnpackConfigFiles();
        QStringList added;
        for (const auto& [name, value] : Snapshot(Config()))
            if (!before.contains(name)) added << name;
        EXPECT_EQ(added, c.Unpacked);
        const QString error = QString::fromLatin1(c.Error);
        EXPECT_EQ(Log->Lines(TLogLevel::Error).filter(error).size(), error.isEmpty() ? 0 : 1) << Seen();
        if (error.startsWith("Config files not found")) {
            EXPECT_TRUE(Log->Contains(error + File("OpenVPN-Configs.zip"))) << Seen();
        }
        EXPECT_EQ(Log->Contains("Unpacking OpenVPN config files..."), !c.Archive.isEmpty() && !c.Profile);
        QFile::remove(File("Mine.ovpn"));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(File("Alpha-Stockholm.ovpn")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0664);
}

// A member of the profile folder's group, played by nobody: the folder is given nobody's group. The member's
// program watches and renames entries in the profile folder as any member may; what a link of its own
// points at is a folder of root's outside the profile folder, with files a swap or roll-back through the
// link would take, and a journal that would pass every check were the link followed.
class ProfileMemberTest : public ProfileRefreshTest {
protected:
    static constexpr uid_t Member = 65534;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the member runs under another user";
        // The member reaches the profile folder, as the manager's users do.
        for (QString folder = Config(); folder.size() >= qEnvironmentVariable("QUELMAR_ROOT").size();
             folder = QFileInfo(folder).path())
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        ASSERT_EQ(::chown(QFile::encodeName(Config()).constData(), 0, Member), 0);
        SetFolderMode(02775);
        QDir().mkpath(Outside());
        ASSERT_EQ(::chmod(QFile::encodeName(Outside()).constData(), 0700), 0);
        WriteFile(Outside() + "/.journal", "moving-in\nGermany-Frankfurt.ovpn\n");
        for (const char* name : {"passwd", "Alpha.ovpn", "root.crt", "OpenVPN-Configs.zip"})
            WriteFile(Outside() + "/" + name, QByteArray("outside: ") + name);
        OutsideBefore = Snapshot(Outside());
        Before = Snapshot(Config());
        WriteIncoming();
    }

    // Sticky or not: without the bit a member may rename root's entries too.
    void SetFolderMode(mode_t mode) {
        ASSERT_EQ(::chmod(QFile::encodeName(Config()).constData(), mode), 0);
    }
    QString Outside() { return Catalogue.TempFolder() + "/outside"; }
    QString Incoming() { return Catalogue.TempFolder() + "/incoming"; }
    void WriteIncoming() {
        QDir(Incoming()).removeRecursively();
        QDir().mkpath(Incoming());
        WriteFile(Incoming() + "/Alpha-Stockholm.ovpn", Profile("10.5.0.1"));
        WriteFile(Incoming() + "/new-ca.crt", "CA");
        WriteFile(Incoming() + "/OpenVPN-Configs.zip", "the new archive");
    }

    // The profile folder's own regular files (not those of the private profiles' folder, not hidden) with
    // their content.
    static std::map<QString, QByteArray> RegularFiles(const TSnapshot& snapshot) {
        std::map<QString, QByteArray> files;
        for (const auto& [name, value] : snapshot)
            if (!name.contains('/') && !name.startsWith('.') &&
                S_ISREG(value.left(value.indexOf(' ')).toUInt(nullptr, 8)))
                files[name] = Content(value);
        return files;
    }
    std::map<QString, QByteArray> Profiles() { return RegularFiles(Snapshot(Config())); }
    std::map<QString, QByteArray> OldProfiles() { return RegularFiles(Before); }
    std::map<QString, QByteArray> NewProfiles() {
        std::map<QString, QByteArray> files = OldProfiles();
        for (auto it = files.begin(); it != files.end();)
            it = it->first.endsWith(".ovpn") || it->first.endsWith(".crt") ? files.erase(it) : std::next(it);
        files["Alpha-Stockholm.ovpn"] = Profile("10.5.0.1");
        files["new-ca.crt"] = "CA";
        files["OpenVPN-Configs.zip"] = "the new archive";
        files["Zprivate-Home.ovpn"] = ReadFile(QDir(Custom()).filePath("Zprivate-Home.ovpn"));
        return files;
    }
    // Back to the old set: what the member left goes (never through a link), the old files come back.
    void ResetProfileFolder() {
        const FileHelpers::TFd config(FileHelpers::OpenFolder(Config()));
        for (const QString& name : TShell::ListFolderAt(config.Get(), "*", saAnyFile))
            if (name != "Custom.Servers") {
                ASSERT_EQ(TShell::DeleteAt(config.Get(), name), 0) << name.toStdString();
            }
        for (const auto& [name, value] : OldProfiles())
            WriteFile(File(name), value);
        WriteIncoming();
    }
    // Runs the member's program once, as the member; what it printed.
    QString MemberOnce() {
        ChildProcess member("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        TestBinFolder() + "/profile_member", Config(), Outside(), "once"});
        const QString line = member.ReadLine();
        member.Wait();
        return line;
    }

    TSnapshot OutsideBefore;
    TSnapshot Before;
};

TEST_F(ProfileMemberTest, ALinkInPlaceOfTheBackupAtAnyStepTouchesNothingOutside) {
    const char* const steps[] = {"BeforeFirstMove", "MovingOut", "PhaseChange",   "MovingIn",
                                 "PrivateBack",     "Done",      "RemovingBackup"};
    for (const mode_t mode : {02775, 03775}) {
        SetFolderMode(mode);
        const bool sticky = mode & S_ISVTX;
        for (int at = 0; at < 7; ++at) {
            // The swap goes on after the member's move, or fails there and is restored.
            for (const bool fail : {false, true}) {
                SCOPED_TRACE(QStringLiteral("mode %1, %2 at %3")
                                 .arg(QString::number(mode, 8), fail ? "failing" : "going on", steps[at])
                                 .toStdString());
                ResetProfileFolder();
                Log->Clear();
                const QString backup = QStringLiteral("Backup.%1").arg(steps[at]);
                const FileHelpers::TFd incoming(FileHelpers::OpenFolder(Incoming()));
                TProfileSwap swap({Config(), Custom(), "OpenVPN-Configs.zip"}, incoming.Get(), backup, Log);
                QString member;
                swap.Step = [&](TSwapStep step) {
                    // The first time only: a step of moving comes once for each file.
                    if (int(step) != at || !member.isEmpty()) return;
                    member = MemberOnce();
                    if (fail) throw Exception("stopped here");
                };
                try {
                    swap.Run();
                    swap.RemoveBackup();
                } catch (const std::exception&) {
                    swap.Restore();
                }

                EXPECT_EQ(member, sticky ? "refused " + backup + ": Operation not permitted" : "stole " + backup);
                EXPECT_EQ(Snapshot(Outside()), OutsideBefore);
                // Done was written before the member's move (at Done and after): the new set stands.
                EXPECT_EQ(Profiles(), fail && at < 5 ? OldProfiles() : NewProfiles()) << Seen();
                // The real backup went, emptied, under the member's name; the link stays as the member left it.
                EXPECT_EQ(Log->Contains("Backup folder \"" + File(backup) + "\" was moved away; left as it is"),
                          !sticky)
                    << Seen();
                if (sticky) {
                    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
                }
            }
        }
    }
}

TEST_F(ProfileMemberTest, AMemberRacingEveryRefreshTouchesNothingOutsideAndTheProfilesStayWhole) {
    const QByteArray otherArchive =
        MakeZip({{"Bravo-Oslo.ovpn", Profile("10.5.0.9")}, {"other-ca.crt", "CB"}});
    // What a swap moves, without what the rest of the refresh writes meanwhile (the properties cache, the
    // stunnel archives cached by the walk that follows).
    const auto swapped = [&] {
        std::map<QString, QByteArray> files = Profiles();
        for (auto it = files.begin(); it != files.end();)
            it = it->first.endsWith(".ovpn") || it->first.endsWith(".crt") || it->first == "OpenVPN-Configs.zip"
                     ? std::next(it)
                     : files.erase(it);
        return files;
    };
    // Each set as a refresh that nobody disturbs leaves it.
    std::map<QString, QByteArray> sets[2];
    for (int i = 0; i < 2; ++i) {
        Provider.Put("OpenVPN-Configs.zip", i == 0 ? NewArchive : otherArchive);
        Refresh();
        ASSERT_TRUE(Log->Contains("Config files successfully updated")) << Seen();
        sets[i] = swapped();
    }

    ChildProcess member("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    TestBinFolder() + "/profile_member", Config(), Outside(), "watch"});
    ASSERT_EQ(member.ReadLine(), "watching");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Log->Clear();
        Provider.Put("OpenVPN-Configs.zip", round % 2 == 0 ? NewArchive : otherArchive);
        // Saving the properties cache makes the folder sticky again.
        SetFolderMode(02775);
        Refresh();
        EXPECT_EQ(Snapshot(Outside()), OutsideBefore);
        const auto profiles = swapped();
        EXPECT_TRUE(profiles == sets[0] || profiles == sets[1]) << Seen();
        // What the member left goes before the next round, which may fall into the same second.
        const FileHelpers::TFd config(FileHelpers::OpenFolder(Config()));
        for (const QString& name : TShell::ListFolderAt(config.Get(), "*", saAnyFile))
            if (name.startsWith("Backup.") || name.startsWith("stolen.")) {
                ASSERT_EQ(TShell::DeleteAt(config.Get(), name), 0) << name.toStdString();
            }
    }
}

TEST_F(ProfileMemberTest, TheStartUpRecoveryNeverFollowsALinkInPlaceOfTheBackup) {
    QProcess killed;
    killed.start(TestBinFolder() + "/profile_swap_kill",
                 {Config(), Custom(), Incoming(), File("Backup.killed"), "OpenVPN-Configs.zip", "MovingIn"});
    ASSERT_TRUE(killed.waitForFinished(Guard));
    ASSERT_EQ(killed.exitStatus(), QProcess::CrashExit) << killed.readAllStandardError().toStdString();
    ASSERT_EQ(MemberOnce(), "stole Backup.killed");

    Downloads.FirstRunUnpackConfigFiles();
    EXPECT_EQ(Snapshot(Outside()), OutsideBefore);
    EXPECT_TRUE(Log->Contains("Backup folder left alone: \"" + File("Backup.killed") + "\": not a folder")) << Seen();
    EXPECT_FALSE(Log->Contains("Last configurations restored")) << Seen();
}

// A member's folder under the name the swap's backup would take, with a journal of the member's: the swap
// makes its backup beside it, and after a kill the next start finishes or undoes the swap from that one,
// leaving the member's folder as it was, without a warning about it.
TEST_F(ProfileMemberTest, ASwapKilledBesideAMembersFolderOfItsNameIsRecoveredAtTheNextStart) {
    SetFolderMode(03775);
    const struct {
        const char* Step;
        bool NewSet;
    } cases[] = {{"MovingIn", false}, {"Done", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Step);
        ResetProfileFolder();
        Log->Clear();
        const QString planted = File("Backup.killed");
        ASSERT_TRUE(QDir().mkdir(planted));
        WriteFile(planted + "/.journal", "moving-in\nGermany-Frankfurt.ovpn\n");
        for (const QString& path : {planted, planted + "/.journal"})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), Member, Member), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(planted).constData(), 0700), 0);
        const TSnapshot member = Snapshot(planted);

        QProcess killed;
        killed.start(TestBinFolder() + "/profile_swap_kill",
                     {Config(), Custom(), Incoming(), planted, "OpenVPN-Configs.zip", c.Step});
        ASSERT_TRUE(killed.waitForFinished(Guard));
        ASSERT_EQ(killed.exitStatus(), QProcess::CrashExit) << killed.readAllStandardError().toStdString();
        EXPECT_EQ(Leftovers().size(), 2) << Leftovers().join(' ').toStdString();

        Downloads.FirstRunUnpackConfigFiles();
        EXPECT_EQ(Profiles(), c.NewSet ? NewProfiles() : OldProfiles()) << Seen();
        EXPECT_EQ(Leftovers(), QStringList{"Backup.killed"});
        EXPECT_EQ(Snapshot(planted), member);
        EXPECT_EQ(Log->Lines(TLogLevel::Warn),
                  c.NewSet ? QStringList() : QStringList{"Last configurations restored"})
            << Seen();
    }
}

// With fs.protected_regular=2 root may not open another user's existing file in a sticky group folder with
// O_CREAT. The swap runs under a filter that refuses every open with O_CREAT but without O_EXCL (a stricter
// rule than that setting, whatever the machine's value), in the sticky folder with the member's files.
TEST_F(ProfileMemberTest, TheSwapNeverCreatesThroughAnOpenThatMayMeetAMembersFile) {
    SetFolderMode(03775);
    const struct {
        const char* Step;
        int Status;
        bool NewSet;
    } cases[] = {{"whole", 0, true}, {"fail:PrivateBack", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Step);
        ResetProfileFolder();
        for (const QString& path : {File("Zprivate-Home.ovpn"), File("Germany-Frankfurt.ovpn"),
                                    QDir(Custom()).filePath("Zprivate-Home.ovpn")})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), Member, Member), 0);
        QProcess swap;
        swap.start(TestBinFolder() + "/profile_swap_kill", {Config(), Custom(), Incoming(), File("Backup.strict"),
                                                            "OpenVPN-Configs.zip", c.Step, "--strict-create"});
        ASSERT_TRUE(swap.waitForFinished(Guard));
        EXPECT_EQ(swap.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(swap.exitCode(), c.Status) << swap.readAllStandardError().toStdString();
        EXPECT_EQ(Profiles(), c.NewSet ? NewProfiles() : OldProfiles());
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
