/*
 * Tests the stunnel archive downloads against a fake provider, under a private root with separate
 * temp and config paths. A download requests downloads/stunnel-win/<name>.zip, and
 * GetStunnelConfig unpacks an archive into the server's stunnel folder. Entries outside the
 * server's folder are skipped with a warning, and the folder name is matched without regard to
 * case. When no downloaded archive is usable, the cached one serves, and with neither the call
 * fails with "Stunnel config not available". Further tests run real stunnel on an unpacked config
 * and walk the catalogue update, whose unpacking is handed to the main thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeProvider.h"
#include "OpenVPNTestSupport.h"
#include "Quelmar.ProviderDownloads.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"
#include "ZipTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The two files stunnel needs, under one top folder named for the server.
QByteArray StunnelArchive(const QByteArray& folder, const QByteArray& config) {
    return MakeZip({{folder + "/stunnel.conf", config}, {folder + "/stunnel.pem", "PEM"}});
}

// The service's stack under a private root with the fake provider as the stunnel archive endpoint.
class ProviderDownloadsTest : public ::testing::Test {
protected:
    ProviderDownloadsTest() {
        // The URL template has {0} where the server name goes. Served builds the same path as the
        // provider receives it.
        Cfg->SetValue(
            TConfigItemID::StunnelConfigURLs,
            Variant(Provider.Url(TProviderPort::Https, QStringLiteral("downloads/stunnel-win/{0}.zip"))));
        Downloads.FLog = Log;
        Downloads.FCfg = Cfg;
        // Downloads shares the stack's server list, which the catalogue walk below depends on.
        Downloads.FPrvServers = Stack.Manager->FPrvServers;
    }

    static QString Served(const QString& name) {
        return QStringLiteral("downloads/stunnel-win/%1.zip").arg(name);
    }
    QString Cached(const QString& name) const { return QDir(Stack.ConfigPath).filePath(name + ".zip"); }
    QString Unpacked(const QString& name) const {
        return QDir(Stack.StunnelFolder(name)).filePath(QStringLiteral("stunnel.conf"));
    }
    // On a worker thread, as the controller runs downloads.
    bool Download(const QString& name) {
        // std::launch::async runs the download on a new thread, and get() blocks until it ends,
        // rethrowing anything it threw.
        return std::async(std::launch::async, [&] { return Downloads.DownloadStunnelArchive(name); }).get();
    }
    // What GetStunnelConfig raised; empty when it did not.
    QString GetFailure(const QString& name) {
        // Only Exception is caught here, so any other exception fails the test.
        try {
            Downloads.GetStunnelConfig(name);
        } catch (const Exception& e) {
            return e.Message();
        }
        return {};
    }
    QStringList TempListing() const {
        // Hidden entries are listed too, so a leftover dot file in the temp path would show up.
        QStringList names =
            QDir(Stack.TempPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }

    ScopedRoot Root;
    TOpenVPNStack Stack;
    TFakeProvider Provider;
    const std::shared_ptr<TThreadNotingLogger> Log =
        std::make_shared<TThreadNotingLogger>("GetStunnelConfig");
    const IConfigurationPtr Cfg = Stack.Cfg;
    TProviderDownloads Downloads;
};

TEST_F(ProviderDownloadsTest, AFreshArchiveFillsOnlyTheServersFolderAndBecomesTheCachedOne) {
    WriteFile(Cached("US-Stunnel1"), StunnelArchive("US-Stunnel1", "cached"));
    // The folder is in lower case yet still counts as the server's. The other folder and the
    // top-level file fall outside it.
    const QByteArray fresh = MakeZip({{"us-stunnel1/", {}, 0, false, false, true},
                                      {"us-stunnel1/stunnel.conf", "fresh"},
                                      {"us-stunnel1/stunnel.pem", "PEM"},
                                      {"Other/stunnel.conf", "other"},
                                      {"evil.ovpn", "script-security 2"}});
    Provider.Put(Served("US-Stunnel1"), fresh);

    ASSERT_TRUE(Download("US-Stunnel1")) << Log->Lines().join('\n').toStdString();
    Downloads.GetStunnelConfig("US-Stunnel1");
    EXPECT_EQ(ReadFile(Unpacked("US-Stunnel1")), "fresh");
    // The folder is written under the server's own name; the downloaded file is gone.
    EXPECT_EQ(TempListing(), QStringList({"US-Stunnel1"}));
    EXPECT_EQ(QDir(Stack.StunnelFolder("US-Stunnel1")).entryList(QDir::Files | QDir::Hidden),
              QStringList({"stunnel.conf", "stunnel.pem"}));
    EXPECT_EQ(ReadFile(Cached("US-Stunnel1")), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Cached("US-Stunnel1")).constData(), &st), 0);
    // 07777 keeps only the permission and special bits of st_mode, which must be exactly 0664.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(
        Log->Lines(TLogLevel::Warn),
        QStringList(
            {"Stunnel config US-Stunnel1: skipped \"Other/stunnel.conf\", outside the folder \"US-Stunnel1\"",
             "Stunnel config US-Stunnel1: skipped \"evil.ovpn\", outside the folder \"US-Stunnel1\""}));
    EXPECT_TRUE(Log->Contains("Getting stunnel config: US-Stunnel1"));
    EXPECT_EQ(Provider.RequestedPaths(), QStringList({Served("US-Stunnel1")}));

    // Without a new download the cached archive serves, and nothing is requested.
    WriteFile(Unpacked("US-Stunnel1"), "changed");
    Downloads.GetStunnelConfig("US-Stunnel1");
    EXPECT_EQ(ReadFile(Unpacked("US-Stunnel1")), "fresh");
    EXPECT_EQ(Provider.RequestedPaths().size(), 1);
}

TEST_F(ProviderDownloadsTest, WithoutAUsableDownloadTheCachedArchiveServes) {
    // A: no download but a cache. B: neither. C: a download with an entry escaping upward, plus a
    // cache. D: a download holding only another server's folder, with no cache.
    struct Case {
        QString server;
        QByteArray served; // empty: 404
        bool cached;
        QByteArray unpacked; // empty: "Stunnel config not available"
    } cases[] = {
        {"A-Stunnel", {}, true, "cached"},
        {"B-Stunnel", {}, false, {}},
        {"C-Stunnel", MakeZip({{"C-Stunnel/stunnel.conf", "fresh"}, {"../escape", "x"}}), true, "cached"},
        {"D-Stunnel", MakeZip({{"C-Stunnel/stunnel.conf", "fresh"}}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server.toStdString());
        const QByteArray cachedArchive = StunnelArchive(c.server.toUtf8(), "cached");
        if (c.cached) WriteFile(Cached(c.server), cachedArchive);
        if (!c.served.isEmpty()) Provider.Put(Served(c.server), c.served);

        const bool downloaded = Download(c.server);
        // Download returns true whenever bytes were served, even when they turn out unusable, as C
        // and D show.
        EXPECT_EQ(downloaded, !c.served.isEmpty());
        EXPECT_EQ(Log->Contains("Cannot download stunnel config: " + c.server), c.served.isEmpty());
        EXPECT_EQ(GetFailure(c.server), c.unpacked.isEmpty() ? "Stunnel config not available" : QString());
        EXPECT_EQ(ReadFile(Unpacked(c.server)), c.unpacked);
        if (c.cached) {
            EXPECT_EQ(ReadFile(Cached(c.server)), cachedArchive);
        }
        // The escaping entry must not land in the temp path, and no .zip may be left there.
        EXPECT_FALSE(QFile::exists(QDir(Stack.TempPath).filePath("escape")));
        EXPECT_TRUE(TempListing().filter(".zip").isEmpty()) << TempListing().join(' ').toStdString();
    }
}

TEST_F(ProviderDownloadsTest, TheNameIsOnePathSegmentOfTheRequest) {
    const QString name = QStringLiteral("US Stunnel#1?x");
    // The space, # and ? are percent-encoded so the name stays one path segment: "US Stunnel#1?x"
    // becomes "US%20Stunnel%231%3Fx".
    Provider.Put(Served("US%20Stunnel%231%3Fx"), StunnelArchive(name.toUtf8(), "encoded"));
    ASSERT_TRUE(Download(name)) << Log->Lines().join('\n').toStdString();
    EXPECT_EQ(Provider.RequestedPaths(), QStringList({Served("US%20Stunnel%231%3Fx")}));
    Downloads.GetStunnelConfig(name);
    EXPECT_EQ(ReadFile(Unpacked(name)), "encoded");

    // A name that is no plain file name is never requested nor unpacked.
    for (const QString bad : {"../x", "a/b", ""}) {
        EXPECT_FALSE(Download(bad));
        EXPECT_EQ(GetFailure(bad), "Stunnel config not available");
    }
    // Only the encoded request was made; none of the bad names reached the provider.
    EXPECT_EQ(Provider.RequestedPaths().size(), 1);
}

TEST_F(ProviderDownloadsTest, TheStunnelManagersRequestUnpacksTheDownloadAndRealStunnelRunsIt) {
    // The config makes stunnel accept on a free local port and connect to port 9, using a freshly
    // made certificate.
    const int port = FreePort();
    QTemporaryDir pki;
    const QString pem = pki.filePath("stunnel.pem");
    ASSERT_TRUE(MakeCertificate(pem));
    Provider.Put(Served("Lab-Stunnel"),
                 MakeZip({{"Lab-Stunnel/stunnel.conf",
                           "[vpn]\nclient = yes\naccept = 127.0.0.1:" + QByteArray::number(port) +
                               "\nconnect = 127.0.0.1:9\ncert = stunnel.pem\n"},
                          {"Lab-Stunnel/stunnel.pem", ReadFile(pem)}}));
    // The controller's service call, forwarded to the unit.
    Stack.Svc->OnGetStunnelConfig = [&](const QString& name) { Downloads.GetStunnelConfig(name); };

    ASSERT_TRUE(Download("Lab-Stunnel"));
    // Loading asks the service for the config, and the hook forwards that request to
    // GetStunnelConfig.
    Stack.Stunnel->LoadConfiguration("Lab-Stunnel");
    EXPECT_EQ(Stack.Svc->StunnelConfigRequests(), QStringList({"Lab-Stunnel"}));
    Stack.Stunnel->StartProcess();
    // A connection accepted on the port shows that stunnel started with the unpacked config; after
    // StopProcess the port refuses.
    EXPECT_TRUE(WaitUntil([&] { return Accepts(port); })) << Stack.Log->Lines().join('\n').toStdString();
    Stack.Stunnel->StopProcess();
    EXPECT_FALSE(Accepts(port));
}

TEST_F(ProviderDownloadsTest, TheUpdateWalksTheStunnelServersInCatalogueOrderUnpackingOnTheMainThread) {
    // Only the two stunnel profiles are requested, and a-stunnel comes before C-Stunnel, so the
    // order ignores case.
    for (const char* server : {"C-Stunnel", "B-Plain", "a-stunnel"})
        WriteFile(Stack.ProfilePath(server), "client\nproto tcp\nremote 198.18.0.1 443\n");
    const auto update = [&] {
        // The walk runs on a worker while this thread processes events until it is done, so work
        // handed off through handOff can run here. The walk's exception message is returned, or
        // empty when there was none.
        const auto handOff = std::make_shared<TMainThreadHandOff>();
        auto walk = std::async(std::launch::async, [&] { Downloads.UpdateStunnelConfig(*handOff); });
        ProcessEventsUntil(
            [&] { return walk.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        try {
            walk.get();
        } catch (const Exception& e) {
            return e.Message();
        }
        return QString();
    };

    // The first has neither download nor cache: the walk ends there.
    Provider.Put(Served("C-Stunnel"), StunnelArchive("C-Stunnel", "c"));
    EXPECT_EQ(update(), "Stunnel config not available");
    // The failure stops the walk at a-stunnel, so C-Stunnel was not requested even though it is
    // served.
    EXPECT_EQ(Provider.RequestedPaths(), QStringList({Served("a-stunnel")}));

    Provider.Put(Served("a-stunnel"), StunnelArchive("a-stunnel", "a"));
    EXPECT_EQ(update(), QString());
    EXPECT_EQ(Provider.RequestedPaths(),
              QStringList({Served("a-stunnel"), Served("a-stunnel"), Served("C-Stunnel")}));
    EXPECT_EQ(ReadFile(Unpacked("a-stunnel")), "a");
    EXPECT_EQ(ReadFile(Unpacked("C-Stunnel")), "c");
    // The three calls noted across both updates each ran on the main thread.
    EXPECT_EQ(Log->CallsOnMainThread(), std::vector<bool>({true, true, true}));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
