#include "FormMain.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"
#include "ShellUtils.h"
#include "WindowChannel.h"

namespace Quelmar {

namespace {

const QString TrayWindowClass = QStringLiteral("TfmTray");
const QString TrayProgram = QStringLiteral("QuelmarTray");
constexpr int StateDisconnected = 11;

// The class as the program names it, without its namespace.
QString ClassName(const QObject* object) {
    if (!object) return QStringLiteral("TApplication");
    const QString name = QString::fromLatin1(object->metaObject()->className());
    return name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
}

QWidget* Layer(QWidget* parent, const char* name) {
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text, QSize size) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setFixedSize(size);
    return b;
}

} // namespace

TfmMain::TfmMain(QWidget* parent) : TfmBase(parent) {
    setObjectName(QStringLiteral("fmMain"));
    CreateControls();
    FormCreate();
}

TfmMain::~TfmMain() {
    Application::SetExceptionHandler({});
}

void TfmMain::CreateControls() {
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    // Navigation bar: the panel behind, the buttons, the search layer on top.
    lNavBar = Layer(this, "lNavBar");
    lNavBar->setFixedHeight(36);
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
    SignInGroup = {btnTopServersAll, btnTopSettings};
    SettingsGroup = {btnTopSettings,           btnTopSettingsServer,      btnTopSettingsLog,
                     btnTopSettingsKillSwitch, btnTopSettingsAntiDNSLeak, btnTopSettingsAutoIPChanger};
    ServerGroup = {btnTopServersAll, btnTopServersRecommended, btnTopServersFavorites,
                   btnTopServersP2P, btnTopServersSpecial,     btnTopServersDedicated};
    for (QAbstractButton* b : lNavButtons->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
        b->setVisible(b == btnTopServersAll || b == btnTopSettings);

    lNavSearch = Layer(lNavBar, "lNavSearch");
    lNavSearch->hide();
    pnlNavSearch = Layer(lNavSearch, "pnlNavSearch");
    auto* search = new QHBoxLayout(pnlNavSearch);
    search->setContentsMargins(0, 0, 0, 0);
    btnSearch = Button(pnlNavSearch, "btnSearch", QString(), QSize(24, 24));
    SetStyleLookup(btnSearch, QStringLiteral("searcheditbutton"));
    edtSearchServers = new QLineEdit(pnlNavSearch);
    edtSearchServers->setObjectName(QStringLiteral("edtSearchServers"));
    edtSearchServers->setPlaceholderText(
        QStringLiteral("Type here to search \u2014 USA, Australia, NFLX, P2P\u2026"));
    SetStyleLookup(edtSearchServers, QStringLiteral("navsearcheditstyle"));
    btnSearchClear = Button(pnlNavSearch, "btnSearchClear", QString(), QSize(24, 24));
    SetStyleLookup(btnSearchClear, QStringLiteral("cleareditbutton"));
    search->addWidget(btnSearch);
    search->addWidget(edtSearchServers, 1);
    search->addWidget(btnSearchClear);
    faSearchPanelPos = new QPropertyAnimation(pnlNavSearch, "pos", this);
    faSearchPanelPos->setObjectName(QStringLiteral("faSearchPanelPos"));
    faSearchPanelPos->setDuration(200);
    faSearchPanelPos->setEasingCurve(QEasingCurve::OutQuint);
    main->addWidget(lNavBar);

    // Header: the server grid's column titles or the version, one at a time.
    pnlHeader = Layer(this, "pnlHeader");
    pnlHeader->setFixedHeight(28);
    pnlHeader->setAttribute(Qt::WA_StyledBackground);
    SetStyleLookup(pnlHeader, QStringLiteral("headerpanelstyle"));
    auto* header = new QHBoxLayout(pnlHeader);
    header->setContentsMargins(0, 0, 0, 0);
    lServerGridHeader = Layer(pnlHeader, "lServerGridHeader");
    auto* columns = new QHBoxLayout(lServerGridHeader);
    columns->setContentsMargins(8, 0, 8, 0);
    columns->addStretch(1);
    for (const char* title : {"load", "distance", "ping"})
        columns->addWidget(new QLabel(QLatin1String(title), lServerGridHeader));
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

    lFrameContainer = Layer(this, "lFrameContainer");
    main->addWidget(lFrameContainer, 1);

    // Bottom: two equal columns, the context button (one of two in the same place) and "Hide".
    pnlBottom = Layer(this, "pnlBottom");
    pnlBottom->setFixedHeight(64);
    auto* bottom = new QHBoxLayout(pnlBottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    lBottomContextBtn = Layer(pnlBottom, "lBottomContextBtn");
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
    bottom->addWidget(lBottomContextBtn, 1);
    bottom->addWidget(hideColumn, 1);
    main->addWidget(pnlBottom);
    connect(btnHide, &QPushButton::clicked, this, &TfmMain::btnHideClick);

    resize(536, 720);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r(QPoint(), size());
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}

QPushButton* TfmMain::NavButton(const char* name, const QString& text, bool pressedStays) {
    QPushButton* b = Button(lNavButtons, name, text, QSize(156, 36));
    SetStyleLookup(b, QStringLiteral("navbuttonstyle"));
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCheckable(pressedStays);
    return b;
}

void TfmMain::FormCreate() {
    hide();
    SizeConstraints().SetMinWidth(width());
    SizeConstraints().SetMinHeight(MinHeight);
    lblHeaderVersionNum->setText(QStringLiteral(QUELMAR_VERSION));
    Application::SetExceptionHandler(
        [this](const QObject* sender, const std::exception& e) { LogUnhandledException(sender, e); });
    FCurrentCommandLine = TShell::OwnCommandLine();
    FCommandLinePending = true;

    // A second full instance (its hand-over failed) finds the class taken and runs without.
    auto* channel = new TWindowChannelServer(
        GetWindowClassName<TfmMain>(), [this](const TWindowRequest& r) { return WindowRequest(r); }, this);
    if (channel->Listen()) {
        FChannel = channel;
    } else {
        FChannelError = channel->ErrorString();
        delete channel;
    }
}

void TfmMain::Initialize() {
    const TLogScope scope = FLog->Track(QStringLiteral("TfmMain"), QStringLiteral("Initialize"));
    TfmBase::Initialize();
    if (!FChannel)
        FLog->Warn(QStringLiteral("Running without the window channel of %1: %2")
                       .arg(GetWindowClassName<TfmMain>(), FChannelError));
    SetRectStr(FCfg->GetCustom(QStringLiteral("Coord.") + objectName()).ToString());
    show();
}

bool TfmMain::HasWindowChannel() const {
    return FChannel && FChannel->IsListening();
}

IApplicationEvents::TServiceMessageEvent& TfmMain::OnServiceMessage() {
    if (!FOnServiceMessage) FOnServiceMessage = std::make_unique<TServiceMessageEvent>();
    return *FOnServiceMessage;
}

void TfmMain::SetActiveButtons(bool active, const QList<QAbstractButton*>& buttons) {
    for (QAbstractButton* b : buttons)
        b->setVisible(active);
}

// ---- Showing, hiding and closing ----------------------------------------------------------------------

void TfmMain::showEvent(QShowEvent* event) {
    TfmBase::showEvent(event);
    if (event->spontaneous()) return;
    // A show asked for without activation (a restore request) stays without; every other one activates.
    const bool activate = !testAttribute(Qt::WA_ShowWithoutActivating);
    QTimer::singleShot(0, this, [this, activate] { FormShow(activate); });
}

void TfmMain::FormShow(bool activate) {
    if (FClosed || !isVisible()) return;
    RestoreForm(activate);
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
    if (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) FForceClose = true;
    SetShowOnTaskbar(false);
    hide();
    canClose = FForceClose;
    FCfg->SetCustom(QStringLiteral("Coord.") + objectName(), RectStr());
    FVPNService->SaveConfigurationAsync(FCfg);
}

void TfmMain::FormClose() {
    if (FClosed) return;
    FClosed = true;
    hide();
    // The tray ends every manager once it has closed: the last settings must be on their way first. The
    // wait keeps serving the window channel.
    if (!FVPNService->WaitForCalls(0)) {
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
    CloseTray();
    QCoreApplication::quit();
}

void TfmMain::btnHideClick() {
    bool canClose = false;
    FormCloseQuery(canClose);
}

void TfmMain::resizeEvent(QResizeEvent* event) {
    TfmBase::resizeEvent(event);
    Realign();
}

// The navigation buttons flow left to right in centred rows; the bar grows to hold every row.
void TfmMain::Realign() {
    const int width = lNavBar->width();
    QList<QList<QWidget*>> rows(1);
    int rowWidth = 0;
    for (QWidget* b : lNavButtons->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (b->isHidden()) continue;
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
        int left = std::max(0, (width - used) / 2);
        for (QWidget* b : row) {
            b->move(left, top);
            bounds |= b->geometry();
            left += b->width();
        }
        top += height;
    }
    const int barHeight = std::max(bounds.bottom() + 1, 36);
    if (lNavBar->height() != barHeight) lNavBar->setFixedHeight(barHeight);
    for (QWidget* layer : {pnlNavigation, lNavButtons, lNavSearch})
        layer->setGeometry(0, 0, width, barHeight);
    if (pnlNavSearch->width() != lNavSearch->width()) pnlNavSearch->resize(lNavSearch->width(), barHeight);
}

// ---- Window messages ---------------------------------------------------------------------------------

// Answered at once; the work runs afterwards, the sender being blocked until it has our reply.
std::int32_t TfmMain::WindowRequest(const TWindowRequest& request) {
    switch (request.Message) {
    case WM_MANAGER_EXIT:
        if (FForceClose) return 0;
        FForceClose = true;
        QMetaObject::invokeMethod(this, &TfmMain::WMManagerExit, Qt::QueuedConnection);
        return 1;
    case WM_MANAGER_RESTORE:
        if (!Application::MainForm()) return 0;
        QMetaObject::invokeMethod(this, &TfmMain::WMManagerRestore, Qt::QueuedConnection);
        return 1;
    case WM_COPYDATA:
        if (request.LParam != COPYDATA_COMMAND_LINE) return 0;
        FCurrentCommandLine = request.Text();
        FCommandLinePending = true;
        QMetaObject::invokeMethod(this, &TfmMain::WMManagerCommandLine, Qt::QueuedConnection);
        return 1;
    default:
        return 0;
    }
}

void TfmMain::WMManagerExit() {
    FVPNService->SaveConfigurationAsync(FCfg);
    const Variant state = FLocalCfg->GetValue(QStringLiteral("ConnectionState"));
    if (!state.IsEmptyOrNull() && state.ToInt() == StateDisconnected) FVPNService->SetKillSwitchAsync(false);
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
    if (!FCommandLinePending || FClosed) return;
    FCommandLinePending = false;
    ProcessCommandLine();
}

void TfmMain::ProcessCommandLine() {
    // An empty text would stand for our own arguments.
    if (FCurrentCommandLine.isEmpty()) return;
    for (const TCommandLinePair& pair : TShell::GetParams(FCurrentCommandLine)) {
        if (pair.Key.compare(QLatin1String("Message"), Qt::CaseInsensitive) == 0)
            TAppDialogs::Get()->WithText(pair.Value)->ShowModal();
    }
}

// ---- The other programs ------------------------------------------------------------------------------

bool TfmMain::SwitchToPreviousInstance() {
    if (!FindPreviousInstanceWindow<TfmMain>()) return false;
    return SendTextToPreviousInstance(COPYDATA_COMMAND_LINE, TShell::OwnCommandLine()) == 1 &&
           SendMessageToWindowClass(GetWindowClassName<TfmMain>(), WM_MANAGER_RESTORE) == 1;
}

std::int32_t TfmMain::SendTextToPreviousInstance(std::uint32_t identifier, const QString& text) {
    if (!FindPreviousInstanceWindow<TfmMain>()) return 0;
    return WindowChannel::SendCopyData(GetWindowClassName<TfmMain>(), identifier, text);
}

void TfmMain::StartTray() {
    // A running tray ends the new one at once.
    TShell::RunProcess(QLatin1Char('"') + TShell::GetAppPath() + TrayProgram + QLatin1Char('"'), false);
}

void TfmMain::CloseTray() {
    SendMessageToWindowClass(TrayWindowClass, WM_CLOSE);
}

void TfmMain::LogUnhandledException(const QObject* sender, const std::exception& e) {
    if (!FLog) return;
    FLog->Error(QStringLiteral("Unhandled exception %1 in class %2: %3")
                    .arg(ExceptionClassName(e), ClassName(sender), ExceptionMessage(e)));
}

} // namespace Quelmar
