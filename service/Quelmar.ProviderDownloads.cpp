#include "Quelmar.ProviderDownloads.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <exception>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "RTLHelpers.h"

namespace Quelmar {

namespace {

const QString kClassName = QStringLiteral("TQuelmarWinSvc");
// The cached archives lie in the profile folder, which the manager's users share (files 0664).
constexpr mode_t kCachedArchiveMode = 0664;
// Entry names from the network are cut where they reach a log line.
constexpr qsizetype kMaxShownName = 255;

} // namespace

TProviderDownloads::~TProviderDownloads() {
    for (const auto& [name, file] : FFresh)
        QFile::remove(file);
}

QString TProviderDownloads::Setting(TConfigItemID id) const {
    return FCfg->GetValue(id).ToString();
}

bool TProviderDownloads::DownloadStunnelArchive(const QString& ServerName,
                                                const std::function<bool()>& cancelled) {
    FLog->Info(QStringLiteral("Getting stunnel config: ") + ServerName);
    const QString failed = QStringLiteral("Cannot download stunnel config: ") + ServerName;
    if (!IsPlainServerName(ServerName)) {
        FLog->Error(failed);
        return false;
    }
    try {
        // One path segment, so that a blank, "?" or "#" in the name cannot change the request.
        const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(ServerName));
        QStringList urls;
        for (const QString& line : MultiLineToArray(Setting(TConfigItemID::StunnelConfigURLs)))
            if (!line.trimmed().isEmpty())
                urls << QString(line.trimmed()).replace(QStringLiteral("{0}"), segment);
        THttpRequest request;
        request.Debug = FCfg->GetValue(TConfigItemID::Debug).ToBool();
        request.Cancelled = cancelled;
        QByteArray body;
        if (!THttpFetcher(FLog, FFetchOptions).HttpGetStream(urls, body, request)) {
            FLog->Error(failed);
            return false;
        }
        const QString temp = Setting(TConfigItemID::AppTempPath);
        QDir().mkpath(temp);
        // A file of this download's own: two fetches for one server never share one.
        const QString file =
            QDir(temp).filePath(QStringLiteral("%1-%2.zip")
                                    .arg(ServerName)
                                    .arg(QRandomGenerator::global()->generate64(), 16, 16, QChar(u'0')));
        FileHelpers::WriteNewFile(file, body, 0600);
        std::lock_guard lock(FLock);
        QString& fresh = FFresh[ServerName];
        if (!fresh.isEmpty()) QFile::remove(fresh);
        fresh = file;
        return true;
    } catch (const std::exception& e) {
        FLog->Error(failed, e);
        return false;
    }
}

QString TProviderDownloads::TakeFreshArchive(const QString& ServerName) {
    std::lock_guard lock(FLock);
    const auto it = FFresh.find(ServerName);
    if (it == FFresh.end()) return {};
    const QString file = it->second;
    FFresh.erase(it);
    return file;
}

bool TProviderDownloads::Unpack(const QByteArray& archive, const QString& ServerName,
                                const QString& archiveFile) {
    TUnpackOptions options = FUnpackOptions;
    options.FileMode = 0600;
    // Only the server's own folder: the temporary folder also holds the profile copies that OpenVPN runs.
    // The folder is matched without regard to case and written under the name the stunnel manager uses.
    int placed = 0;
    options.Place = [&](const QStringList& parts) -> QStringList {
        if (parts.first().compare(ServerName, Qt::CaseInsensitive) != 0) {
            FLog->Warn(QStringLiteral("Stunnel config %1: skipped \"%2\", outside the folder \"%1\"")
                           .arg(ServerName, parts.join(u'/').left(kMaxShownName)));
            return {};
        }
        if (parts.size() == 1) return {}; // the folder itself, or a file in place of it
        ++placed;
        QStringList target = parts;
        target.first() = ServerName;
        return target;
    };
    try {
        if (archiveFile.isEmpty()) {
            UnpackZipStream(archive, Setting(TConfigItemID::AppTempPath), options, FLog);
        } else {
            UnpackZipFile(archiveFile, Setting(TConfigItemID::AppTempPath), options, FLog);
        }
        // An archive with nothing for this server must not replace, nor stand in for, one that has.
        if (placed == 0) throw EZipError(QStringLiteral("No files in the folder \"%1\"").arg(ServerName));
        return true;
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Cannot unpack stunnel config: ") + ServerName, e);
        return false;
    }
}

void TProviderDownloads::GetStunnelConfig(const QString& ServerName) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("GetStunnelConfig"));
    const QString notAvailable = QStringLiteral("Stunnel config not available");
    if (!IsPlainServerName(ServerName)) throw Exception(notAvailable);
    QDir().mkpath(Setting(TConfigItemID::AppTempPath));
    const QString cached =
        QDir(Setting(TConfigItemID::OpenVPNConfigPath)).filePath(ServerName + QStringLiteral(".zip"));

    const QString fresh = TakeFreshArchive(ServerName);
    if (!fresh.isEmpty()) {
        QByteArray archive;
        try {
            archive = FileHelpers::ReadFile(fresh, false, FFetchOptions.MaxStreamBytes);
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Cannot unpack stunnel config: ") + ServerName, e);
        }
        QFile::remove(fresh);
        if (!archive.isEmpty() && Unpack(archive, ServerName, {})) {
            try {
                FileHelpers::ReplaceFile(cached, archive, kCachedArchiveMode);
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("Cannot keep stunnel config: ") + ServerName, e);
            }
            return;
        }
    }
    if (Unpack({}, ServerName, cached)) return;
    throw Exception(notAvailable);
}

void TProviderDownloads::UpdateStunnelConfig(TMainThreadHandOff& ownerThread,
                                             const std::function<bool()>& cancelled) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("UpdateStunnelConfig"));
    const IVPNServerListPtr servers = FPrvServers->GetServers();
    if (!servers) return;
    const auto checkCancelled = [&] {
        if (cancelled && cancelled()) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
    };
    for (const IVPNServerPtr& server : *servers) {
        if (!FPrvServers->IsStunnel(server)) continue;
        checkCancelled();
        const QString name = server->GetName();
        DownloadStunnelArchive(name, cancelled);
        checkCancelled();
        std::exception_ptr error;
        const bool ran = ownerThread.Send([&] {
            try {
                GetStunnelConfig(name);
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (!ran) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
        if (error) std::rethrow_exception(error);
    }
}

} // namespace Quelmar
