// The profile swap of a refresh: an archive of 5,000 profiles unpacked and swapped into a folder holding
// 5,000 older ones and a few private ones, timed up to the journal's done, beside a bare libzip extraction
// of the same archive into an empty folder, each with its one syncfs, on one file system in one run.
// Counters: "bare_s", "vs_bare" (the ratio of the two), "delete_old_s" (deleting the backup of the old set
// afterwards); the label names the file system.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zip.h>

#include "FileHelpers.h"
#include "Quelmar.ProfileSwap.h"
#include "Quelmar.ZipUnpack.h"
#include "ShellUtils.h"

using namespace Quelmar;

namespace {

constexpr int kProfiles = 5000;
constexpr int kPrivate = 3;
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

void BM_ProfileSwap(benchmark::State& state) {
    // On disk beside the build rather than in a tmpfs /tmp, so that syncfs has something to do.
    QTemporaryDir root(QDir::currentPath() + QStringLiteral("/bench-refresh-XXXXXX"));
    const QString archive = root.filePath(kZip);
    WriteArchive(archive);
    using Clock = std::chrono::steady_clock;
    double bare = 0, deleteOld = 0, replace = 0;
    int round = 0;
    for (auto _ : state) {
        const QString base = root.filePath(QStringLiteral("round%1").arg(++round));
        const TProfileFolders folders{base + "/Configs", base + "/Configs/Custom.Servers", kZip};
        QDir().mkpath(folders.CustomBakPath);
        for (int i = 0; i < kProfiles; ++i)
            FileHelpers::ReplaceFile(QDir(folders.ConfigPath).filePath(ProfileName(i, "old")), Profile(i));
        for (int i = 0; i < kPrivate; ++i)
            FileHelpers::ReplaceFile(QDir(folders.CustomBakPath).filePath(ProfileName(i, "private")),
                                     Profile(i));
        const QString temp = base + "/Temp";
        QDir().mkpath(temp);
        QFile::copy(archive, QDir(temp).filePath(kZip));
        const QString empty = base + "/Bare";
        QDir().mkpath(empty);
        Sync(base);

        auto start = Clock::now();
        // As the refresh unpacks: the swap's one syncfs covers the files.
        TUnpackOptions unpack{0664};
        unpack.SyncEachFile = false;
        UnpackZipFile(QDir(temp).filePath(kZip), temp, unpack);
        const FileHelpers::TFd tempFolder(FileHelpers::OpenFolder(temp));
        TProfileSwap swap(folders, tempFolder.Get(), QStringLiteral("Backup.bench"), nullptr);
        Clock::time_point done;
        swap.Step = [&](TSwapStep step) {
            if (step == TSwapStep::Done) done = Clock::now();
        };
        swap.Run();
        const auto deleted = Clock::now();
        const double seconds = std::chrono::duration<double>(done - start).count();
        replace += seconds;
        deleteOld += std::chrono::duration<double>(deleted - done).count();
        state.SetIterationTime(seconds);

        start = Clock::now();
        BareExtract(archive, empty);
        bare += std::chrono::duration<double>(Clock::now() - start).count();
        TShell::DeleteDirectory(base);
    }
    state.counters["bare_s"] = bare / round;
    state.counters["vs_bare"] = replace / bare;
    state.counters["delete_old_s"] = deleteOld / round;
    state.SetLabel(FileSystemName(root.path()).toStdString());
}
BENCHMARK(BM_ProfileSwap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
