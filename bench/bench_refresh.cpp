// The profile refresh, timed to its commit: an archive of 5,000 profiles unpacked and swapped into a folder
// holding 5,000 older ones and a few private ones, up to the journal's done, as the refresh does it under the
// profile folder's lock; beside it, a bare libzip extraction of the same archive into an empty folder
// followed by syncfs, on the same file system, the two alternating in one run. Goal: the refresh at most 2
// times the bare extraction. The deletion of the backup that follows (outside the lock, after the refresh)
// is reported beside it. Counters: medians of the rounds "bare_s", "vs_bare" (the ratio within a round) and
// "delete_old_s", and means of the refresh's parts "unpack_s", "move_out_s", "move_in_s" (with the private
// profiles) and "commit_s" (syncfs and the done record); the label names the file system.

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
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "FileHelpers.h"
#include "Quelmar.ProfileSwap.h"
#include "Quelmar.ZipUnpack.h"
#include "ShellUtils.h"

using namespace Quelmar;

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

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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
    std::vector<double> bare, refresh, ratios, deleteOld;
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
        FileHelpers::WriteNewFileAt(tempFolder.Get(), kZip, archiveBytes, ProfileFileMode);
        Sync(base);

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
    state.counters["unpack_s"] = unpacked / round;
    state.counters["move_out_s"] = movedOut / round;
    state.counters["move_in_s"] = movedIn / round;
    state.counters["commit_s"] = committed / round;
    const QString fileSystem = FileSystemName(root.path());
    state.SetLabel(fileSystem.toStdString());
    std::printf("Profile refresh of %d profiles to the commit on %s, median of %d rounds: %.0f ms against a "
                "bare extraction with syncfs %.0f ms: %.2fx (goal at most %.1fx: %s); the backup's deletion "
                "afterwards, outside the lock: %.0f ms\n",
                kProfiles, qPrintable(fileSystem), round, Median(refresh) * 1000, Median(bare) * 1000, ratio,
                kGoal, ratio <= kGoal ? "met" : "MISSED", Median(deleteOld) * 1000);
}
BENCHMARK(BM_ProfileSwap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace
