/*
 * Keeps the manager's taskbar presence in step with the connection. Initialize loads the
 * favourites from FavoriteServers, sets up the jump list and subscribes to the local store.
 * Changes to ConnectionState then update the overlay flag and progress, and LastConnectedServer
 * moves a server to the front of the favourites. Each change to the favourites rewrites the
 * setting and the desktop entry, with the favourites as its recent items. Dispose removes the
 * subscription.
 */
#include "Quelmar.FMX.TaskBar.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>

#include "Logging.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.TaskBar.Desktop.h"
#include "Quelmar.GeoLocation.Core.h"
#include "Quelmar.IPC.Core.h"
#include "ShellUtils.h"

namespace Quelmar {

// The button and jump-list helpers are owned here for the manager's lifetime.
TTaskBarManager::TTaskBarManager()
    : FTaskBar(std::make_unique<TTaskbarButton>()), FJumpList(std::make_unique<TJumpList>()) {}

TTaskBarManager::~TTaskBarManager() = default;

void TTaskBarManager::Initialize() {
    if (!FCfg->GetBool(TConfigItemID::EnableTaskbarExtensions)) return;
    try {
        const QString text = FCfg->GetValue(TConfigItemID::FavoriteServers).ToString();
        // Any line-break style splits the text and empty lines are dropped, so FavoritesText
        // output "a\r\nb\r\n" reads back as {"a", "b"}.
        FFavorites = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")), Qt::SkipEmptyParts);
        // Favourites must be loaded first: the jump list written here takes its recent items from
        // them.
        InitJumpListTasks();
        if (FJumpList->Enabled) LoadRecentFromShell();
        UpdateTaskbarState();
        // The token is kept so Dispose can remove the handler.
        FSubscription = FLocalCfg->GetOnValueChanged().Add(
            [this](IDynamicConfiguration*, const QString& key) { LocalConfigChanged(key); });
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Cannot initialize taskbar extensions"), e);
    }
}

void TTaskBarManager::Dispose() {
    // Removed only when a subscription was made and the store is still there.
    if (FSubscription && FLocalCfg) FLocalCfg->GetOnValueChanged().Remove(*FSubscription);
    FSubscription.reset();
}

void TTaskBarManager::InitJumpListTasks() {
    const QString id = FCfg->GetValue(TConfigItemID::AppUI_UserModelID).ToString();
    FTaskBar->ApplicationID = id;
    FJumpList->ApplicationID = id;
    FJumpList->Program = TShell::GetAppPath() + QStringLiteral("Quelmar");
    FJumpList->Tasks = {{QStringLiteral("Connect to latest"), {QStringLiteral("/Connect")}, {}},
                        {QStringLiteral("Disconnect"), {QStringLiteral("/Disconnect")}, {}}};
    FJumpList->ShowRecent = true;
    // Enabled is set before the first refresh, because TJumpList::Refresh does nothing while
    // disabled.
    FJumpList->Enabled = true;
    // Written at once: a desktop that cannot take the entry has no jump list to offer.
    RefreshJumpList();
}

void TTaskBarManager::LoadRecentFromShell() {
    // Linux keeps no shell list of an application's recent items: the names read from the setting stay.
}

void TTaskBarManager::AddToFavorites(const QString& serverName) {
    // An empty name is ignored, so an unset LastConnectedServer adds nothing.
    if (serverName.isEmpty()) return;
    UpdateFavoritesList(serverName);
    AddJumpListItem(serverName);
}

int TTaskBarManager::GetFavoriteItemCount() {
    return static_cast<int>(FFavorites.size());
}

QString TTaskBarManager::GetFavoriteItem(int index) {
    // An out-of-range index gives an empty string instead of failing.
    return index >= 0 && index < FFavorites.size() ? FFavorites.at(index) : QString();
}

QString TTaskBarManager::FavoritesText() const {
    QString text;
    for (const QString& name : FFavorites)
        text += name + QStringLiteral("\r\n");
    return text;
}

void TTaskBarManager::ClearFavorites() {
    FFavorites.clear();
    FCfg->SetValue(TConfigItemID::FavoriteServers, QString());
    if (!FJumpList->Enabled) return;
    try {
        RefreshJumpList();
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Unable to add JumpList item"), e);
    }
}

void TTaskBarManager::UpdateFavoritesList(const QString& name) {
    // A name already first changes nothing and skips the setting write.
    if (!FFavorites.isEmpty() && FFavorites.first() == name) return;
    FFavorites.removeAll(name);
    FFavorites.prepend(name);
    // A negative limit counts as 0 and empties the list. For example, with a limit of 3, adding
    // "d" to {a, b, c} gives {d, a, b}, and adding "b" gives {b, a, c}.
    const int max = std::max(0, FCfg->GetValue(TConfigItemID::MaxFavoriteItems).ToInt());
    while (FFavorites.size() > max)
        FFavorites.removeLast();
    // Pending: it reaches the service with the manager's next save.
    FCfg->SetValue(TConfigItemID::FavoriteServers, FavoritesText());
}

void TTaskBarManager::AddJumpListItem(const QString& name) {
    Q_UNUSED(name); // the recent items are the favourites, which already hold it
    if (!FJumpList->Enabled) return;
    try {
        RefreshJumpList();
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Unable to add JumpList item"), e);
    }
}

void TTaskBarManager::RefreshJumpList() {
    // Rebuilt in full each time, so removed favourites also leave the entry.
    FJumpList->Recent.clear();
    // "/Connect" and the name as one argument: the hand-over quotes it as the switch syntax reads it.
    for (const QString& name : FFavorites)
        FJumpList->Recent.append({name, {QStringLiteral("/Connect"), name}, CountryIconFile(name)});
    FJumpList->Refresh();
}

QString TTaskBarManager::CountryIconFile(const QString& name) {
    // With no location provider, no flag file is named.
    const PCountry country = FPrvLocations ? FPrvLocations->GuessCountry(name) : nullptr;
    if (!country || country->ISOCode == UnknownCountryCode) return QString();
    // The configured icon folder, followed directly by the country code and ".ico".
    return FCfg->GetValue(TConfigItemID::AppIconsPath).ToString() + CountryCodeToString(country->ISOCode) +
           QStringLiteral(".ico");
}

void TTaskBarManager::LocalConfigChanged(const QString& key) {
    // Keys are compared without case; other keys are ignored.
    if (key.compare(QLatin1String("ConnectionState"), Qt::CaseInsensitive) == 0)
        UpdateTaskbarState();
    else if (key.compare(QLatin1String("LastConnectedServer"), Qt::CaseInsensitive) == 0)
        AddToFavorites(FLocalCfg->GetValue(QStringLiteral("LastConnectedServer")).ToString());
}

void TTaskBarManager::UpdateTaskbarState() {
    const Variant state = FLocalCfg->GetValue(QStringLiteral("ConnectionState"));
    // An empty or null state leaves the overlay and progress as they are.
    if (state.IsEmptyOrNull()) return;
    switch (state.ToInt()) {
    case rcStateConnected: {
        const QString server = FLocalCfg->GetValue(QStringLiteral("LastTriedServer")).ToString();
        const PCountry country = FPrvLocations ? FPrvLocations->GuessCountry(server) : nullptr;
        // The flag is shown only when the server's country is known; otherwise any previous
        // overlay is cleared.
        if (country && country->ISOCode != UnknownCountryCode)
            SetOverlay(QStringLiteral("Conneted to") + country->DisplayName, CountryIconFile(server), 0);
        else
            SetOverlay(QString(), QString(), 0);
        FProgressState = TTaskbarProgressState::None;
        FTaskBar->SetProgress(false);
        break;
    }
    case rcStateNotConnected:
        SetOverlay(QString(), QString(), 0);
        FProgressState = TTaskbarProgressState::None;
        FTaskBar->SetProgress(false);
        break;
    case rcStateConnecting:
    case rcStateDisconnecting:
        SetOverlay(QString(), QString(), 0);
        // The launcher shows no indeterminate bar: a full one stands for it.
        FProgressState = TTaskbarProgressState::Indeterminate;
        FTaskBar->SetProgress(true);
        break;
    // Unknown states leave the taskbar untouched.
    default:
        break;
    }
}

void TTaskBarManager::SetOverlay(const QString& description, const QString& iconFile, int iconIndex) {
    FCurrentOverlayIcon = OverlayImage(iconFile, iconIndex);
    // A file without an image gives no overlay, and no text about one.
    FTaskBar->SetOverlayIcon(Application::MainForm(), FCurrentOverlayIcon,
                             FCurrentOverlayIcon.isNull() ? QString() : description);
}

// Connections to one country follow each other: its flag is read again only when the file changed.
QImage TTaskBarManager::OverlayImage(const QString& iconFile, int iconIndex) {
    // No file gives a null image, and with it the plain window icon.
    if (iconFile.isEmpty()) return {};
    const QFileInfo file(iconFile);
    const TOverlayRead read{iconFile, iconIndex, file.lastModified(), file.size(), QImage()};
    // An invalid time, as for a missing file, never matches, so such a file is looked at again on
    // every call.
    if (read.Modified.isValid() && read.File == FOverlayRead.File && read.Index == FOverlayRead.Index &&
        read.Modified == FOverlayRead.Modified && read.Size == FOverlayRead.Size)
        return FOverlayRead.Image;
    // The key is stored before reading, so a failed read is cached as a null image until the file
    // changes.
    FOverlayRead = read;
    QImageReader reader(iconFile);
    // Index 0 reads the first image without jumping; a failed jump leaves the image null.
    if (iconIndex == 0 || reader.jumpToImage(iconIndex)) FOverlayRead.Image = reader.read();
    return FOverlayRead.Image;
}

void RegisterTaskBarManager(TContainer& container) {
    // The injected fields are set by the container, and the manager expects them before Initialize
    // is called.
    container.RegisterType<TTaskBarManager>()
        .Implements<TTaskBarManager>()
        .Implements<IFavoritesProvider>()
        .AsSingleton()
        .InjectField(&TTaskBarManager::FLog)
        .InjectField(&TTaskBarManager::FCfg)
        .InjectField(&TTaskBarManager::FLocalCfg)
        .InjectField(&TTaskBarManager::FPrvLocations);
    // Build runs after the registration, so the manager is included in the built container.
    container.Build();
}

} // namespace Quelmar
