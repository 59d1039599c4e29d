#pragma once
// The service controller's downloads from the provider: the stunnel archives of the servers reached
// through stunnel. Downloads run on tasks; unpacking runs on the thread that asks for a configuration.

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.WinProcess.h"
#include "Quelmar.ZipUnpack.h"

namespace Quelmar {

class TProviderDownloads {
public:
    // Set before use (the container injects them).
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    TOpenVPNServersProviderPtr FPrvServers;
    // Bounds of the transfers and of the archives unpacked; tests may pass smaller ones.
    THttpFetchOptions FFetchOptions{};
    TUnpackOptions FUnpackOptions{};

    ~TProviderDownloads();

    // Worker thread: fetches the server's stunnel archive ("{0}" of each StunnelConfigURLs line replaced
    // by the name as one URL path segment; https only) into a new file of its own in AppTempPath, which
    // the next GetStunnelConfig for the name unpacks. A failure is logged ("Cannot download stunnel
    // config: <name>") and returns False; a name that is not a plain file name is never requested.
    bool DownloadStunnelArchive(const QString& ServerName, const std::function<bool()>& cancelled = {});
    // Any thread, no network: unpacks the server's folder ("<name>/", letter case ignored, written as
    // "<AppTempPath>/<name>/") from the archive the last download left, else from the cached archive
    // "<OpenVPNConfigPath>/<name>.zip"; a fresh archive that unpacked becomes the cached one. Raises
    // EZipError "Stunnel config not available" when neither unpacks, or for a name that is not plain.
    void GetStunnelConfig(const QString& ServerName);
    // Worker thread: for each stunnel server of the catalogue, in catalogue order, downloads its archive
    // and has it unpacked on the main thread through ownerThread before the next download starts. The
    // first GetStunnelConfig that raises ends the walk and raises here; a dropped hand-off or a
    // cancellation ends it with EOperationCancelled.
    void UpdateStunnelConfig(TMainThreadHandOff& ownerThread, const std::function<bool()>& cancelled = {});

private:
    QString Setting(TConfigItemID id) const;
    // Takes the archive the last download for the name left; empty when there is none.
    QString TakeFreshArchive(const QString& ServerName);
    // Unpacks the server's folder from the archive's bytes, or from archiveFile when one is named. False
    // (logged) when it fails or the archive holds nothing for the server.
    bool Unpack(const QByteArray& archive, const QString& ServerName, const QString& archiveFile);

    std::mutex FLock;
    // Server name -> the fresh archive its last download wrote.
    std::map<QString, QString> FFresh;
};

} // namespace Quelmar
