/*
 * The main window of the manager: it builds its navigation bar, header, frame area and bottom
 * buttons in code, keeps a pipe to the background service and switches among the sign-in,
 * settings, log and server pages. Service records arrive through the pipe into a queue that
 * DispatchMessages drains in order; catalogue records pause the queue while their work runs on the
 * pool, and each record not consumed is passed on to the OnServiceMessage subscribers. A frame
 * switch runs a pool step, which loads the catalogue when the frame needs it, then resolves and
 * shows the frame on the GUI thread, and an activation counter drops results that a newer switch
 * has overtaken. A window channel takes exit, restore and command-line requests from other
 * instances. Closing only hides the window unless forced; a forced close waits briefly for pending
 * service calls, closes the tray and ends the application.
 */
#include "FormMain.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "FormMessageBox.h"
#include "FrameLog.h"
#include "FrameLogin.h"
#include "FrameServers.h"
#include "FrameSettings.h"
#include "LogSafeText.h"
#include "PipeClient.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.Controls.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServerGrid.h"
#include "ShellUtils.h"
#include "ThreadingEx.h"
#include "WindowChannel.h"

namespace Quelmar {

namespace {

// The window class CloseTray sends WM_CLOSE to.
const QString TrayWindowClass = QStringLiteral("TfmTray");
// File name of the tray program; StartTray runs it from the application's directory.
const QString TrayProgram = QStringLiteral("QuelmarTray");
// The connection-state value stored when the pipe is lost; WMManagerExit compares the stored state
// against it before turning the kill switch off.
constexpr int StateDisconnected = 11;
// Check box text of the temporary custom DNS box; once checked, that box is no longer shown.
const QString DoNotShowAgain = QStringLiteral("Don't show this message again");

// The navigation buttons that choose a context, and their contexts.
const QList<std::pair<QLatin1String, TfmMain::TFormContext>> ContextButtons = {
    {QLatin1String("btnTopSettings"), TfmMain::TFormContext::Settings},
    {QLatin1String("btnTopSettingsLog"), TfmMain::TFormContext::LogContent},
    {QLatin1String("btnTopServersAll"), TfmMain::TFormContext::ServersAll},
    {QLatin1String("btnTopServersRecommended"), TfmMain::TFormContext::ServersRecommended},
    {QLatin1String("btnTopServersFavorites"), TfmMain::TFormContext::ServersFavorites},
    {QLatin1String("btnTopServersP2P"), TfmMain::TFormContext::ServersP2P},
    {QLatin1String("btnTopServersSpecial"), TfmMain::TFormContext::ServersSpecial},
    {QLatin1String("btnTopServersDedicated"), TfmMain::TFormContext::ServersDedicated}};

// Milliseconds since the start of 1 January of year 1 (that day being day 1), local time: the settings'
// clock.
double LocalTimeMilliseconds(const QDateTime& time) {
    // Converted first, so both the date and the time of day are local.
    const QDateTime local = time.toLocalTime();
    // The +1 makes 1 January of year 1 count as day 1. For 2 January of year 1 at midnight, daysTo
    // gives 1, so days is 2 and the result is 172800000.
    const qint64 days = QDate(1, 1, 1).daysTo(local.date()) + 1;
    // The day count is multiplied in 64 bits before the time of day is added; only the sum becomes
    // a double.
    return static_cast<double>(days * 86400000LL + local.time().msecsSinceStartOfDay());
}

// The class as the program names it, without its namespace.
QString ClassName(const QObject* object) {
    // A null sender, such as an exception raised outside any object, is reported under this name.
    if (!object) return QStringLiteral("TApplication");
    const QString name = QString::fromLatin1(object->metaObject()->className());
    // Keeps what follows the last colon, so "Ns::TfmMain" gives "TfmMain". With no colon,
    // lastIndexOf returns -1 and mid(0) keeps the whole name.
    return name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
}

// A plain child widget whose object name lets the style book and findChild find it.
QWidget* Layer(QWidget* parent, const char* name) {
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

// In device-independent pixels; the pixmaps below are made at one and two times this size.
constexpr int DrawnIconSize = 16;
enum class TDrawnIcon { Magnifier, Cross };

// The search box's icons, drawn in white for the buttons' fill, sharp on screens of either density.
QIcon DrawnIcon(TDrawnIcon kind) {
    QIcon icon;
    // One pixmap per device pixel ratio; the icon picks the one that fits the screen it is drawn
    // on.
    for (const qreal ratio : {1.0, 2.0}) {
        // 16 pixels square at ratio 1 and 32 at ratio 2; with the ratio set, the painter still
        // draws in a 16-unit space, so both use the same coordinates.
        QPixmap pixmap(QSize(DrawnIconSize, DrawnIconSize) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        if (kind == TDrawnIcon::Magnifier) {
            // A ring from (2,2) to (10.5,10.5), with the handle starting at its rim on the
            // diagonal and running to (14,14).
            painter.drawEllipse(QRectF(2, 2, 8.5, 8.5));
            painter.drawLine(QPointF(9.75, 9.75), QPointF(14, 14));
        } else {
            // Two diagonals crossing at the centre (8,8), 4 units in from each edge.
            painter.drawLine(QPointF(4, 4), QPointF(12, 12));
            painter.drawLine(QPointF(12, 4), QPointF(4, 12));
        }
        // The painter is ended before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Fixed size, so the layouts and Realign always work with a known button width.
QPushButton* Button(QWidget* parent, const char* name, const QString& text, QSize size) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setFixedSize(size);
    return b;
}

} // namespace

// Controls come first: FormCreate reads width() and writes to lblHeaderVersionNum.
TfmMain::TfmMain(QWidget* parent) : TfmBase(parent) {
    setObjectName(QStringLiteral("fmMain"));
    CreateControls();
    FormCreate();
}

// Removes the handler set in FormCreate, whose lambda captures this window.
TfmMain::~TfmMain() {
    Application::SetExceptionHandler({});
}

void TfmMain::CreateControls() {
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    // Navigation bar: the panel behind, the buttons, the search layer on top.
    lNavBar = Layer(this, "lNavBar");
    // The least height of the bar; Realign raises it when the buttons wrap onto more rows.
    lNavBar->setFixedHeight(36);
    // Three layers share the bar without a layout: Realign gives each the bar's full rectangle.
    // Later siblings paint above earlier ones, so the search layer lies over the buttons and the
    // buttons over the panel.
    pnlNavigation = Layer(lNavBar, "pnlNavigation");
    pnlNavigation->setAttribute(Qt::WA_StyledBackground);
    lNavButtons = Layer(lNavBar, "lNavButtons");
    btnTopServersAll = NavButton("btnTopServersAll", QStringLiteral("All Servers"), true);
    btnTopServersRecommended = NavButton("btnTopServersRecommended", QStringLiteral("Recommended"), true);
    btnTopServersFavorites = NavButton("btnTopServersFavorites", QStringLiteral("Favorites"), true);
    btnTopServersP2P = NavButton("btnTopServersP2P", QStringLiteral("P2P - Torrents"), true);
    btnTopServersSpecial = NavButton("btnTopServersSpecial", QStringLiteral("Special"), true);
    btnTopServersDedicated = NavButton("btnTopServersDedicated", QStringLiteral("Dedicated IP"), true);
    btnTopSettings = NavButton("btnTopSettings", QStringLiteral("Settings"), true);
    btnTopSettingsServer = NavButton("btnTopSettingsServer", QStringLiteral("Server Settings"), false);
    btnTopSettingsLog = NavButton("btnTopSettingsLog", QStringLiteral("Connection Log"), true);
    btnTopSettingsKillSwitch = NavButton("btnTopSettingsKillSwitch", QStringLiteral("Kill Switch"), false);
    btnTopSettingsAntiDNSLeak =
        NavButton("btnTopSettingsAntiDNSLeak", QStringLiteral("Anti DNS Leak"), false);
    btnTopSettingsAutoIPChanger =
        NavButton("btnTopSettingsAutoIPChanger", QStringLiteral("Auto IP Changer"), false);
    // The button sets SetContext reveals per context; btnTopServersAll and btnTopSettings belong
    // to the sign-in set as well as to their own sets.
    SignInGroup = {btnTopServersAll, btnTopSettings};
    SettingsGroup = {btnTopSettings,           btnTopSettingsServer,      btnTopSettingsLog,
                     btnTopSettingsKillSwitch, btnTopSettingsAntiDNSLeak, btnTopSettingsAutoIPChanger};
    ServerGroup = {btnTopServersAll, btnTopServersRecommended, btnTopServersFavorites,
                   btnTopServersP2P, btnTopServersSpecial,     btnTopServersDedicated};
    // At start only the two sign-in buttons show; SetContext later hides every button but the
    // current one before revealing a set.
    for (QAbstractButton* b : lNavButtons->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
        b->setVisible(b == btnTopServersAll || b == btnTopSettings);

    lNavSearch = Layer(lNavBar, "lNavSearch");
    // Shown only in the server contexts, by SetContext.
    lNavSearch->hide();
    pnlNavSearch = Layer(lNavSearch, "pnlNavSearch");
    auto* search = new QHBoxLayout(pnlNavSearch);
    search->setContentsMargins(0, 0, 0, 0);
    btnSearch = Button(pnlNavSearch, "btnSearch", QString(), QSize(24, 24));
    SetStyleLookup(btnSearch, QStringLiteral("searcheditbutton"));
    btnSearch->setIcon(DrawnIcon(TDrawnIcon::Magnifier));
    btnSearch->setIconSize(QSize(DrawnIconSize, DrawnIconSize));
    edtSearchServers = new QLineEdit(pnlNavSearch);
    edtSearchServers->setObjectName(QStringLiteral("edtSearchServers"));
    edtSearchServers->setPlaceholderText(
        QStringLiteral("Type here to search \u2014 USA, Australia, NFLX, P2P\u2026"));
    SetStyleLookup(edtSearchServers, QStringLiteral("navsearcheditstyle"));
    btnSearchClear = Button(pnlNavSearch, "btnSearchClear", QString(), QSize(24, 24));
    SetStyleLookup(btnSearchClear, QStringLiteral("cleareditbutton"));
    btnSearchClear->setIcon(DrawnIcon(TDrawnIcon::Cross));
    btnSearchClear->setIconSize(QSize(DrawnIconSize, DrawnIconSize));
    search->addWidget(btnSearch);
    search->addWidget(edtSearchServers, 1);
    search->addWidget(btnSearchClear);
    // Moves pnlNavSearch inside lNavSearch; AnimateSearchPanel sets the start and end of each
    // slide.
    faSearchPanelPos = new QPropertyAnimation(pnlNavSearch, "pos", this);
    faSearchPanelPos->setObjectName(QStringLiteral("faSearchPanelPos"));
    faSearchPanelPos->setDuration(200);
    faSearchPanelPos->setEasingCurve(QEasingCurve::OutQuint);
    main->addWidget(lNavBar);

    // Header: the server grid's column titles or the version, one at a time.
    pnlHeader = Layer(this, "pnlHeader");
    // A fixed strip; the column titles are placed on it by hand in AlignColumnTitles.
    pnlHeader->setFixedHeight(28);
    pnlHeader->setAttribute(Qt::WA_StyledBackground);
    SetStyleLookup(pnlHeader, QStringLiteral("headerpanelstyle"));
    auto* header = new QHBoxLayout(pnlHeader);
    header->setContentsMargins(0, 0, 0, 0);
    lServerGridHeader = Layer(pnlHeader, "lServerGridHeader");
    // Placed over their columns once the server list is shown (AlignColumnTitles).
    FColumnTitles = {{NewLabel(lServerGridHeader, "lblGridHeaderLoad", QStringLiteral("load")),
                      TServerGridModel::colLoad},
                     {NewLabel(lServerGridHeader, "lblGridHeaderDistance", QStringLiteral("distance")),
                      TServerGridModel::colDistance},
                     {NewLabel(lServerGridHeader, "lblGridHeaderPing", QStringLiteral("ping")),
                      TServerGridModel::colPing}};
    // Centred, so a title sits in the middle of its column whatever the width AlignColumnTitles
    // gives it.
    for (const auto& [title, column] : FColumnTitles)
        title->setAlignment(Qt::AlignCenter);
    // The grid titles and the version line take turns: SetContext shows one and hides the other.
    lServerGridHeader->hide();
    lVersionHeader = Layer(pnlHeader, "lVersionHeader");
    auto* version = new QHBoxLayout(lVersionHeader);
    version->setContentsMargins(8, 0, 8, 0);
    version->addWidget(new QLabel(QStringLiteral("Version"), lVersionHeader));
    lblHeaderVersionNum = new QLabel(lVersionHeader);
    lblHeaderVersionNum->setObjectName(QStringLiteral("lblHeaderVersionNum"));
    version->addWidget(lblHeaderVersionNum);
    version->addStretch(1);
    header->addWidget(lServerGridHeader);
    header->addWidget(lVersionHeader);
    main->addWidget(pnlHeader);

    // Frames enter through this container's layout when ActivateFrame's continuation adds them.
    lFrameContainer = Layer(this, "lFrameContainer");
    auto* frames = new QVBoxLayout(lFrameContainer);
    frames->setContentsMargins(0, 0, 0, 0);
    main->addWidget(lFrameContainer, 1);

    // Bottom: two equal columns, the context button (one of two in the same place) and "Hide".
    pnlBottom = Layer(this, "pnlBottom");
    pnlBottom->setFixedHeight(64);
    auto* bottom = new QHBoxLayout(pnlBottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    lBottomContextBtn = Layer(pnlBottom, "lBottomContextBtn");
    // Both context buttons share cell (0,0); SetContext shows btnServerList outside the server
    // contexts and btnSettings inside them.
    auto* context = new QGridLayout(lBottomContextBtn);
    context->setContentsMargins(0, 0, 0, 0);
    btnServerList =
        Button(lBottomContextBtn, "btnServerList", QStringLiteral("Servers List"), QSize(208, 44));
    btnSettings = Button(lBottomContextBtn, "btnSettings", QStringLiteral("Settings"), QSize(208, 44));
    context->addWidget(btnServerList, 0, 0, Qt::AlignCenter);
    context->addWidget(btnSettings, 0, 0, Qt::AlignCenter);
    btnSettings->hide();
    auto* hideColumn = Layer(pnlBottom, "lBottomHideBtn");
    auto* hideLayout = new QHBoxLayout(hideColumn);
    hideLayout->setContentsMargins(0, 0, 0, 0);
    btnHide = Button(hideColumn, "btnHide", QStringLiteral("Hide"), QSize(208, 44));
    hideLayout->addWidget(btnHide, 0, Qt::AlignCenter);
    // Equal stretch gives the two columns half the width each.
    bottom->addWidget(lBottomContextBtn, 1);
    bottom->addWidget(hideColumn, 1);
    main->addWidget(pnlBottom);
    connect(btnHide, &QPushButton::clicked, this, &TfmMain::btnHideClick);
    connect(btnServerList, &QPushButton::clicked, this, &TfmMain::btnServerListClick);
    connect(btnSettings, &QPushButton::clicked, this, &TfmMain::btnSettingsClick);
    connect(btnSearch, &QPushButton::clicked, this, &TfmMain::btnSearchClick);
    connect(btnSearchClear, &QPushButton::clicked, this, &TfmMain::btnSearchClearClick);
    connect(edtSearchServers, &QLineEdit::textChanged, this, &TfmMain::edtSearchServersChangeTracking);
    // A widget shortcut: Escape closes the search only while the search box has the focus.
    auto* escape =
        new QShortcut(QKeySequence(Qt::Key_Escape), edtSearchServers, nullptr, nullptr, Qt::WidgetShortcut);
    connect(escape, &QShortcut::activated, this, &TfmMain::CloseSearch);
    // Each step of the slide updates the mask that decides where clicks reach the buttons below.
    connect(faSearchPanelPos, &QPropertyAnimation::valueChanged, this, &TfmMain::SearchPanelMoved);
    // The bar may have changed while the panel slid: it comes to rest where the bar now wants it.
    connect(faSearchPanelPos, &QPropertyAnimation::finished, this, &TfmMain::PlaceSearchPanel);
    // Only checkable buttons change the context; the four settings-section buttons, made
    // uncheckable, scroll the settings page instead.
    for (QPushButton* b : lNavButtons->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (b->isCheckable()) connect(b, &QPushButton::clicked, this, &TfmMain::btnTopChangeContextClick);
    for (QPushButton* b : {btnTopSettingsServer, btnTopSettingsKillSwitch, btnTopSettingsAntiDNSLeak,
                           btnTopSettingsAutoIPChanger})
        connect(b, &QPushButton::clicked, this, &TfmMain::btnTopSettingsScrollClick);

    // The pipe to the service; its records and its loss drive pclMainPipeMessage and
    // pclMainPipeDisconnect.
    pclMain = new TPipeClient(this);
    pclMain->setObjectName(QStringLiteral("pclMain"));
    connect(pclMain, &TPipeClient::MessageReceived, this, &TfmMain::pclMainPipeMessage);
    connect(pclMain, &TPipeClient::Disconnected, this, &TfmMain::pclMainPipeDisconnect);
    // Started when the pipe is lost; stopped by PipeBack, by ReconnectPipe once the window is
    // closed, by FormClose and by Dispose.
    FReconnectTimer = new QTimer(this);
    FReconnectTimer->setInterval(ReconnectIntervalMs);
    connect(FReconnectTimer, &QTimer::timeout, this, &TfmMain::ReconnectPipe);

    // Centred on the primary screen's free area; without a screen the window keeps its default
    // position.
    resize(536, 720);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r(QPoint(), size());
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}

// Every navigation button sits in lNavButtons, which Realign flows; no focus, so a click leaves
// the keyboard focus where it was.
QPushButton* TfmMain::NavButton(const char* name, const QString& text, bool pressedStays) {
    QPushButton* b = Button(lNavButtons, name, text, QSize(156, 36));
    SetStyleLookup(b, QStringLiteral("navbuttonstyle"));
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCheckable(pressedStays);
    return b;
}

// Hidden until Initialize shows it. The least width is the width just set in CreateControls (536),
// so the window never gets narrower than it starts.
void TfmMain::FormCreate() {
    hide();
    SizeConstraints().SetMinWidth(width());
    SizeConstraints().SetMinHeight(MinHeight);
    lblHeaderVersionNum->setText(QStringLiteral(QUELMAR_VERSION));
    // Exceptions the application catches from any sender go to the log through this window.
    Application::SetExceptionHandler(
        [this](const QObject* sender, const std::exception& e) { LogUnhandledException(sender, e); });
    // The program's own arguments; FormShow processes them through WMManagerCommandLine once the
    // window is on screen.
    FCurrentCommandLine = TShell::OwnCommandLine();
    FCommandLinePending = true;

    // A second full instance (its hand-over failed) finds the class taken and runs without.
    auto* channel = new TWindowChannelServer(
        GetWindowClassName<TfmMain>(), [this](const TWindowRequest& r) { return WindowRequest(r); }, this);
    // Only a listening channel is kept; on failure the error text waits for Initialize's warning
    // and the window runs without requests from other instances.
    if (channel->Listen()) {
        FChannel = channel;
    } else {
        FChannelError = channel->ErrorString();
        delete channel;
    }
}

// The steps run in order: restore and show the window, wait for the service, make the log page,
// read the service's state, then choose the first page. Each wait runs events, so the window may
// have closed, and each FClosed check ends the start there.
void TfmMain::Initialize() {
    const TLogScope scope = FLog->Track(QStringLiteral("TfmMain"), QStringLiteral("Initialize"));
    TfmBase::Initialize();
    if (!FChannel)
        FLog->Warn(QStringLiteral("Running without the window channel of %1: %2")
                       .arg(GetWindowClassName<TfmMain>(), FChannelError));
    // The rectangle FormCloseQuery saved under "Coord." plus the object name, "Coord.fmMain".
    SetRectStr(FCfg->GetCustom(QStringLiteral("Coord.") + objectName()).ToString());
    show();
    EnsureServiceConnection();
    if (FClosed) return;

    // Keeps the overlay up until Initialize returns; the frame continuations hold tokens of their
    // own.
    const IScopeExitNotifier busy = StartTimeConsumingOperation();
    // The log page exists from now on, so it gets every log line.
    ActivateFrameBackgroundAsync<TfLog>();
    // Normally connected by now, so this only checks the service is alive; if the pipe went down
    // meanwhile, it waits again.
    EnsureServiceConnection();
    if (FClosed) return;
    // Run only after the pipe is back, since it asks the service directly.
    ApplySystemState();
    if (FClosed) return;
    const QString credentials = FCfg->GetValue(TConfigItemID::Credentials).ToString();
    // Saved credentials skip the sign-in: they are copied into the run-time store, where
    // ConnectToServer looks first.
    if (FCfg->GetBool(TConfigItemID::SaveCredentials) && !credentials.isEmpty()) {
        FLocalCfg->SetValue(QStringLiteral("credentials"), credentials);
        SetContext(TFormContext::ServersAll);
    } else {
        // The server list is made ready while the user signs in.
        ActivateFrameBackgroundAsync<TfServers>();
        SetContext(TFormContext::SignIn);
    }
}

// The base is disposed first; then the reconnect timer can no longer restart a connection to a
// pipe being closed.
void TfmMain::Dispose() {
    TfmBase::Dispose();
    FReconnectTimer->stop();
    pclMain->Disconnect();
}

// ---- The service -------------------------------------------------------------------------------------

// Waits until the pipe is connected, the window busy and serving its events; the first call also starts
// the service by bus activation. Gives up when the window closes for good.
void TfmMain::EnsureServiceConnection() {
    // No wait when connected or closed; a connected, open window still asks the service whether it
    // is alive.
    if (pclMain->IsConnected() || FClosed) {
        if (!FClosed) FVPNService->CheckAliveAsync();
        return;
    }
    const IScopeExitNotifier busy = StartTimeConsumingOperation();
    // A wait already running (this one runs inside its loop) has logged and called.
    const bool first = FConnectWaits++ == 0;
    const auto done = MakeScopeExitNotifier([this] { --FConnectWaits; });
    if (first) {
        FLog->Info(QStringLiteral("Connecting to Quelmar Service"));
        // Called before the events run: a wait started by one of them relies on this call.
        FVPNService->CheckAliveAsync();
        QCoreApplication::processEvents();
    }
    // A refused connect returns at once: each round waits out its time.
    while (!FClosed && !Application::Terminated() && !pclMain->Connect()) {
        QEventLoop loop;
        QTimer::singleShot(ConnectRoundMs, &loop, &QEventLoop::quit);
        loop.exec();
        // A wait nested in this round, or the reconnect timer, may have connected the pipe in the
        // meantime.
        if (pclMain->IsConnected()) break;
    }
    // When the wait ends by closing or termination, nothing more happens.
    if (pclMain->IsConnected()) PipeBack();
}

// Records the service sent while the pipe was down are lost: once it is back, by whichever way, the
// service's state replaces what the store held.
void TfmMain::PipeBack() {
    // The exchange clears the flag, so after one loss the state is read once, even when both a
    // wait and the timer report the pipe back.
    FReconnectTimer->stop();
    if (std::exchange(FPipeLost, false)) ApplySystemState();
}

// The service's present state into the run-time store.
void TfmMain::ApplySystemState() {
    // Stays default-constructed when the call throws, which stores connection state 0 and empty
    // addresses.
    TSystemState state;
    // The count of state records handled so far, compared after the call.
    const std::uint64_t records = FStateRecords;
    try {
        state = FVPNService->GetSystemState();
    } catch (const std::exception& e) {
        // A state that cannot be read counts as unknown (0), as a failed call does; the start goes on.
        LogUnhandledException(this, e);
    }
    // A window closed during the call stores nothing.
    if (FClosed) return;
    // The answer may be older than a state record handled while it was awaited: the record stands.
    if (FStateRecords == records) StoreConnectionState(state.ConnectionSate, state.ConnectedServer);
    // The addresses and firewall flag are stored in any case, also from the default state after a
    // failure.
    FLocalCfg->SetValue(QStringLiteral("LocalIP"), state.LocalIP);
    FLocalCfg->SetValue(QStringLiteral("PublicIP"), state.PublicIP);
    FLocalCfg->SetValue(QStringLiteral("FirewallEnabled"), state.FirewallEnabled);
}

// Connected writes the server and time to the persistent settings and the run-time store;
// connecting records only the tried server; every code ends up as ConnectionState.
void TfmMain::StoreConnectionState(std::int32_t code, const QString& text) {
    const TLogScope scope = FLog->Track(QStringLiteral("TfmMain"), QStringLiteral("StoreConnectionState"));
    if (code == rcStateConnected) {
        // Pending: they reach the service with the next save.
        FCfg->SetValue(TConfigItemID::LastConnectedServer, text);
        // In the settings' clock of LocalTimeMilliseconds.
        FCfg->SetValue(TConfigItemID::LastConnectedTime, LocalTimeMilliseconds(QDateTime::currentDateTime()));
        FLocalCfg->SetValue(QStringLiteral("LastConnectedServer"), text);
        FLocalCfg->SetValue(QStringLiteral("LastTriedServer"), text);
    } else if (code == rcStateConnecting) {
        FLocalCfg->SetValue(QStringLiteral("LastTriedServer"), text);
    }
    FLocalCfg->SetValue(QStringLiteral("ConnectionState"), static_cast<int>(code));
}

// Credentials come from the run-time store first and the persistent settings second; with neither,
// a box tells the user and nothing is sent.
void TfmMain::ConnectToServer(const QString& name) {
    QString credentials = FLocalCfg->GetValue(QStringLiteral("credentials")).ToString();
    if (credentials.isEmpty()) credentials = FCfg->GetValue(TConfigItemID::Credentials).ToString();
    if (credentials.isEmpty()) {
        TAppDialogs::Get(QStringLiteral("dlgNoCredentials"))->ShowModal();
        return;
    }
    QString server = name;
    // Fallbacks, first non-empty wins: the given name, the persisted last connected server, then
    // the run-time LastConnectedServer and LastTriedServer.
    if (server.isEmpty()) server = FCfg->GetValue(TConfigItemID::LastConnectedServer).ToString();
    for (const char* key : {"LastConnectedServer", "LastTriedServer"})
        if (server.isEmpty()) server = FLocalCfg->GetValue(QLatin1String(key)).ToString();
    // Written back before the server check, so the run-time store holds the credentials even when
    // no server is found.
    FLocalCfg->SetValue(QStringLiteral("credentials"), credentials);
    if (server.isEmpty()) return;
    // The server list takes the catalogue's spelling; a name it does not know goes to the service as
    // given, which answers for it. The list's observers may select another row meanwhile: the connection
    // is to the server named here, never to that row.
    if (FPrvServers && FPrvServers->Initialized()) {
        if (const IVPNServerPtr known = FPrvServers->GetByName(server))
            server = known->GetName();
        else
            FLog->Warn(QStringLiteral("Server '%1' is not in the server list; asking the service for it")
                           .arg(LogSafeText(server)));
    }
    // Stored before the pipe wait, so observers show the attempt while the wait runs.
    FLocalCfg->SetValue(QStringLiteral("SelectedServer"), server);
    FLocalCfg->SetValue(QStringLiteral("ConnectionState"), static_cast<int>(rcStateConnecting));
    EnsureServiceConnection();
    if (FClosed) return;
    FVPNService->ConnectAsync(server, FLocalCfg->GetValue(QStringLiteral("credentials")).ToString());
}

// ---- Service messages ---------------------------------------------------------------------------------

void TfmMain::pclMainPipeMessage(const TServiceMessage& message) {
    // Records arriving after the close are dropped.
    if (FClosed) return;
    // Always queued, so a record never overtakes ones waiting behind catalogue work or a modal
    // box.
    FPendingMessages.enqueue(message);
    DispatchMessages();
}

// A box shown for one record runs its own loop: records arriving meanwhile are handled inside it.
void TfmMain::DispatchMessages() {
    // Stops while catalogue work runs; StartCatalogueWork's continuation resumes the queue.
    while (!FCatalogueWork && !FPendingMessages.isEmpty() && !FClosed) {
        const TServiceMessage message = FPendingMessages.dequeue();
        try {
            // True means the handler has taken charge of passing the record on, as catalogue
            // records do.
            if (HandleServiceMessage(message)) continue;
        } catch (const std::exception& e) {
            // The record ends here; the subscribers do not get it.
            LogUnhandledException(this, e);
            continue;
        }
        PassOn(message);
    }
}

void TfmMain::PassOn(const TServiceMessage& message) {
    // Only when a subscriber exists; the event is made on first use by OnServiceMessage.
    if (FOnServiceMessage && FOnServiceMessage->CanInvoke()) FOnServiceMessage->Invoke(this, message);
}

bool TfmMain::HandleServiceMessage(const TServiceMessage& message) {
    const std::int32_t code = message.Code;
    const QString& text = message.Value;
    // Log records are written to the log as they are and not echoed again; all other codes are
    // logged with their description and any text.
    if (code < rcEventLog || code > rcEventLogConsole)
        FLog->Debug(QStringLiteral("* ") + IPCResultDescription[code] +
                    (text.isEmpty() ? QString() : QStringLiteral(" ('") + text + QStringLiteral("')")));
    switch (code) {
    case rcEventLog:
    case rcEventLogFile:
        FLog->Text(text);
        break;
    case rcEventAlert:
        TAppDialogs::Get(QStringLiteral("dlgServiceAlert"))->WithText(text)->ShowModal();
        break;
    case rcEventError:
    case rcEventFatal:
    case rcEventConnectionError:
    case rcErrorException:
        TAppDialogs::Get(QStringLiteral("dlgServiceError"))->WithText(text)->ShowModal();
        break;
    case rcEventAppConnected:
        FCfg->SetValue(TConfigItemID::LastConnectedServer, text);
        break;
    case rcEventAppDisconnected:
        // A disconnect asks the service to refresh the servers' load figures.
        FVPNService->UpdateServersLoadAsync();
        break;
    case rcEventPublicIPChanged:
        FLocalCfg->SetValue(QStringLiteral("PublicIP"), text);
        break;
    case rcEventVPNServersUpdated:
        StartCatalogueWork(message);
        return true;
    case rcEventNewVersionAvailable:
        // The download page opens only when the user answers OK.
        if (TAppDialogs::Get(QStringLiteral("dlgUpdateAvailable"))->ShowModal() == TMessageBox::mrOk)
            TShell::Open(FCfg->GetValue(TConfigItemID::QuelmarDownloadPage).ToString());
        break;
    case rcEventTempCustomDNS:
        if (!FCfg->GetBool(TConfigItemID::TempCustomDNSMsgDoNotShow)) {
            const IMessageBoxPtr box = TAppDialogs::Get(QStringLiteral("dlgTempCustomDNS"))
                                           ->WithText(text)
                                           ->WithCheckBox(DoNotShowAgain, false);
            box->ShowModal();
            // The choice is saved to the service at once, not with the next close.
            if (box->Checked()) {
                FCfg->SetBool(TConfigItemID::TempCustomDNSMsgDoNotShow, true);
                FVPNService->SaveConfigurationAsync(FCfg);
            }
        }
        break;
    default:
        break;
    }
    // State codes are counted as well as stored; ApplySystemState uses the count to tell that a
    // record came in while it awaited the service.
    if (code >= rcStateConnected && code <= rcStateDisconnecting) {
        ++FStateRecords;
        StoreConnectionState(code, text);
    }
    // False lets DispatchMessages pass the record on.
    return false;
}

// Thousands of profiles never load on the GUI thread: the catalogue work runs on the pool and the records
// after it wait; the record reaches the subscribers once the catalogue holds what it announced.
void TfmMain::StartCatalogueWork(const TServiceMessage& message) {
    // Holds the queue until the continuation clears the flag.
    FCatalogueWork = true;
    // Copied into the task, so the provider lives while the pool works; the window is reached only
    // through a guarded pointer.
    const std::shared_ptr<TOpenVPNServersProvider> servers = FPrvServers;
    const QString text = message.Value;
    QPointer<TfmMain> self(this);
    TTaskEx<bool>::RunEx([servers, text] {
        // Without a provider the task returns false, which is no failure: the record is still
        // passed on.
        if (!servers) return false;
        // An empty text reloads the properties, "*" reloads the whole list, and any other text is
        // properties to read in.
        if (text.isEmpty())
            servers->LoadProperties();
        else if (text == QLatin1String("*"))
            servers->ReloadServerList();
        else
            servers->DeserializeProperties(text);
        return true;
    })
        ->ContinueWith(
            [self, message](const std::shared_ptr<ITaskEx<bool>>& task) {
                // The window has gone; the queue went with it.
                if (!self) return;
                // Cleared on both paths, so a failed load does not stall the queue.
                self->FCatalogueWork = false;
                // A failure is logged and the record is not passed on.
                if (const std::exception_ptr error = task->GetExceptObj()) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        self->LogUnhandledException(self, e);
                    }
                } else {
                    self->PassOn(message);
                }
                // Records queued during the work run now.
                self->DispatchMessages();
            },
            tcoAlways, true);
}

// Marks the loss for PipeBack, shows the fixed state and tries again in the background unless
// closed.
void TfmMain::pclMainPipeDisconnect() {
    FPipeLost = true;
    FLocalCfg->SetValue(QStringLiteral("ConnectionState"), StateDisconnected);
    if (!FClosed) FReconnectTimer->start();
}

// A lost pipe is tried again in the background, without the overlay or a call to the service.
void TfmMain::ReconnectPipe() {
    if (FClosed) {
        FReconnectTimer->stop();
        return;
    }
    // A foreground wait may already have reconnected the pipe; then only PipeBack is needed.
    if (pclMain->IsConnected() || pclMain->Connect()) PipeBack();
}

// ---- Navigation ---------------------------------------------------------------------------------------

bool TfmMain::IsServerContext(TFormContext context) {
    // Relies on the server contexts lying together in the enumeration, from ServersAll to
    // ServersDedicated.
    return context >= TFormContext::ServersAll && context <= TFormContext::ServersDedicated;
}

void TfmMain::SetContext(TFormContext context) {
    // The same context again does nothing, not even a new activation of its frame.
    if (context == FContext) return;
    // Painting is held until the notifier re-enables it and runs Realign, on every way out.
    setUpdatesEnabled(false);
    const auto updates = MakeScopeExitNotifier([this] {
        setUpdatesEnabled(true);
        Realign();
    });
    QAbstractButton* button = nullptr;
    // The context's button by object name; sign-in, Undefined and Empty have none, which leaves it
    // null.
    for (const auto& [name, buttonContext] : ContextButtons)
        if (buttonContext == context) button = lNavButtons->findChild<QAbstractButton*>(name);
    const bool servers = IsServerContext(context);
    btnServerList->setVisible(!servers);
    lServerGridHeader->setVisible(servers);
    lVersionHeader->setVisible(!servers);
    btnSettings->setVisible(servers);
    lNavSearch->setVisible(servers);
    // Every other button is hidden and unchecked; the chosen one keeps its visibility, and
    // SetActiveButtons then reveals the context's set.
    for (QAbstractButton* b : lNavButtons->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
        if (b == button) continue;
        b->setVisible(false);
        b->setChecked(false);
    }
    if (button) button->setChecked(true);
    switch (context) {
    case TFormContext::SignIn:
        ActivateFrameForegroundAsync<TfLogin>(context);
        SetActiveButtons(true, SignInGroup);
        break;
    case TFormContext::Settings:
        btnTopSettings->setChecked(true);
        ActivateFrameForegroundAsync<TfSettings>(context);
        SetActiveButtons(true, SettingsGroup);
        break;
    case TFormContext::LogContent:
        ActivateFrameForegroundAsync<TfLog>(context);
        SetActiveButtons(true, SettingsGroup);
        break;
    // No frame changes here: the nav buttons are all hidden and only FContext is set.
    case TFormContext::Undefined:
    case TFormContext::Empty:
        break;
    default:
        ActivateFrameForegroundAsync<TfServers>(context);
        SetActiveButtons(true, ServerGroup);
        break;
    }
    // Recorded after the switch, so the check at the top sees it next time.
    FContext = context;
}

void TfmMain::ActivateFrame(TFormContext context, const std::type_info& frameClass, TFrameResolver resolve,
                            bool catalogue) {
    // Compares the dynamic type of the current frame with the class asked for.
    const bool sameFrame = FCurrentFrame && typeid(*FCurrentFrame) == frameClass;
    if (sameFrame && context == FContext) return;
    FContext = context;
    // Switching among the server contexts keeps the same server list.
    if (sameFrame) {
        ActivateCurrentFrame();
        return;
    }
    // Each switch to a new frame gets a number. Switching to settings (1) and then to the log (2)
    // before the first finishes makes continuation 1 find 2 and drop its frame.
    const std::uint64_t activation = ++FActivation;
    // Moved into the continuation: the overlay stays until the frame shows or is dropped.
    IScopeExitNotifier busy = StartTimeConsumingOperation();
    if (FCurrentFrame) {
        FCurrentFrame->Stop();
        FCurrentFrame->hide();
    }
    // Nothing is current while the task runs, so ActivateCurrentFrame and AlignColumnTitles do
    // nothing meanwhile.
    FCurrentFrame = nullptr;
    FCurrentFrameRef.reset();
    // Only frames showing the catalogue load it on the pool.
    const std::shared_ptr<TOpenVPNServersProvider> servers = catalogue ? FPrvServers : nullptr;
    QPointer<TfmMain> self(this);
    TTaskEx<bool>::RunEx([servers] {
        if (servers) servers->LoadAndPlace();
        return true;
    })
        ->ContinueWith(
            [self, activation, resolve, busy](const std::shared_ptr<ITaskEx<bool>>&) mutable {
                // Moved into a local, so the token goes when the continuation ends on any path.
                const IScopeExitNotifier token = std::move(busy);
                if (!self) return;
                std::shared_ptr<TfBase> frame;
                try {
                    // A frame that cannot be resolved is logged, and the window stays without a
                    // current frame.
                    frame = resolve();
                } catch (const std::exception& e) {
                    self->FLog->Warn(QStringLiteral("The page cannot be shown"), e);
                }
                if (!frame) return;
                if (activation != self->FActivation) {
                    // A newer switch made another frame current.
                    if (frame.get() != self->FCurrentFrame) {
                        frame->Stop();
                        frame->hide();
                    }
                    return;
                }
                self->FCurrentFrame = frame.get();
                self->FCurrentFrameRef = frame;
                // Adding it to the layout makes lFrameContainer the parent, which
                // AlignColumnTitles checks.
                self->lFrameContainer->layout()->addWidget(frame.get());
                self->ActivateCurrentFrame();
            },
            tcoAlways, true);
}

// A frame that does not show the catalogue loads none: the log page, made before the service's state is
// stored, would otherwise load the list with the client placed nowhere.
void TfmMain::PrepareFrame(TFrameResolver resolve, bool catalogue) {
    // The same pool step as ActivateFrame, but the frame is only resolved: it is neither made
    // current nor shown, and the result is dropped.
    const std::shared_ptr<TOpenVPNServersProvider> servers = catalogue ? FPrvServers : nullptr;
    QPointer<TfmMain> self(this);
    TTaskEx<bool>::RunEx([servers] {
        if (servers) servers->LoadAndPlace();
        return true;
    })
        ->ContinueWith(
            [self, resolve](const std::shared_ptr<ITaskEx<bool>>&) {
                if (!self) return;
                try {
                    resolve();
                } catch (const std::exception& e) {
                    self->FLog->Warn(QStringLiteral("The page cannot be prepared"), e);
                }
            },
            tcoAlways, true);
}

void TfmMain::ActivateCurrentFrame() {
    TfBase* frame = FCurrentFrame;
    if (!frame) return;
    // The overlay covers the frame's start.
    const IScopeExitNotifier busy = StartTimeConsumingOperation();
    // The steps of particular frames come here, before the frame shows.
    if (auto* settings = qobject_cast<TfSettings*>(frame)) settings->ScrollTo(FContextSettingsSection, false);
    if (auto* servers = qobject_cast<TfServers*>(frame)) {
        // The titles follow the grid's columns, which the grid fits to its width.
        const QHeaderView* columns = servers->grdServers->horizontalHeader();
        // A unique connection: activating the same frame again adds no second call.
        connect(columns, &QHeaderView::sectionResized, this, &TfmMain::AlignColumnTitles,
                Qt::UniqueConnection);
        connect(columns, &QHeaderView::geometriesChanged, this, &TfmMain::AlignColumnTitles,
                Qt::UniqueConnection);
        // Switching among the server contexts keeps this frame: it is sorted and filtered anew.
        if (servers->FrameState().Contains(TFrameState::FrameActive)) servers->InvalidateSelection();
        // Recommended sorts by distance and favourites by last connection; every other server
        // context takes the presentation's default order.
        if (FContext == TFormContext::ServersRecommended)
            servers->SetCurrentSort(TVPNServerSortOrder::ByDistance);
        else if (FContext == TFormContext::ServersFavorites)
            servers->SetCurrentSort(TVPNServerSortOrder::ByLastConnected);
        else
            servers->SetCurrentSort(TVPNServerPresentation::GetDefaultSortOrder());
        servers->UpdateContext(FContext);
    }

    // Shown before it is sized and started; the titles are aligned last, once the grid has its
    // geometry.
    frame->show();
    frame->setFocus();
    frame->RecalcSize();
    frame->Start();
    AlignColumnTitles();
}

void TfmMain::AlignColumnTitles() {
    // Only a server list already placed in the container has columns to follow.
    auto* servers = qobject_cast<TfServers*>(FCurrentFrame.data());
    if (!servers || servers->parentWidget() != lFrameContainer) return;
    const QTableView* grid = servers->grdServers;
    const QHeaderView* columns = grid->horizontalHeader();
    for (const auto& [title, column] : FColumnTitles) {
        // The section's left edge goes from the grid's viewport to the window, then into the
        // header layer. A section at viewport x 300, with the viewport at window x 10 and the
        // layer at window x 0, gets its title at x 310, as wide as the section.
        const QPoint left =
            grid->viewport()->mapTo(this, QPoint(columns->sectionViewportPosition(column), 0));
        title->setGeometry(lServerGridHeader->mapFrom(this, left).x(), 0, columns->sectionSize(column),
                           pnlHeader->height());
    }
}

void TfmMain::btnTopChangeContextClick() {
    auto* button = qobject_cast<QAbstractButton*>(sender());
    if (!button) return;
    // A checkable button unchecks itself on a second click; it is checked again so the current
    // context stays marked.
    button->setChecked(true);
    for (const auto& [name, context] : ContextButtons)
        if (button->objectName() == name) {
            SetContext(context);
            return;
        }
}

// The section names the settings page scrolls to, one for each uncheckable settings button.
void TfmMain::btnTopSettingsScrollClick() {
    static const QList<std::pair<const char*, const char*>> sections = {
        {"btnTopSettingsServer", "Protocol"},
        {"btnTopSettingsKillSwitch", "KillSw"},
        {"btnTopSettingsAntiDNSLeak", "AntiDNS"},
        {"btnTopSettingsAutoIPChanger", "ChangeIP"}};
    const QObject* button = sender();
    for (const auto& [name, section] : sections)
        if (button && button->objectName() == QLatin1String(name)) {
            ScrollToSettingsSection(QString::fromLatin1(section));
            return;
        }
}

// On the settings page the scroll is animated; otherwise the section is remembered and the switch
// applies it in ActivateCurrentFrame.
void TfmMain::ScrollToSettingsSection(const QString& section) {
    if (auto* settings = qobject_cast<TfSettings*>(FCurrentFrame.data());
        settings && FContext == TFormContext::Settings) {
        settings->ScrollTo(section, true);
        return;
    }
    FContextSettingsSection = section;
    // A settings page still on its way takes the section when it arrives.
    if (FContext != TFormContext::Settings) SetContext(TFormContext::Settings);
}

void TfmMain::btnServerListClick() {
    SetContext(TFormContext::ServersAll);
}

void TfmMain::btnSettingsClick() {
    SetContext(TFormContext::Settings);
}

bool TfmMain::HasWindowChannel() const {
    return FChannel && FChannel->IsListening();
}

// Made on first use; PassOn invokes nothing until then.
IApplicationEvents::TServiceMessageEvent& TfmMain::OnServiceMessage() {
    if (!FOnServiceMessage) FOnServiceMessage = std::make_unique<TServiceMessageEvent>();
    return *FOnServiceMessage;
}

// Visibility only; false hides the set.
void TfmMain::SetActiveButtons(bool active, const QList<QAbstractButton*>& buttons) {
    for (QAbstractButton* b : buttons)
        b->setVisible(active);
}

// ---- Showing, hiding and closing ----------------------------------------------------------------------

void TfmMain::showEvent(QShowEvent* event) {
    TfmBase::showEvent(event);
    // Shows from the window system, such as a restore from the taskbar, skip FormShow.
    if (event->spontaneous()) return;
    // A show asked for without activation (a restore request) stays without; every other one activates.
    const bool activate = !testAttribute(Qt::WA_ShowWithoutActivating);
    // Deferred, so FormShow runs after the show has finished.
    QTimer::singleShot(0, this, [this, activate] { FormShow(activate); });
}

void TfmMain::FormShow(bool activate) {
    // The window may have closed or been hidden again before the timer fired.
    if (FClosed || !isVisible()) return;
    EnsureServiceConnection();
    if (FClosed) return;
    RestoreForm(activate);
    // Queued, so the command line is handled after RestoreForm returns.
    QMetaObject::invokeMethod(this, &TfmMain::WMManagerCommandLine, Qt::QueuedConnection);
    StartTray();
}

void TfmMain::closeEvent(QCloseEvent* event) {
    bool canClose = false;
    FormCloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    FormClose();
}

void TfmMain::FormCloseQuery(bool& canClose) {
    // Holding Ctrl while closing forces a real close.
    if (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) FForceClose = true;
    // Every query hides the window and saves its place and the settings, also when the close is
    // refused and the window only goes out of sight.
    SetShowOnTaskbar(false);
    hide();
    canClose = FForceClose;
    FCfg->SetCustom(QStringLiteral("Coord.") + objectName(), RectStr());
    FVPNService->SaveConfigurationAsync(FCfg);
}

void TfmMain::FormClose() {
    // Runs once; the flag also stops the waits, timers and handlers that check it.
    if (FClosed) return;
    FClosed = true;
    hide();
    FReconnectTimer->stop();
    // A call waiting for a service that does not answer must not hold the program.
    FVPNService->AbandonWaits();
    // The tray ends every manager once it has closed: the last settings must be on their way first. The
    // wait keeps serving the window channel.
    if (!FVPNService->WaitForCalls(0)) {
        // Polls every 20 ms until the calls end or CallsWaitMs passes; user input is kept out,
        // other events such as window requests still run.
        QElapsedTimer elapsed;
        elapsed.start();
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (FVPNService->WaitForCalls(0) || elapsed.elapsed() >= CallsWaitMs) loop.quit();
        });
        poll.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!FVPNService->WaitForCalls(0))
            FLog->Warn(QStringLiteral("Closing with service calls still running"));
    }
    // The tray is closed before the application terminates.
    CloseTray();
    Application::Terminate();
}

// The same query as a close without force: the window hides and the settings are saved.
void TfmMain::btnHideClick() {
    bool canClose = false;
    FormCloseQuery(canClose);
}

// Bar, frame and titles follow the new width.
void TfmMain::resizeEvent(QResizeEvent* event) {
    TfmBase::resizeEvent(event);
    Realign();
    if (FCurrentFrame) FCurrentFrame->RecalcSize();
    AlignColumnTitles();
}

// The navigation buttons flow left to right in centred rows; the bar grows to hold every row.
void TfmMain::Realign() {
    // Buttons fill rows greedily. At width 536 with 156-wide buttons, three fit (468); a fourth
    // would make 624, so it starts a new row. The full row is centred at (536 - 468) / 2 = 34, and
    // two rows make the bar 72 high.
    const int width = lNavBar->width();
    QList<QList<QWidget*>> rows(1);
    int rowWidth = 0;
    for (QWidget* b : lNavButtons->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Explicitly hidden buttons are skipped; isHidden does not depend on whether the window is
        // already on screen.
        if (b->isHidden()) continue;
        // The rowWidth check lets a button wider than the bar take a row of its own instead of
        // leaving an empty row.
        if (rowWidth > 0 && rowWidth + b->width() > width) {
            rows.append(QList<QWidget*>());
            rowWidth = 0;
        }
        rows.last().append(b);
        rowWidth += b->width();
    }
    QRect bounds;
    int top = 0;
    for (const QList<QWidget*>& row : rows) {
        int used = 0;
        int height = 0;
        for (const QWidget* b : row) {
            used += b->width();
            height = std::max(height, b->height());
        }
        // A row wider than the bar starts at 0.
        int left = std::max(0, (width - used) / 2);
        for (QWidget* b : row) {
            b->move(left, top);
            bounds |= b->geometry();
            left += b->width();
        }
        top += height;
    }
    // With no button shown the bounds stay empty, whose bottom is -1, so the bar falls back to 36.
    const int barHeight = std::max(bounds.bottom() + 1, 36);
    // Set only on a change, to avoid relayouts for nothing.
    if (lNavBar->height() != barHeight) lNavBar->setFixedHeight(barHeight);
    for (QWidget* layer : {pnlNavigation, lNavButtons, lNavSearch})
        layer->setGeometry(0, 0, width, barHeight);
    // The panel is as wide as its layer, so it can slide fully open to x 0.
    if (pnlNavSearch->width() != lNavSearch->width()) pnlNavSearch->resize(lNavSearch->width(), barHeight);
    PlaceSearchPanel();
}

// ---- Search box -------------------------------------------------------------------------------------

void TfmMain::btnSearchClick() {
    // Set first, so the PlaceSearchPanel that follows the slide leaves the panel open at 0.
    FSearchOpen = true;
    edtSearchServers->selectAll();
    edtSearchServers->setFocus();
    // No slide when the panel is already open.
    if (pnlNavSearch->x() > 0) AnimateSearchPanel(0);
}

void TfmMain::btnSearchClearClick() {
    CloseSearch();
}

void TfmMain::edtSearchServersChangeTracking() {
    // Only what the user types: clearing the box in code changes no filter.
    if (!edtSearchServers->hasFocus()) return;
    const QString text = edtSearchServers->text().trimmed();
    // One character would match nearly every server.
    if (text.size() == 1) return;
    // Empty text also lands here: it returns to all servers and clears the filter.
    SetContext(TFormContext::ServersAll);
    // A new context gives the page the focus; the user goes on typing here.
    edtSearchServers->setFocus();
    // Only a server list takes the filter; a frame still on its way gets none.
    if (auto* servers = qobject_cast<TfServers*>(FCurrentFrame.data())) servers->SetFilterText(text);
}

void TfmMain::CloseSearch() {
    FSearchOpen = false;
    // Also while it still slides open: left open, the panel would lie over the navigation buttons.
    if (pnlNavSearch->x() != CollapsedSearchX() || faSearchPanelPos->state() == QAbstractAnimation::Running)
        AnimateSearchPanel(CollapsedSearchX());
    // Focus goes first, so the textChanged that clear() raises is ignored by the change tracking.
    edtSearchServers->clearFocus();
    auto* servers = qobject_cast<TfServers*>(FCurrentFrame.data());
    if (!servers) return;
    // Text in the box means a filter may be in force: back to all servers.
    if (!edtSearchServers->text().isEmpty()) SetContext(TFormContext::ServersAll);
    edtSearchServers->clear();
    // Cleared here because the change tracking ignores the clear above.
    servers->SetFilterText(QString());
    servers->grdServers->setFocus();
}

int TfmMain::CollapsedSearchX() const {
    const QMargins margins = pnlNavSearch->layout()->contentsMargins();
    // Leaves only btnSearch showing at the layer's right end. With zero margins, a 536-wide layer
    // and the button at 0..23, the panel rests at x 512.
    return lNavSearch->width() - (btnSearch->geometry().right() + 1 + margins.right());
}

void TfmMain::AnimateSearchPanel(int x) {
    // Stopped first, so a slide under way restarts from where the panel is now.
    faSearchPanelPos->stop();
    faSearchPanelPos->setStartValue(pnlNavSearch->pos());
    faSearchPanelPos->setEndValue(QPoint(x, pnlNavSearch->y()));
    faSearchPanelPos->start();
}

void TfmMain::PlaceSearchPanel() {
    // A running slide owns the position; its finished signal calls this again once it stops.
    if (faSearchPanelPos->state() != QAbstractAnimation::Running)
        pnlNavSearch->move(FSearchOpen ? 0 : CollapsedSearchX(), 0);
    SearchPanelMoved();
}

void TfmMain::SearchPanelMoved() {
    // The layer lies over the navigation buttons: what the panel does not cover stays theirs. At rest
    // collapsed only the search button covers them, not the panel's fill above and below it.
    const bool collapsed = !FSearchOpen && pnlNavSearch->x() == CollapsedSearchX();
    // Collapsed, only the button's rectangle in layer coordinates takes clicks; otherwise the
    // whole panel does.
    lNavSearch->setMask(collapsed ? QRegion(btnSearch->geometry().translated(pnlNavSearch->pos()))
                                  : QRegion(pnlNavSearch->geometry()));
}

// ---- Window messages ---------------------------------------------------------------------------------

// Answered at once; the work runs afterwards, the sender being blocked until it has our reply.
std::int32_t TfmMain::WindowRequest(const TWindowRequest& request) {
    // 1 accepts a request and 0 refuses it; the work is queued so the reply goes first.
    switch (request.Message) {
    case WM_MANAGER_EXIT:
        // A second exit request while one is under way is refused.
        if (FForceClose) return 0;
        FForceClose = true;
        QMetaObject::invokeMethod(this, &TfmMain::WMManagerExit, Qt::QueuedConnection);
        return 1;
    case WM_MANAGER_RESTORE:
        // Restore is refused while the application has no main form.
        if (!Application::MainForm()) return 0;
        QMetaObject::invokeMethod(this, &TfmMain::WMManagerRestore, Qt::QueuedConnection);
        return 1;
    case WM_COPYDATA:
        // Only command-line copy data is accepted.
        if (request.LParam != COPYDATA_COMMAND_LINE) return 0;
        // A newer line replaces one not yet handled; the first queued call processes the latest,
        // and later calls find nothing pending.
        FCurrentCommandLine = request.Text();
        FCommandLinePending = true;
        QMetaObject::invokeMethod(this, &TfmMain::WMManagerCommandLine, Qt::QueuedConnection);
        return 1;
    default:
        return 0;
    }
}

// Saves the settings and, when the stored state equals StateDisconnected, turns the kill switch
// off; an empty state skips that.
void TfmMain::WMManagerExit() {
    FVPNService->SaveConfigurationAsync(FCfg);
    const Variant state = FLocalCfg->GetValue(QStringLiteral("ConnectionState"));
    if (!state.IsEmptyOrNull() && state.ToInt() == StateDisconnected) FVPNService->SetKillSwitchAsync(false);
    // With FForceClose set the close query allows it, and closeEvent goes on to FormClose.
    close();
    // A hidden window may not see the close; the close query allows it now in any case.
    if (!FClosed) {
        bool canClose = false;
        FormCloseQuery(canClose);
        FormClose();
    }
}

void TfmMain::WMManagerRestore() {
    if (!FClosed) RestoreForm(false);
}

void TfmMain::WMManagerCommandLine() {
    // The flag makes each line run once, whether FormShow or a window request arrives first.
    if (!FCommandLinePending || FClosed) return;
    FCommandLinePending = false;
    ProcessCommandLine();
}

void TfmMain::ProcessCommandLine() {
    // An empty text would stand for our own arguments.
    if (FCurrentCommandLine.isEmpty()) return;
    // Pairs run in order; a connect may wait for the pipe, during which the window can close.
    for (const TCommandLinePair& pair : TShell::GetParams(FCurrentCommandLine)) {
        if (FClosed) return;
        // Keys match without case; unknown keys are ignored.
        if (pair.Key.compare(QLatin1String("Connect"), Qt::CaseInsensitive) == 0) {
            ConnectToServer(pair.Value);
        } else if (pair.Key.compare(QLatin1String("Disconnect"), Qt::CaseInsensitive) == 0) {
            EnsureServiceConnection();
            if (!FClosed) FVPNService->DisconnectAsync();
        } else if (pair.Key.compare(QLatin1String("Message"), Qt::CaseInsensitive) == 0) {
            // The text is shown in the default box.
            TAppDialogs::Get()->WithText(pair.Value)->ShowModal();
        }
    }
}

// ---- The other programs ------------------------------------------------------------------------------

bool TfmMain::SwitchToPreviousInstance() {
    // True only when the other instance accepts both the command line and the restore; a refused
    // text sends no restore.
    if (!FindPreviousInstanceWindow<TfmMain>()) return false;
    return SendTextToPreviousInstance(COPYDATA_COMMAND_LINE, TShell::OwnCommandLine()) == 1 &&
           SendMessageToWindowClass(GetWindowClassName<TfmMain>(), WM_MANAGER_RESTORE) == 1;
}

std::int32_t TfmMain::SendTextToPreviousInstance(std::uint32_t identifier, const QString& text) {
    // Without a previous window nothing is sent and 0 is returned, as a refusal would be.
    if (!FindPreviousInstanceWindow<TfmMain>()) return 0;
    return WindowChannel::SendCopyData(GetWindowClassName<TfmMain>(), identifier, text);
}

void TfmMain::StartTray() {
    // A running tray ends the new one at once; one that is ending hands over to it.
    TShell::RunProcess(QLatin1Char('"') + TShell::GetAppPath() + TrayProgram + QLatin1Char('"'), false);
}

void TfmMain::CloseTray() {
    SendMessageToWindowClass(TrayWindowClass, WM_CLOSE);
}

void TfmMain::LogUnhandledException(const QObject* sender, const std::exception& e) {
    // Without a logger the exception is dropped.
    if (!FLog) return;
    FLog->Error(QStringLiteral("Unhandled exception %1 in class %2: %3")
                    .arg(ExceptionClassName(e), ClassName(sender), ExceptionMessage(e)));
}

} // namespace Quelmar
