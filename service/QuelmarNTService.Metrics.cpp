// The controller's server metrics as clients ask for them: each is done by the metrics unit.

#include "QuelmarNTService.h"

namespace Quelmar {

void TQuelmarWinSvc::UpdateServersLoad(std::function<void()> done) {
    FServerMetrics->UpdateServersLoad(std::move(done));
}

bool TQuelmarWinSvc::UpdateServersPing(const std::optional<QStringList>& serverList) {
    return FServerMetrics->UpdateServersPing(serverList);
}

void TQuelmarWinSvc::CheckForUpdates(TServerMetrics::TUpdateCompletion done) {
    FServerMetrics->CheckForUpdates(std::move(done));
}

} // namespace Quelmar
