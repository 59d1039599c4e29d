#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "CatalogueTestSupport.h"
#include "FakeProvider.h"
#include "FakeQuelmarService.h"
#include "Quelmar.ProviderDownloads.h"
#include "ServiceTestSupport.h"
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
        WriteFile(File("ServerProperties.cache"), "the cache");
        WriteFile(File("US-Stunnel-1.zip"), "a stunnel archive");
        QDir().mkpath(Custom());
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

    // Runs one refresh and serves the owner thread until it has ended.
    void Refresh() {
        const TRefreshTaskPtr task = Downloads.ReloadServersAsync();
        ASSERT_TRUE(task);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !Downloads.FDownloadTask; })) << Seen();
        ProcessEventsFor(50);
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
    const TSnapshot before = Snapshot(Config());
    Refresh();
    const TSnapshot after = Snapshot(Config());

    EXPECT_EQ(Names(after),
              QStringList({"Alpha-Stockholm.ovpn", "Custom.Servers", "Custom.Servers/Linked.ovpn",
                           "Custom.Servers/Zprivate-Home.ovpn", "New-Stunnel.ovpn", "OpenVPN-Configs.zip",
                           "ServerProperties.cache", "US-Stunnel-1.zip", "Zprivate-Home.ovpn", "new-ca.crt"}))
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
    for (const QString name : {"ServerProperties.cache", "US-Stunnel-1.zip", "Custom.Servers/Linked.ovpn"})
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
    EXPECT_TRUE(ProcessEventsUntil([&] {
        return QFile::exists(Catalogue.TempFolder() + "/New-Stunnel/stunnel.conf");
    })) << Seen();
}

} // namespace
