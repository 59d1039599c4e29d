#pragma once
// The manager on the desktop's taskbar and launcher: progress while a connection is made or closed, the
// connected country's flag over the window's icon, the launcher's tasks and the recent servers, which are
// also the server list's favourites (setting FavoriteServers).

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "Container.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.DataProviders.Core.h"
#include "Quelmar.UI.Core.h"

namespace Quelmar {

class ILogger;
class TJumpList;
class TTaskbarButton;

enum class TTaskbarProgressState { None, Indeterminate };

class TTaskBarManager : public IFavoritesProvider, public IInitializable, public IDisposable {
public:
    // Injected by the container.
    std::shared_ptr<ILogger> FLog;
    IWritableConfigurationPtr FCfg;
    IObservableDynamicConfigurationPtr FLocalCfg;
    ILocationProviderPtr FPrvLocations;

    TTaskBarManager();
    ~TTaskBarManager() override;

    // Only with EnableTaskbarExtensions; a failure is logged and leaves the manager without the extensions.
    void Initialize() override;
    void Dispose() override;

    void AddToFavorites(const QString& serverName) override;
    int GetFavoriteItemCount() override;
    QString GetFavoriteItem(int index) override;
    void ClearFavorites();

    // The store's change handler.
    void LocalConfigChanged(const QString& key);
    void UpdateTaskbarState();

    // The favourites as FavoriteServers holds them: each name followed by CR LF.
    QString FavoritesText() const;

private:
    void InitJumpListTasks();
    void LoadRecentFromShell();
    void UpdateFavoritesList(const QString& name);
    void AddJumpListItem(const QString& name);
    // Raises when the entry cannot be written; the items newest first.
    void RefreshJumpList();
    // The country's ".ico" file, empty when no country is guessed from the name.
    QString CountryIconFile(const QString& name);
    void SetOverlay(const QString& description, const QString& iconFile, int iconIndex);
    QImage OverlayImage(const QString& iconFile, int iconIndex);

    QStringList FFavorites;
    std::unique_ptr<TTaskbarButton> FTaskBar;
    std::unique_ptr<TJumpList> FJumpList;
    TTaskbarProgressState FProgressState = TTaskbarProgressState::None;
    QImage FCurrentOverlayIcon;
    // The last flag read, with what its file was then.
    struct TOverlayRead {
        QString File;
        int Index = 0;
        QDateTime Modified;
        qint64 Size = 0;
        QImage Image;
    } FOverlayRead;
    std::optional<INotifyEvent::Token> FSubscription;
};

// Registers the manager as itself and as IFavoritesProvider (a singleton), then builds the container.
void RegisterTaskBarManager(TContainer& container);

} // namespace Quelmar
