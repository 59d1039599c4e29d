#pragma once
// TfmTray: the tray program's one form, never shown. It listens to the service's broadcasts and shows the
// connection state as the icon, its hint, balloons, sounds and the kill-switch alert; its menu opens the
// manager or quits the whole client. It owns the window channel of "TfmTray" while it exists.

#include <QIcon>
#include <QList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "PipeClient.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.Tray.Notifications.h"
#include "Quelmar.Tray.Sound.Canberra.h"
#include "SystemBus.h"
#include "WindowChannel.h"

class QAction;
class QMenu;

namespace Quelmar {

class TMsgBox;

// Window messages the manager's main window answers.
constexpr std::uint32_t WM_MANAGER_EXIT = 38246;
constexpr std::uint32_t WM_MANAGER_RESTORE = 38247;

// One tray at a time. A tray holds the ending lock from its close on, through its wait for the manager;
// a tray started meanwhile (by the user's next manager) waits for it to go instead of ending at once,
// which would leave that manager without a tray until its next show.
inline const QString TrayInstanceMutex = QStringLiteral("Quelmar.TrayApplication.SingleInstanceMutex");
inline const QString TrayEndingMutex = QStringLiteral("Quelmar.TrayApplication.Ending");
// The ending tray's wait for the manager (5 s) and the rest of its end.
constexpr int TrayHandOverWaitMs = 10000;

class TfmTray : public QWidget {
    Q_OBJECT
public:
    // Resolves the dialog builder at the first alert.
    using TMsgBoxResolver = std::function<std::shared_ptr<TMsgBox>()>;

    explicit TfmTray(TMsgBoxResolver msgBox);
    ~TfmTray() override;

    IConfigurationPtr FCfg;
    IDynamicConfigurationPtr FLocalCfg;

    void HandleServiceMessage(const TServiceMessage& message);

private:
    void FormCreate();
    void FormClose();
    void FormDestroy();
    // Closes the form once; the application ends after the close's wait.
    void Close();
    void Terminate();
    void TrayIconClick();
    void OpenManager();
    void miExitClick();
    void pclTrayPipeDisconnect();
    void pclTrayPipeMessage(const TServiceMessage& message);
    void tmrServiceConnectTimer();
    // Connects the pipe; once connected, asks for the service's state, which the pipe does not repeat.
    void ConnectPipe();
    void AskServiceState();
    void ShowServiceState(const TSystemState& state);
    std::int32_t WindowRequest(const TWindowRequest& request);

    void SetState(int image, const QString& hint);
    void ShowBalloon(const QString& text);
    void ShowBalloonWithFlags(const QString& text, bool warning);
    void ShowKillSwitchAlert();
    void PlaySound(TConfigItemID alias);
    bool StateIs(int code);
    bool ActivateManager();
    bool NotifyManagerOfExit();
    void StartManager();
    // The managers of our folder that run now; an ending tray ends these and no later ones.
    void NoteManagersToEnd();
    void KillManagerProcesses();

    TMsgBoxResolver FMsgBox;
    QSystemTrayIcon* TrayIcon;
    QList<QIcon> ImageList1;
    QMenu* pmTray;
    QAction* miOpenVPNManager;
    QAction* miSeparator;
    QAction* miExit;
    TPipeClient* pclTray;
    QTimer* tmrServiceConnect;
    QTimer* FExitWait;
    TWindowChannelServer* FChannel;
    TDesktopNotifications* FNotifications;
    TSoundPlayer FSound;
    TSystemBusConnection FBus;
    // Records that changed the display; a state answer older than one of them is dropped.
    std::uint64_t FStateRecords = 0;
    bool FClosing = false;
    bool FTerminating = false;
    // Pid and start time of each manager noted when the close was asked for.
    std::optional<QList<std::pair<std::uint32_t, QByteArray>>> FManagersToEnd;
};

} // namespace Quelmar
