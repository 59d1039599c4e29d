#pragma once
// The manager's main window: its layout, the window messages between the tray, a second instance and the
// manager, the hand-over of a second instance's command line, hiding on close and the real exit.

#include <QList>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

#include "FormBase.h"
#include "FrameBase.h"
#include "Quelmar.ApplicationEvents.h"
#include "Quelmar.ServiceLocator.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;
class QTimer;

namespace Quelmar {

class TOpenVPNServersProvider;
class TTaskBarManager;
class TPipeClient;

class TWindowChannelServer;
struct TWindowRequest;

constexpr std::uint32_t WM_MANAGER_EXIT = 38246;
constexpr std::uint32_t WM_MANAGER_RESTORE = 38247;
constexpr std::uint32_t WM_MANAGER_COMMAND_LINE = 38248;
constexpr std::uint32_t WM_MANAGER_ACTIVATE = 38249;
constexpr std::uint32_t WM_MANAGER_ACTIVATEAPP = 38250;
constexpr std::uint32_t COPYDATA_COMMAND_LINE = 1;

class TfmMain : public TfmBase, public IApplicationEvents {
    Q_OBJECT
public:
    enum class TFormContext {
        Undefined,
        Empty,
        SignIn,
        Settings,
        LogContent,
        ServersAll,
        ServersRecommended,
        ServersFavorites,
        ServersP2P,
        ServersSpecial,
        ServersDedicated
    };

    // Injected by the container besides the base's fields.
    std::shared_ptr<TOpenVPNServersProvider> FPrvServers;
    // Nothing calls it: the injection makes the container create the taskbar manager with the window.
    std::shared_ptr<TTaskBarManager> FTaskBarManager;

    // One round of the wait for the service's pipe.
    static constexpr int ConnectRoundMs = 200;
    // Between two tries of a lost pipe.
    static constexpr int ReconnectIntervalMs = 10000;
    // How long a real close waits for the service calls still on their way before it closes the tray.
    static constexpr int CallsWaitMs = 5000;
    static constexpr int MinHeight = 570;

    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    // True when a running instance took this process's command line and showed its window.
    static bool SwitchToPreviousInstance();
    // WM_COPYDATA with the text to the running instance's main window; its reply, 0 when there is none.
    static std::int32_t SendTextToPreviousInstance(std::uint32_t identifier, const QString& text);

    void Initialize() override;
    void Dispose() override;
    TServiceMessageEvent& OnServiceMessage() override;

    void SetContext(TFormContext context);
    TFormContext Context() const { return FContext; }
    TfBase* CurrentFrame() const { return FCurrentFrame; }
    static bool IsServerContext(TFormContext context);

    // Makes the frame T (a container singleton) current for the context. For a frame that shows the
    // catalogue, the catalogue is loaded and the client placed on the pool first; the frame is resolved and
    // shown on the GUI thread, the window busy meanwhile.
    template <class T> void ActivateFrameForegroundAsync(TFormContext context) {
        ActivateFrame(context, typeid(T), [] { return FrameOf<T>(); }, T::UsesCatalogue);
    }
    // Creates the frame T ahead of its first use, without showing it (the catalogue as above).
    template <class T> void ActivateFrameBackgroundAsync() {
        PrepareFrame([] { return FrameOf<T>(); }, T::UsesCatalogue);
    }

    // The application's exception handler: what escaped an event handler or a queued call.
    void LogUnhandledException(const QObject* sender, const std::exception& e);
    // Whether this window serves its window class; a second full instance runs without.
    bool HasWindowChannel() const;

    // Shows or hides each of the buttons.
    static void SetActiveButtons(bool active, const QList<QAbstractButton*>& buttons);

    // The controls, by their names in the window.
    QWidget* lNavBar = nullptr;
    QWidget* pnlNavigation = nullptr;
    QWidget* lNavButtons = nullptr;
    QPushButton* btnTopServersAll = nullptr;
    QPushButton* btnTopServersRecommended = nullptr;
    QPushButton* btnTopServersFavorites = nullptr;
    QPushButton* btnTopServersP2P = nullptr;
    QPushButton* btnTopServersSpecial = nullptr;
    QPushButton* btnTopServersDedicated = nullptr;
    QPushButton* btnTopSettings = nullptr;
    QPushButton* btnTopSettingsServer = nullptr;
    QPushButton* btnTopSettingsLog = nullptr;
    QPushButton* btnTopSettingsKillSwitch = nullptr;
    QPushButton* btnTopSettingsAntiDNSLeak = nullptr;
    QPushButton* btnTopSettingsAutoIPChanger = nullptr;
    QWidget* lNavSearch = nullptr;
    QWidget* pnlNavSearch = nullptr;
    QPushButton* btnSearch = nullptr;
    QLineEdit* edtSearchServers = nullptr;
    QPushButton* btnSearchClear = nullptr;
    QPropertyAnimation* faSearchPanelPos = nullptr;
    QWidget* pnlHeader = nullptr;
    QWidget* lServerGridHeader = nullptr;
    QWidget* lVersionHeader = nullptr;
    QLabel* lblHeaderVersionNum = nullptr;
    QWidget* lFrameContainer = nullptr;
    QWidget* pnlBottom = nullptr;
    QWidget* lBottomContextBtn = nullptr;
    QPushButton* btnServerList = nullptr;
    QPushButton* btnSettings = nullptr;
    QPushButton* btnHide = nullptr;

    // The button groups of the navigation bar, in their order.
    QList<QAbstractButton*> SignInGroup;
    QList<QAbstractButton*> SettingsGroup;
    QList<QAbstractButton*> ServerGroup;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    using TFrameResolver = std::function<std::shared_ptr<TfBase>()>;
    template <class T> static std::shared_ptr<TfBase> FrameOf() {
        TContainer* container = Container();
        return container ? std::shared_ptr<TfBase>(container->Resolve<T>()) : nullptr;
    }
    void ActivateFrame(TFormContext context, const std::type_info& frameClass, TFrameResolver resolve,
                       bool catalogue);
    void PrepareFrame(TFrameResolver resolve, bool catalogue);
    void ActivateCurrentFrame();

    void EnsureServiceConnection();
    void ApplySystemState();
    void StoreConnectionState(std::int32_t code, const QString& text);
    void ConnectToServer(const QString& name);
    void pclMainPipeMessage(const TServiceMessage& message);
    void pclMainPipeDisconnect();
    void ReconnectPipe();
    void PipeBack();
    // Handles the waiting records in arrival order and passes each on, until catalogue work holds them.
    void DispatchMessages();
    // True when the message started catalogue work on the pool; it is passed on once that work ends.
    bool HandleServiceMessage(const TServiceMessage& message);
    void StartCatalogueWork(const TServiceMessage& message);
    void PassOn(const TServiceMessage& message);
    void btnTopChangeContextClick();
    void btnTopSettingsScrollClick();
    // Scrolls the settings page to the section, showing the page first when another one is shown.
    void ScrollToSettingsSection(const QString& section);
    void btnServerListClick();
    void btnSettingsClick();

    void CreateControls();
    QPushButton* NavButton(const char* name, const QString& text, bool pressedStays);
    void FormCreate();
    void FormShow(bool activate);
    void FormCloseQuery(bool& canClose);
    void FormClose();
    void btnHideClick();
    // The search box: it slides open over the navigation bar and filters the server list.
    void btnSearchClick();
    void btnSearchClearClick();
    void edtSearchServersChangeTracking();
    void CloseSearch();
    // X of the closed panel: only btnSearch shows, at the right end of the bar.
    int CollapsedSearchX() const;
    void AnimateSearchPanel(int x);
    // Where the panel rests when no animation moves it; the bar takes clicks only where the panel is.
    void PlaceSearchPanel();
    void SearchPanelMoved();
    void Realign();
    // Each column title of the header over its column of the server list's grid.
    void AlignColumnTitles();

    std::int32_t WindowRequest(const TWindowRequest& request);
    void WMManagerExit();
    void WMManagerRestore();
    void WMManagerCommandLine();
    void ProcessCommandLine();
    void StartTray();
    void CloseTray();

    std::unique_ptr<TServiceMessageEvent> FOnServiceMessage;
    TPipeClient* pclMain = nullptr;
    QTimer* FReconnectTimer = nullptr;
    // Set when the pipe goes down, cleared once the service's state has been read again.
    bool FPipeLost = false;
    // State records handled so far (10 to 13).
    std::uint64_t FStateRecords = 0;
    // Records waiting behind catalogue work, in arrival order.
    QQueue<TServiceMessage> FPendingMessages;
    bool FCatalogueWork = false;
    // EnsureServiceConnection calls now waiting (the wait runs the event loop, so they can nest).
    int FConnectWaits = 0;
    QPointer<TfBase> FCurrentFrame;
    // Keeps the current frame alive while it is current (the container owns it).
    std::shared_ptr<TfBase> FCurrentFrameRef;
    TFormContext FContext = TFormContext::Undefined;
    // Increases with each foreground activation; a frame arriving for an older one is not shown.
    std::uint64_t FActivation = 0;
    QString FContextSettingsSection;
    QPointer<TWindowChannelServer> FChannel;
    QString FChannelError;
    QString FCurrentCommandLine;
    // Set by the creation and by each hand-over; the command line is processed once for each.
    bool FCommandLinePending = false;
    bool FForceClose = false;
    bool FSearchOpen = false;
    // The column titles "load", "distance" and "ping", with the grid columns they stand over.
    QList<std::pair<QLabel*, int>> FColumnTitles;
    bool FClosed = false;
};

} // namespace Quelmar
