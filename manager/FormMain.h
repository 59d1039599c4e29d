#pragma once
// The manager's main window: its layout, the window messages between the tray, a second instance and the
// manager, the hand-over of a second instance's command line, hiding on close and the real exit.

#include <QList>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>

#include "FormBase.h"
#include "Quelmar.ApplicationEvents.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;

namespace Quelmar {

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
    TServiceMessageEvent& OnServiceMessage() override;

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
    void CreateControls();
    QPushButton* NavButton(const char* name, const QString& text, bool pressedStays);
    void FormCreate();
    void FormShow(bool activate);
    void FormCloseQuery(bool& canClose);
    void FormClose();
    void btnHideClick();
    void Realign();

    std::int32_t WindowRequest(const TWindowRequest& request);
    void WMManagerExit();
    void WMManagerRestore();
    void WMManagerCommandLine();
    void ProcessCommandLine();
    void StartTray();
    void CloseTray();

    std::unique_ptr<TServiceMessageEvent> FOnServiceMessage;
    QPointer<TWindowChannelServer> FChannel;
    QString FChannelError;
    QString FCurrentCommandLine;
    // Set by the creation and by each hand-over; the command line is processed once for each.
    bool FCommandLinePending = false;
    bool FForceClose = false;
    bool FClosed = false;
};

} // namespace Quelmar
