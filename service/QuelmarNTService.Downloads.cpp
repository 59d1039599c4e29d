/*
 * Forwards the controller's profile-refresh calls to FProviderDownloads; a refresh counts as
 * running while its FDownloadTask is set.
 */
#include "QuelmarNTService.h"

namespace Quelmar {

void TQuelmarWinSvc::FirstRunUnpackConfigFiles() {
    FProviderDownloads->FirstRunUnpackConfigFiles();
}

TRefreshTaskPtr TQuelmarWinSvc::ReloadServersAsync() {
    return FProviderDownloads->ReloadServersAsync();
}

bool TQuelmarWinSvc::DownloadRunning() const {
    return FProviderDownloads->FDownloadTask != nullptr;
}

} // namespace Quelmar
