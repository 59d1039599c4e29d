// The profile refresh, timed to its commit: an archive of 5,000 profiles unpacked and swapped into a folder
// holding 5,000 older ones and a few private ones, up to the journal's done, as the refresh does it under the
// profile folder's lock; beside it, a bare libzip extraction of the same archive into an empty folder
// followed by syncfs, on the same file system, the two alternating in one run. Goal: the refresh at most 2
// times the bare extraction, judged by the median of the rounds' ratios. Beside it, what the refresh does
// around that stretch: before it, the durable save of the downloaded archive in the temporary folder; after
// done, until clients have the new list, the catalogue's reload (the service's catalogue holding the old set,
// whose names the new set does not share) and the notification "*" read by a client of the service's pipe
// (the load list the refresh downloads in between is left out); and the deletion of the backup that follows
// (outside the lock, after the refresh). Counters: medians of the rounds "bare_s", "vs_bare",
// "save_archive_s", "to_clients_s" and "delete_old_s", and means of the refresh's parts "unpack_s",
// "move_out_s", "move_in_s" (with the private profiles) and "commit_s" (syncfs and the done record); the
// label names the file system.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "BenchFigures.h"
#include "FileHelpers.h"
#include "Paths.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.PipeServer.h"
#include "Quelmar.ProfileSwap.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "Quelmar.ZipUnpack.h"
#include "ShellUtils.h"

using namespace Quelmar;
using Quelmar::Bench::Median;

namespace {

constexpr int kProfiles = 5000;
constexpr int kPrivate = 3;
constexpr double kGoal = 2.0;
const QString kZip = QStringLiteral("OpenVPN-Configs.zip");

// A profile of the shape the catalogue benchmark generates.
QByteArray Profile(int i) {
    QByteArray p = "client\r\ndev tun\r\nproto udp\r\nremote 10." + QByteArray::number(i / 250 % 250) + "." +
                   QByteArray::number(i % 250) +
                   ".1 1194\r\nresolv-retry infinite\r\nnobind\r\n"
                   "persist-key\r\npersist-tun\r\nremote-cert-tls server\r\ncipher AES-256-GCM\r\nverb 3\r\n";
    p += "<ca>\r\n-----BEGIN CERTIFICATE-----\r\n";
    for (int line = 0; line < 24; ++line)
        p += QByteArray(64, char('A' + (i + line) % 26)) + "\r\n";
    p += "-----END CERTIFICATE-----\r\n</ca>\r\n";
    return p;
}

QString ProfileName(int i, const char* generation) {
    return QStringLiteral("Place%1-%2.ovpn").arg(i).arg(QLatin1String(generation));
}

void WriteArchive(const QString& path) {
    int code = 0;
    zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    std::vector<QByteArray> data;
    data.reserve(kProfiles);
    for (int i = 0; i < kProfiles; ++i) {
        data.push_back(Profile(i));
        zip_source_t* source =
            zip_source_buffer(zip, data.back().constData(), zip_uint64_t(data.back().size()), 0);
        zip_file_add(zip, ProfileName(i, "new").toUtf8().constData(), source, ZIP_FL_OVERWRITE);
    }
    zip_close(zip);
}

// A file as a test would place it, without a sync of its own.
void PlaceFile(const QString& path, const QByteArray& data) {
    const FileHelpers::TFd out(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
    FileHelpers::WriteAll(out.Get(), data);
}

void Sync(const QString& folder) {
    const FileHelpers::TFd fd(FileHelpers::OpenFolder(folder));
    ::syncfs(fd.Get());
}

// Every entry written as a new file, without checks.
void BareExtract(const QString& archive, const QString& folder) {
    int code = 0;
    zip_t* zip = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &code);
    std::vector<char> buffer(1 << 16);
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_file_t* entry = zip_fopen_index(zip, zip_uint64_t(i), 0);
        const QByteArray name = QFile::encodeName(
            QDir(folder).filePath(QString::fromUtf8(zip_get_name(zip, zip_uint64_t(i), 0))));
        const FileHelpers::TFd out(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
        zip_int64_t n = 0;
        while ((n = zip_fread(entry, buffer.data(), buffer.size())) > 0)
            FileHelpers::WriteAll(out.Get(), buffer.data(), std::size_t(n));
        zip_fclose(entry);
    }
    zip_close(zip);
    Sync(folder);
}

QString FileSystemName(const QString& folder) {
    struct statfs fs {};
    if (::statfs(QFile::encodeName(folder).constData(), &fs) != 0) return QStringLiteral("unknown");
    switch (fs.f_type) {
    case 0xEF53:
        return QStringLiteral("ext4");
    case 0x58465342:
        return QStringLiteral("xfs");
    case 0x9123683E:
        return QStringLiteral("btrfs");
    case 0x01021994:
        return QStringLiteral("tmpfs");
    case 0x794C7630:
        return QStringLiteral("overlayfs");
    default:
        return QStringLiteral("0x%1").arg(qulonglong(fs.f_type), 0, 16);
    }
}

// The service's side after the swap: its settings and catalogue (under the benchmark's root), and its pipe
// with one client connected.
class TServiceSide {
public:
    explicit TServiceSide(const QString& root) {
        ::setenv("QUELMAR_ROOT", QFile::encodeName(root).constData(), 1);
        InitConfiguration(FContainer);
        RegisterServices(FContainer);
        FConfig = FContainer.Resolve<IWritableConfiguration>();
        if (!FPipe.Start()) std::abort();
        const QByteArray path = QFile::encodeName(Paths::PipeSocket());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), address.sun_path);
        FClient.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(FClient.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            std::abort();
    }
    ~TServiceSide() {
        FPipe.Stop();
        UnregisterServices();
    }

    // The catalogue of the profile folder, loaded with what it holds now, as the service has it.
    std::shared_ptr<TOpenVPNServersProvider> LoadedCatalogue(const QString& folder) {
        FConfig->SetValue(TConfigItemID::OpenVPNConfigPath, folder);
        auto catalogue = std::make_shared<TOpenVPNServersProvider>();
        catalogue->FCfg = FConfig;
        catalogue->FLocalCfg = FContainer.Resolve<IDynamicConfiguration>();
        catalogue->FPrvLocations = FContainer.Resolve<ILocationProvider>();
        catalogue->Initialize();
        catalogue->GetServers();
        return catalogue;
    }
    // As the refresh's follow-up does it: the reload, then "*" to the clients; returns once the client has
    // read the record.
    void ReloadAndNotify(TOpenVPNServersProvider& catalogue) {
        catalogue.ReloadServerList();
        static const QByteArray record = TPipeMessage::Encode(rcEventVPNServersUpdated, QStringLiteral("*"));
        FPipe.NotifyClient(rcEventVPNServersUpdated, QStringLiteral("*"));
        QByteArray got(record.size(), '\0');
        qsizetype have = 0;
        while (have < got.size()) {
            const ssize_t n = ::recv(FClient.Get(), got.data() + have, std::size_t(got.size() - have), 0);
            if (n <= 0) std::abort();
            have += n;
        }
        if (got != record) std::abort();
    }

private:
    TContainer FContainer;
    IWritableConfigurationPtr FConfig;
    TPipeServer FPipe;
    FileHelpers::TFd FClient;
};

void BM_ProfileSwap(benchmark::State& state) {
    // On disk beside the build rather than in a tmpfs /tmp, so that syncfs has something to do.
    QTemporaryDir root(QDir::currentPath() + QStringLiteral("/bench-refresh-XXXXXX"));
    const QString archive = root.filePath(kZip);
    WriteArchive(archive);
    const QByteArray archiveBytes = FileHelpers::ReadFile(archive);
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    // Each round's refresh and bare extraction, side by side; the median round stands for the run, as a busy
    // machine's write-back can double either side in one round.
    TServiceSide service(root.path());
    std::vector<double> bare, refresh, ratios, deleteOld, saveArchive, toClients;
    double unpacked = 0, movedOut = 0, movedIn = 0, committed = 0;
    int round = 0;
    // Nothing is deleted until every round has been timed: ext4 passes over the inodes deleted in the last
    // minute when it makes a file, which a refresh, coming hours after the last one, never meets.
    std::vector<std::unique_ptr<TProfileSwap>> swaps;
    std::vector<std::unique_ptr<FileHelpers::TFd>> tempFolders;
    for (auto _ : state) {
        const QString base = root.filePath(QStringLiteral("round%1").arg(++round));
        const TProfileFolders folders{base + "/Configs", base + "/Configs/Custom.Servers", kZip};
        QDir().mkpath(folders.CustomBakPath);
        for (int i = 0; i < kProfiles; ++i)
            PlaceFile(QDir(folders.ConfigPath).filePath(ProfileName(i, "old")), Profile(i));
        for (int i = 0; i < kPrivate; ++i)
            PlaceFile(QDir(folders.CustomBakPath).filePath(ProfileName(i, "private")), Profile(i));
        PlaceFile(QDir(folders.ConfigPath).filePath(kZip), "the old archive");
        const QString temp = base + "/Temp";
        QDir().mkpath(temp);
        const QString empty = base + "/Bare";
        QDir().mkpath(empty);
        // As the refresh makes its temporary folder and saves the download there, before the lock.
        const FileHelpers::TFd& tempFolder =
            *tempFolders.emplace_back(std::make_unique<FileHelpers::TFd>(FileHelpers::OpenFolder(temp)));
        TProfileSwap& swap = *swaps.emplace_back(std::make_unique<TProfileSwap>(
            folders, tempFolder.Get(), QStringLiteral("Backup.bench"), nullptr));
        swap.PrepareNewFolder();
        const std::shared_ptr<TOpenVPNServersProvider> catalogue =
            service.LoadedCatalogue(folders.ConfigPath);
        Sync(base);
        const auto saving = Clock::now();
        FileHelpers::WriteNewFileAt(tempFolder.Get(), kZip, archiveBytes, ProfileFileMode);
        saveArchive.push_back(since(saving, Clock::now()));

        // Alternating, so that neither side always meets the other's write-back.
        const auto bareRound = [&] {
            const auto start = Clock::now();
            BareExtract(archive, empty);
            bare.push_back(since(start, Clock::now()));
        };
        if (round % 2 == 0) bareRound();
        // As the refresh unpacks: from the bytes in memory, the swap's one syncfs covering the files.
        const auto start = Clock::now();
        TUnpackOptions unpack;
        unpack.FileMode = ProfileFileMode;
        unpack.SyncEachFile = false;
        unpack.DestFolder = tempFolder.Get();
        unpack.CreateInPlace = true;
        UnpackZipStream(archiveBytes, temp, unpack);
        Clock::time_point steps[4];
        swap.Step = [&](TSwapStep step) {
            const auto now = Clock::now();
            switch (step) {
            case TSwapStep::BeforeFirstMove:
                steps[0] = now;
                break;
            case TSwapStep::PhaseChange:
                steps[1] = now;
                break;
            case TSwapStep::PrivateBack:
                steps[2] = now;
                break;
            case TSwapStep::Done:
                steps[3] = now;
                break;
            default:
                break;
            }
        };
        swap.Run();
        service.ReloadAndNotify(*catalogue);
        toClients.push_back(since(steps[3], Clock::now()));
        const double seconds = since(start, steps[3]);
        refresh.push_back(seconds);
        unpacked += since(start, steps[0]);
        movedOut += since(steps[0], steps[1]);
        movedIn += since(steps[1], steps[2]);
        committed += since(steps[2], steps[3]);
        state.SetIterationTime(seconds);
        if (round % 2 == 1) bareRound();
        ratios.push_back(refresh.back() / bare.back());
    }
    for (const auto& swap : swaps) {
        const auto removing = Clock::now();
        swap->RemoveBackup();
        deleteOld.push_back(since(removing, Clock::now()));
    }
    const double ratio = Median(ratios);
    state.counters["bare_s"] = Median(bare);
    state.counters["vs_bare"] = ratio;
    state.counters["delete_old_s"] = Median(deleteOld);
    state.counters["save_archive_s"] = Median(saveArchive);
    state.counters["to_clients_s"] = Median(toClients);
    state.counters["unpack_s"] = unpacked / round;
    state.counters["move_out_s"] = movedOut / round;
    state.counters["move_in_s"] = movedIn / round;
    state.counters["commit_s"] = committed / round;
    const QString fileSystem = FileSystemName(root.path());
    state.SetLabel(fileSystem.toStdString());
    std::printf(
        "Profile refresh of %d profiles to the commit on %s, median of %d rounds: %.0f ms against a "
        "bare extraction with syncfs %.0f ms: median of the rounds' ratios %.2fx (goal at most %.1fx: "
        "%s); before it, the downloaded archive's durable save (%lld KB) %.0f ms; after done, until a client "
        "has the new list (the catalogue's reload and the notification) %.0f ms; the backup's deletion "
        "afterwards, outside the lock: %.0f ms\n",
        kProfiles, qPrintable(fileSystem), round, Median(refresh) * 1000, Median(bare) * 1000, ratio, kGoal,
        ratio <= kGoal ? "met" : "MISSED", static_cast<long long>(archiveBytes.size() / 1024),
        Median(saveArchive) * 1000, Median(toClients) * 1000, Median(deleteOld) * 1000);
}
BENCHMARK(BM_ProfileSwap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace
