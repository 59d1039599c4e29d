/*
 * Runs the server list page: a grid of the catalogue's servers for one context (all, recommended,
 * favourites, P2P, special or dedicated), a sort bar, the connect button and a status panel.
 * UpdateContext takes the context's sub-list from the catalogue, UpdateFilter marks the servers
 * that match the search text as visible, and RebindServerList fills the grid while keeping the
 * selection. List updates from the service are recorded as flags in FFrameState and applied by a
 * UI timer that runs while the frame is active. Store changes update the panel, the selection and
 * the button directly, on the GUI thread.
 */
#include "FrameServers.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "Quelmar.Dialogs.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.ServerGrid.h"
#include "RTLHelpers.h"
#include "dmFlags.h"

namespace Quelmar {

namespace {

// Keys of the in-memory store, compared without case through IsKey. KeyCredentials is the key
// under which the login frame keeps the sealed pair.
const QString KeyConnectionState = QStringLiteral("ConnectionState");
const QString KeySelectedServer = QStringLiteral("SelectedServer");
const QString KeyLastTriedServer = QStringLiteral("LastTriedServer");
const QString KeyLastConnectedServer = QStringLiteral("LastConnectedServer");
const QString KeyPublicIP = QStringLiteral("PublicIP");
const QString KeyCredentials = QStringLiteral("credentials");

// The connection states as they are kept under KeyConnectionState. ConnectionState uses -1 when no
// readable value is stored.
constexpr int StateConnected = rcStateConnected;
constexpr int StateDisconnected = rcStateNotConnected;
constexpr int StateConnecting = rcStateConnecting;
constexpr int StateDisconnecting = rcStateDisconnecting;

// Starting pixel widths, one for each grid column. FitNameColumn later stretches the name column
// over the rest of the viewport.
constexpr int ColumnWidths[TServerGridModel::ColumnCount] = {76, 200, 50, 80, 68};
constexpr int PingPaddingRight = 5;

bool IsKey(const QString& key, const QString& name) {
    return key.compare(name, Qt::CaseInsensitive) == 0;
}

// A server of the catalogue's lists: they hold its own servers only, the objects of its TBoundServerList
// (a cast that checks would cost more than the rest of a walk over thousands of them).
TBoundVPNServer& Listed(const IVPNServerPtr& server) {
    return static_cast<TBoundVPNServer&>(*server);
}

// Milliseconds of the steady clock, cut to 32 bits, so the value wraps about every 49.7 days; this
// is the frame's FTickSource.
std::uint32_t SteadyTickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Server names and addresses come from outside: never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// The display names of the context's servers side by side in one text, made at the first search in a
// context (names never change): the names lie far apart in memory, and a search over thousands would
// otherwise wait for each in turn at every key the user types.
class TfServers::TNameIndex {
public:
    // Appends each display name to one text and records where it ends, so name i runs from the
    // previous end to its own. For example, "Ab" and "Cde" give the text "AbCde" with ends 2 and
    // 5.
    explicit TNameIndex(const TVPNServerList& servers) {
        FEnds.reserve(servers.size());
        for (const IVPNServerPtr& server : servers) {
            FText += Listed(server).GetDisplayName();
            FEnds.push_back(FText.size());
        }
    }
    QStringView Name(std::size_t i) const {
        // i must be less than the list's size; the first name starts at 0.
        const qsizetype start = i == 0 ? 0 : FEnds[i - 1];
        return QStringView(FText).sliced(start, FEnds[i] - start);
    }

private:
    QString FText;
    std::vector<qsizetype> FEnds;
};

// Includes a state for the scope and excludes it again on the way out, also by an exception.
class TfServers::TStateScope {
public:
    TStateScope(TFrameStates& states, TFrameState state) : FStates(states), FState(state) {
        FStates.Include(FState);
    }
    ~TStateScope() { FStates.Exclude(FState); }
    TStateScope(const TStateScope&) = delete;
    TStateScope& operator=(const TStateScope&) = delete;

private:
    TFrameStates& FStates;
    TFrameState FState;
};

// Uses steady ticks as the frame's clock. The controls are built here, before Initialize and Start
// use them.
TfServers::TfServers(QWidget* owner) : TfBase(owner), FTickSource(SteadyTickCount) {
    setObjectName(QStringLiteral("fServers"));
    CreateControls();
}

TfServers::~TfServers() = default;

void TfServers::CreateControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    GridModel = new TServerListModel(this);
    GridDelegate = new TServerGridDelegate(this);
    grdServers = new QTableView(this);
    grdServers->setObjectName(QStringLiteral("grdServers"));
    grdServers->setModel(GridModel);
    grdServers->setItemDelegate(GridDelegate);
    grdServers->horizontalHeader()->hide();
    grdServers->verticalHeader()->hide();
    // Rows have a fixed height of RowHeight. The visible-row count in eventFilter and the
    // row-based scrolling in SetSelectedIndex rely on that height.
    grdServers->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grdServers->verticalHeader()->setDefaultSectionSize(RowHeight);
    grdServers->verticalHeader()->setMinimumSectionSize(RowHeight);
    grdServers->horizontalHeader()->setMinimumSectionSize(1);
    for (int c = 0; c < TServerGridModel::ColumnCount; ++c)
        grdServers->setColumnWidth(c, ColumnWidths[c]);
    grdServers->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdServers->setSelectionMode(QAbstractItemView::SingleSelection);
    grdServers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdServers->setShowGrid(false);
    grdServers->setWordWrap(false);
    grdServers->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Scrolling by whole rows makes the vertical scroll bar's value a row number, which
    // SetSelectedIndex sets directly as the top row.
    grdServers->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    QFont font(QStringLiteral("Source Sans Pro Light"));
    font.setPixelSize(16);
    grdServers->setFont(font);
    // eventFilter catches the viewport's resizes to fit the name column and to count the visible
    // rows.
    grdServers->viewport()->installEventFilter(this);
    // A double-click connects only when disconnected. ConnectSelected reads the selection from the
    // store, which grdServersSelChanged keeps up to date.
    connect(grdServers, &QAbstractItemView::doubleClicked, this, [this] { ConnectSelected(); });
    connect(grdServers->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { grdServersSelChanged(); });
    layout->addWidget(grdServers, 1);

    auto* sortBar = new QWidget(this);
    sortBar->setObjectName(QStringLiteral("lSortBar"));
    auto* sortLayout = new QHBoxLayout(sortBar);
    sortLayout->setContentsMargins(20, 4, 10, 4);
    lblConnectionSortBy = NewLabel(sortBar, "lblConnectionSortBy", QStringLiteral("sort by:"));
    lblConnectionSortByDistance =
        NewLabel(sortBar, "lblConnectionSortByDistance", QStringLiteral("distance"));
    lblConnectionSortByPing = NewLabel(sortBar, "lblConnectionSortByPing", QStringLiteral("speed (ping)"));
    lblConnectionSortByLoad = NewLabel(sortBar, "lblConnectionSortByLoad", QStringLiteral("least loaded"));
    sortLayout->addWidget(lblConnectionSortBy);
    // A dash goes between the links. Each link gets the hand cursor and the filter that turns its
    // left release into a sort click.
    for (QLabel* link : {lblConnectionSortByDistance, lblConnectionSortByPing, lblConnectionSortByLoad}) {
        if (link != lblConnectionSortByDistance)
            sortLayout->addWidget(NewLabel(sortBar, "", QStringLiteral("-")));
        link->setCursor(Qt::PointingHandCursor);
        link->installEventFilter(this);
        sortLayout->addWidget(link);
    }
    sortLayout->addStretch(1);
    btnRefresh = new QPushButton(sortBar);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    SetStyleLookup(btnRefresh, QStringLiteral("refreshbuttonstyle"));
    btnRefresh->setText(QStringLiteral("\u21BB"));
    btnRefresh->setToolTip(QStringLiteral("Refresh"));
    connect(btnRefresh, &QPushButton::clicked, this, [this] { StartServersRefresh(); });
    btnAdd = new QPushButton(sortBar);
    btnAdd->setObjectName(QStringLiteral("btnAdd"));
    SetStyleLookup(btnAdd, QStringLiteral("addtoolbutton"));
    btnAdd->setText(QStringLiteral("+"));
    btnAdd->setToolTip(QStringLiteral("Add"));
    // Shown only in the dedicated context; UpdateContext switches it on and off.
    btnAdd->hide();
    connect(btnAdd, &QPushButton::clicked, this, &TfServers::btnAddClick);
    sortLayout->addWidget(btnRefresh);
    sortLayout->addWidget(btnAdd);
    layout->addWidget(sortBar);

    btnConnect = new QPushButton(QStringLiteral("(Unknown)"), this);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setFixedSize(364, 64);
    // RefreshConnectButton sets the action to match the connection state. While it is empty, as
    // when disconnecting, a click does nothing.
    connect(btnConnect, &QPushButton::clicked, this, [this] {
        if (FConnectAction) FConnectAction();
    });
    layout->addWidget(btnConnect, 0, Qt::AlignHCenter);

    auto* status = new QWidget(this);
    status->setObjectName(QStringLiteral("lConnectionInfo"));
    auto* statusLayout = new QGridLayout(status);
    statusLayout->setContentsMargins(20, 6, 20, 10);
    lblConnectionVPNTitle = NewLabel(status, "lblConnectionVPNTitle", QStringLiteral("VPN status:"));
    lblConnectionVPNValue = NewLabel(status, "lblConnectionVPNValue", QString());
    lblConnectionIPTitle = NewLabel(status, "lblConnectionIPTitle", QStringLiteral("My IP address:"));
    lblConnectionIPValue = NewLabel(status, "lblConnectionIPValue", QString());
    lblConnectionAdsTitle =
        NewLabel(status, "lblConnectionAdsTitle", QStringLiteral("Ad Block & Malware Prevent:"));
    lblConnectionAdsValue = NewLabel(status, "lblConnectionAdsValue", QString());
    QLabel* const rows[][2] = {{lblConnectionVPNTitle, lblConnectionVPNValue},
                               {lblConnectionIPTitle, lblConnectionIPValue},
                               {lblConnectionAdsTitle, lblConnectionAdsValue}};
    for (int r = 0; r < 3; ++r) {
        statusLayout->addWidget(rows[r][0], r, 0);
        statusLayout->addWidget(rows[r][1], r, 1);
    }
    statusLayout->setColumnStretch(1, 1);
    layout->addWidget(status);

    tmrRefreshUI = new QTimer(this);
    tmrRefreshUI->setObjectName(QStringLiteral("tmrRefreshUI"));
    // The timer applies the flags that the message handler sets. Start starts it and StopFrame
    // stops it.
    tmrRefreshUI->setInterval(RefreshUIIntervalMs);
    connect(tmrRefreshUI, &QTimer::timeout, this, [this] { tmrRefreshUITimer(); });
}

// ---- Life cycle -------------------------------------------------------------------------------------

void TfServers::Initialize() {
    // Initializing stays set for the whole call, so a Start or a column fit reached from here
    // returns early.
    TStateScope initializing(FFrameState, TFrameState::Initializing);
    TfBase::Initialize();
    GridDelegate->SetFlags(FFlags);
    GridDelegate->SetPingPaddingRight(PingPaddingRight);
    // The reload itself waits for the first Start.
    if (FCfg && FCfg->GetBool(TConfigItemID::UpdateServersOnAppStart))
        FFrameState.Include(TFrameState::NeedReloadServers);
    const QString last = FCfg ? FCfg->GetValue(TConfigItemID::LastConnectedServer).ToString() : QString();
    // The last connected server becomes the selection to restore, written to the store under
    // KeySelectedServer.
    if (!last.isEmpty() && FLocalCfg) FLocalCfg->SetValue(KeySelectedServer, last);
}

void TfServers::Start() {
    TfBase::Start();
    // A nested or repeated Start returns here: while initializing, starting, stopping or already
    // active, the call only sets the base's flag.
    const TFrameStates busy = {TFrameState::Initializing, TFrameState::Starting, TFrameState::Stopping,
                               TFrameState::FrameActive};
    if (!(FFrameState * busy).IsEmpty()) return;
    // StopFrame first stops the timer and restores the cursor, so the frame starts from a stopped
    // state.
    StopFrame();
    TStateScope starting(FFrameState, TFrameState::Starting);
    // A reload that is still pending keeps the busy cursor on.
    if (FFrameState.Contains(TFrameState::ReloadingServers)) SetBusyCursor(true);
    if (FPrvServers) {
        FPrvServers->GeoParametersUpdated();
        // The grid holds the texts of its last fill: the distances (and their order) are filled anew.
        RebindServerList();
    }
    UpdateConnectionInfo();
    tmrRefreshUI->start();
    FFrameState.Include(TFrameState::FrameActive);
    // A reload asked for at Initialize runs once, on the first Start, because the flag is cleared
    // after the request.
    if (FFrameState.Contains(TFrameState::NeedReloadServers)) {
        // The busy cursor stays until the service reports the reloaded list.
        SetBusyCursor(true);
        FFrameState.Include(TFrameState::ReloadingServers);
        if (FVPNService) FVPNService->ReloadServersAsync();
        FFrameState.Exclude(TFrameState::NeedReloadServers);
    }
}

void TfServers::Stop() {
    TfBase::Stop();
    StopFrame();
}

// Start runs this too; unlike Stop it leaves the base's started flag alone.
void TfServers::StopFrame() {
    // FrameActive is cleared first, so the timer's restart hook sees the frame as stopped.
    FFrameState.Exclude(TFrameState::FrameActive);
    TStateScope stopping(FFrameState, TFrameState::Stopping);
    // The cursor stays busy while a reload is pending; the service's "*" message clears it.
    if (!FFrameState.Contains(TFrameState::ReloadingServers)) SetBusyCursor(false);
    tmrRefreshUI->stop();
}

void TfServers::SetBusyCursor(bool busy) {
    // The page's own cursor: a restore can never leave it stuck, as an unbalanced override stack could.
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// ---- The context and its rows -----------------------------------------------------------------------

void TfServers::UpdateContext(TFormContext context) {
    // Held until the method ends, so the owner's busy overlay covers the whole rebuild.
    const IScopeExitNotifier busy = StartBusyOperation();
    // Only the recommended and favourites contexts take a cap, from the configured item counts;
    // for the others it stays 0.
    std::int32_t cap = 0;
    if (context == TFormContext::ServersRecommended)
        cap = FCfg->GetValue(TConfigItemID::MaxRecommendedItems).ToInt();
    else if (context == TFormContext::ServersFavorites)
        cap = FCfg->GetValue(TConfigItemID::MaxFavoriteItems).ToInt();
    TVPNServerPresentation::TFilter filter;
    switch (context) {
    case TFormContext::ServersAll:
    case TFormContext::ServersRecommended:
        filter = TVPNServerPresentation::FilterNotPrivate;
        break;
    case TFormContext::ServersFavorites:
        // A server is a favourite when its name equals a favourites entry, ignoring case.
        filter = [this](const IVPNServerPtr& server) { return IsFavorite(server); };
        break;
    case TFormContext::ServersP2P:
        filter = TVPNServerPresentation::FilterP2P;
        break;
    case TFormContext::ServersSpecial:
        filter = TVPNServerPresentation::FilterSpecial;
        break;
    case TFormContext::ServersDedicated:
        filter = TVPNServerPresentation::FilterPrivate;
        break;
    default:
        break;
    }
    FPrvServers->SetSortOrder(FCurrentSort);
    // Taken first: a list published meanwhile then shows as another, a value changed meanwhile as a change.
    FContextSource = FPrvServers->GetPublished();
    FContextServerSet = FPrvServers->PublishedServerSet();
    FContextChanges = TBaseServer::PropertyChanges();
    FContextOrder = TVPNServerPresentation::EffectiveSortOrder();
    FContextServerList = FPrvServers->GetSubList(filter, cap);
    // The name index belonged to the old list; UpdateFilter builds a new one at the next search.
    FContextNames.reset();
    FCurrentContext = context;
    UpdateSortLabels();
    UpdateFilter();
    RefreshConnectButton();
    btnAdd->setVisible(context == TFormContext::ServersDedicated);
    FFrameState.Include(TFrameState::Initialized);
}

bool TfServers::IsFavorite(const IVPNServerPtr& server) const {
    if (!FFavorites) return false;
    const QString name = server->GetName();
    const int count = FFavorites->GetFavoriteItemCount();
    for (int i = 0; i < count; ++i)
        if (FFavorites->GetFavoriteItem(i).compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

void TfServers::SetFilterText(const QString& value) {
    if (value == FFilterText) return;
    FFilterText = value;
    UpdateFilter();
}

void TfServers::SetCurrentSort(TSortOrder value) {
    if (value == FCurrentSort) return;
    FCurrentSort = value;
    // Only the catalogue's order changes here; the grid keeps its rows until the next
    // UpdateContext.
    if (FPrvServers) FPrvServers->SetSortOrder(value);
}

void TfServers::UpdateFilter() {
    // There is nothing to filter before the first UpdateContext.
    if (!FContextServerList) return;
    const QString text = FFilterText.trimmed();
    FPrvServers->ClearVisibility();
    // A single character would match nearly everything: the whole context stays visible.
    const bool all = text.size() < 2;
    const TVPNServerList& servers = *FContextServerList;
    // The index is built only when a search of two or more characters needs it. With all set it
    // stays null and is never read, because the || stops before Name.
    if (!all && !FContextNames) FContextNames = std::make_unique<TNameIndex>(servers);
    TBoundServerList visible;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        TBoundVPNServer& server = Listed(servers[i]);
        const bool shown = all || ContainsIgnoringCase(FContextNames->Name(i), text);
        server.SetVisible(shown);
        if (shown) visible.emplace_back(servers[i], &server);
    }
    // Only the context's servers are visible now: they are what the catalogue's visible list would hold, in
    // its order once sorted by the current values, without a walk over the whole catalogue. While neither a
    // value nor the list changed since the context list was sorted, they are in that order already; a list
    // published again with the same servers (sorted from a new place, say) only asks for the sort. After a
    // reload the catalogue holds other servers: then its own list.
    if (FPrvServers->PublishedServerSet() != FContextServerSet) {
        RebindServerList();
        return;
    }
    const TSortOrder order = TVPNServerPresentation::EffectiveSortOrder();
    if (FContextSource.lock() != FPrvServers->GetPublished() || order != FContextOrder ||
        TBaseServer::PropertyChanges() != FContextChanges)
        TVPNServerPresentation::SortServers(visible, order);
    RebindServerList(std::move(visible));
}

void TfServers::RebindServerList() {
    RebindServerList(FPrvServers->GetVisible());
}

void TfServers::RebindServerList(TBoundServerList visible) {
    // Re-entry returns. While UpdatingUI is set, LocalConfigChanged also ignores the selection
    // this method writes to the store.
    if (FFrameState.Contains(TFrameState::UpdatingUI)) return;
    TStateScope updating(FFrameState, TFrameState::UpdatingUI);
    // Taken before the fill, so the same server object is found again among the new rows, wherever
    // it moved.
    const TBoundVPNServerPtr remembered = SelectedServer();
    FillGrid(std::move(visible));
    // After a sort click the selection goes to the first row. Otherwise it goes to the remembered
    // server, or to DefaultSelection when none was selected. A remembered server that is no longer
    // listed ends up on row 0 through SetSelectedServer.
    if (FFrameState.Contains(TFrameState::ResetSelection))
        SetSelectedIndex(0);
    else
        SetSelectedServer(remembered ? remembered : DefaultSelection());
    FFrameState.Exclude(TFrameState::ResetSelection);
    // A rebind settles any pending NeedUIRefresh, so the timer does not repeat it.
    FFrameState.Exclude(TFrameState::NeedUIRefresh);
}

TBoundVPNServerPtr TfServers::DefaultSelection() {
    // The fallbacks in order: the store's selection, then the last connected server. With no name
    // at all the nearest server is used, otherwise the named one. After that come the grid's
    // current row and then the first row. A nearest server outside the grid's rows is placed on
    // row 0 by SetSelectedServer.
    QString name = StoreText(KeySelectedServer);
    if (name.isEmpty() && FCfg) name = FCfg->GetValue(TConfigItemID::LastConnectedServer).ToString();
    TBoundVPNServerPtr result;
    if (name.isEmpty()) result = FPrvServers->GetNearest();
    if (!result) result = GetServerByName(name);
    if (result) return result;
    if (BoundServerList().empty()) return nullptr;
    const int row = grdServers->currentIndex().row();
    if (row >= 0 && row < static_cast<int>(BoundServerList().size()))
        return BoundServerList()[static_cast<size_t>(row)];
    return BoundServerList().front();
}

TBoundVPNServerPtr TfServers::GetServerByName(const QString& name) const {
    // An empty name never matches; otherwise the first row whose name is equal, ignoring case, is
    // returned.
    if (name.isEmpty()) return nullptr;
    for (const TBoundVPNServerPtr& server : BoundServerList())
        if (server->GetName().compare(name, Qt::CaseInsensitive) == 0) return server;
    return nullptr;
}

void TfServers::FillGrid(TBoundServerList servers) {
    // UpdatingGridModel guards FillGrid and UpdateServerInfo against each other and against
    // re-entry; a call made during either one is dropped.
    if (FFrameState.Contains(TFrameState::UpdatingGridModel)) return;
    TStateScope updating(FFrameState, TFrameState::UpdatingGridModel);
    GridModel->SetServers(std::move(servers));
}

void TfServers::UpdateServerInfo() {
    if (FFrameState.Contains(TFrameState::UpdatingGridModel)) return;
    TStateScope updating(FFrameState, TFrameState::UpdatingGridModel);
    // The cells read the servers' current values when they are drawn.
    GridModel->LoadAndPingChanged();
}

const TBoundServerList& TfServers::BoundServerList() const {
    return GridModel->Servers();
}

// ---- Selection --------------------------------------------------------------------------------------

int TfServers::SelectedIndex() const {
    return grdServers->currentIndex().row();
}

void TfServers::SetSelectedIndex(int row) {
    const int rows = GridModel->rowCount();
    // With no rows the current index is cleared, and the store keeps its last selection.
    if (rows == 0) {
        grdServers->setCurrentIndex(QModelIndex());
        return;
    }
    // Before the grid has been laid out no row counts as visible but the selected one.
    const int visible = std::max(FVisibleRowCount, 1);
    // first and last are the rows now on screen. The new top keeps the target in view with the
    // least scrolling: a target above the view becomes the top row, one below it becomes the
    // bottom row. For example, with 10 visible rows showing 20 to 29, row 35 gives top 26.
    int first = std::max(grdServers->rowAt(0), 0);
    int last = std::min(rows - 1, first + visible - 1);
    if (grdServers->currentIndex().row() >= rows) first = last = row - 1;
    int top = first;
    if (first >= row)
        top = row;
    else if (last < row)
        top = row - visible + 1;
    top = std::max(top, 0);
    // Updates are paused, so selecting and scrolling are painted once.
    grdServers->setUpdatesEnabled(false);
    grdServers->setCurrentIndex(GridModel->index(row, TServerGridModel::colServerName));
    grdServers->verticalScrollBar()->setValue(top);
    grdServers->setUpdatesEnabled(true);
    // The store follows the selection; a row out of range writes nothing.
    if (row >= 0 && row < static_cast<int>(BoundServerList().size()))
        FLocalCfg->SetValue(KeySelectedServer, BoundServerList()[static_cast<size_t>(row)]->GetName());
}

TBoundVPNServerPtr TfServers::SelectedServer() const {
    const int row = SelectedIndex();
    if (row < 0 || row >= static_cast<int>(BoundServerList().size())) return nullptr;
    return BoundServerList()[static_cast<size_t>(row)];
}

void TfServers::SetSelectedServer(const TBoundVPNServerPtr& server) {
    const auto found = std::find(BoundServerList().begin(), BoundServerList().end(), server);
    // An absent or unlisted server selects the first row.
    SetSelectedIndex(
        server && found != BoundServerList().end() ? static_cast<int>(found - BoundServerList().begin()) : 0);
}

QString TfServers::SelectedName() const {
    const TBoundVPNServerPtr server = SelectedServer();
    return server ? server->GetName() : QString();
}

void TfServers::SetSelectedName(const QString& name) {
    SetSelectedServer(GetServerByName(name));
}

// Keyboard and mouse moves reach the store here. LocalConfigChanged then refreshes the button and
// leaves the selection alone, since the names match.
void TfServers::grdServersSelChanged() {
    const int row = SelectedIndex();
    if (row >= 0 && row < static_cast<int>(BoundServerList().size()))
        FLocalCfg->SetValue(KeySelectedServer, BoundServerList()[static_cast<size_t>(row)]->GetName());
}

// ---- Sort links -------------------------------------------------------------------------------------

void TfServers::lblConnectionSortClick(QLabel* sender) {
    // Any other sender counts as the load link.
    TSortOrder asked = TSortOrder::ByLoad;
    if (sender == lblConnectionSortByDistance)
        asked = TSortOrder::ByDistance;
    else if (sender == lblConnectionSortByPing)
        asked = TSortOrder::ByPing;
    // A second click on the active order switches the sort off.
    if (asked == FPrvServers->GetSortOrder()) asked = TVPNServerPresentation::GetDefaultSortOrder();
    // When the default order is the active one, a second click changes nothing and the method
    // returns.
    if (asked == FPrvServers->GetSortOrder()) return;
    // A new order puts the selection on the first row at the rebind that UpdateContext runs.
    FFrameState.Include(TFrameState::ResetSelection);
    FCurrentSort = asked;
    UpdateContext(FCurrentContext);
}

void TfServers::UpdateSortLabels() {
    // The link for the catalogue's current order gets the active style; when the order is none of
    // the three, all three get the plain style.
    const TSortOrder order = FPrvServers->GetSortOrder();
    const std::pair<QLabel*, TSortOrder> links[] = {{lblConnectionSortByDistance, TSortOrder::ByDistance},
                                                    {lblConnectionSortByPing, TSortOrder::ByPing},
                                                    {lblConnectionSortByLoad, TSortOrder::ByLoad}};
    for (const auto& [link, linkOrder] : links)
        SetStyleLookup(link, linkOrder == order ? QStringLiteral("activelinklabelstyle")
                                                : QStringLiteral("linklabelstyle"));
}

// ---- Refresh cycle ----------------------------------------------------------------------------------

void TfServers::StartServersRefresh() {
    // A running refresh is not started twice; EndServersRefresh clears the flag.
    if (FFrameState.Contains(TFrameState::RefreshingServers)) return;
    FFrameState.Include(TFrameState::RefreshingServers);
    if (!FContextServerList) UpdateContext(FCurrentContext);
    // The timeout counts from here. The timer ends the refresh when RefreshTimeoutMs pass without
    // an applied update.
    FLastServerUpdateTime = Now();
    // The button stays pressed and ignores the mouse until the refresh ends.
    btnRefresh->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    btnRefresh->setDown(true);
    SetBusyCursor(true);
    if (FVPNService) FVPNService->ReloadServersAsync();
    // The wait notice is modal. The reload was requested on the line before, so it is already
    // under way while the notice shows.
    TAppDialogs::Get()
        ->WithText(QStringLiteral("Updating Servers, please wait a few seconds..."))
        ->ShowModal();
}

void TfServers::EndServersRefresh() {
    // The cursor is restored even when no refresh was running.
    SetBusyCursor(false);
    if (!FFrameState.Contains(TFrameState::RefreshingServers)) return;
    FLastServerUpdateTime = 0;
    btnRefresh->setDown(false);
    btnRefresh->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    FFrameState.Exclude(TFrameState::RefreshingServers);
    // NeedUIRefresh makes the next timer tick rebind the grid.
    FFrameState.Include(TFrameState::NeedUIRefresh);
}

void TfServers::ServiceMessageReceived(const TServiceMessage& message) {
    if (message.Code == rcStateMetadataUpdating) {
        // Any other word raises, and the message changes nothing.
        if (StrToBool(message.Value))
            StartServersRefresh();
        else
            EndServersRefresh();
    } else if (message.Code == rcEventVPNServersUpdated) {
        // "*" marks the end of a whole-list reload: the busy cursor goes and the next tick
        // rebuilds the context. Any other value only sets ServerInfoUpdated, which refreshes the
        // shown rows' load and ping.
        if (message.Value == QLatin1String("*")) {
            FFrameState.Exclude(TFrameState::ReloadingServers);
            SetBusyCursor(false);
            FFrameState.Include(TFrameState::ServerListUpdated);
        }
        FFrameState.Include(TFrameState::ServerInfoUpdated);
    }
}

void TfServers::tmrRefreshUITimer() {
    // Stopped during the tick, so a nested event loop inside the work cannot run another tick.
    tmrRefreshUI->stop();
    // On again at the end, also when the tick fails; not when the page was stopped meanwhile.
    const TScopeExitNotifier restart([this] {
        if (FFrameState.Contains(TFrameState::FrameActive)) tmrRefreshUI->start();
    });
    const TFrameStates updates = {TFrameState::ServerListUpdated, TFrameState::NeedUIRefresh,
                                  TFrameState::ServerInfoUpdated};
    if (!(FFrameState * updates).IsEmpty()) {
        // One action per tick, by priority: a new list rebuilds the context, otherwise a pending
        // rebind runs, otherwise only load and ping are refreshed. All three flags are cleared
        // together after that one action.
        if (FFrameState.Contains(TFrameState::ServerListUpdated))
            UpdateContext(FCurrentContext);
        else if (FFrameState.Contains(TFrameState::NeedUIRefresh))
            RebindServerList();
        else
            UpdateServerInfo();
        grdServers->viewport()->update();
        // Counts as progress for the refresh timeout.
        FLastServerUpdateTime = Now();
        FFrameState = FFrameState - updates;
    }
    // A refresh with no applied update for longer than RefreshTimeoutMs is ended here, just as the
    // service's end report would end it.
    if (FFrameState.Contains(TFrameState::RefreshingServers) &&
        Now() - FLastServerUpdateTime > RefreshTimeoutMs)
        EndServersRefresh();
}

// ---- Store changes and the connect button -----------------------------------------------------------

void TfServers::LocalConfigChanged(const QString& key, const Variant& value) {
    // The store may be written on a pool thread; the controls live on the GUI thread.
    if (QThread::currentThread() != thread()) {
        // Posted again to this object's thread with copies of the key and value, and handled
        // there.
        QMetaObject::invokeMethod(
            this, [this, key, value] { LocalConfigChanged(key, value); }, Qt::QueuedConnection);
        return;
    }
    const bool connectionKey = IsKey(key, KeyConnectionState) || IsKey(key, KeyLastTriedServer) ||
                               IsKey(key, KeyLastConnectedServer);
    // The status panel shows the connection state and the public address.
    if (connectionKey || IsKey(key, KeyPublicIP)) UpdateConnectionInfo();
    // Only an active frame rebinds now; Start does the same for an inactive frame when it comes
    // back.
    if (IsKey(key, KeyPublicIP) && FFrameState.Contains(TFrameState::FrameActive) && FPrvServers) {
        // The client is placed by its public address: a new one moves every distance, and the order by them.
        FPrvServers->GeoParametersUpdated();
        RebindServerList();
    }
    const bool selectedKey = IsKey(key, KeySelectedServer);
    if (selectedKey) {
        // A write made during a rebind comes from the frame itself and is ignored. An empty value
        // keeps the current selection.
        if (FFrameState.Contains(TFrameState::UpdatingUI) || value.IsEmptyOrNull()) return;
        const QString name = value.ToString();
        if (name.isEmpty()) return;
        // Only a different name moves the selection, so the store write made by SetSelectedIndex
        // does not trigger a second move.
        if (name.compare(SelectedName(), Qt::CaseInsensitive) != 0) SetSelectedServer(GetServerByName(name));
    }
    if (connectionKey || selectedKey) RefreshConnectButton();
}

QString TfServers::StoreText(const QString& key) const {
    // A missing store and a null or empty value all read as an empty text.
    if (!FLocalCfg) return {};
    const Variant value = FLocalCfg->GetValue(key);
    return value.IsEmptyOrNull() ? QString() : value.ToString();
}

int TfServers::ConnectionState() const {
    // -1 means no known state: no store, no value, or a value that fails to convert and raises
    // Exception. RefreshConnectButton disables the button for it.
    if (!FLocalCfg) return -1;
    const Variant value = FLocalCfg->GetValue(KeyConnectionState);
    if (value.IsEmptyOrNull()) return -1;
    try {
        return value.ToInt();
    } catch (const Exception&) {
        return -1;
    }
}

void TfServers::RefreshConnectButton() {
    QString style;
    QString caption;
    bool enabled = true;
    switch (ConnectionState()) {
    // When connected, the caption is the configuration's last connected server and a click
    // disconnects. When connecting, it shows the last tried server and a click cancels by
    // disconnecting.
    case StateConnected:
        style = QStringLiteral("disconnectbuttonstyle");
        caption = FCfg->GetValue(TConfigItemID::LastConnectedServer).ToString();
        FConnectAction = [this] { DisconnectCurrent(); };
        break;
    case StateDisconnected:
        style = QStringLiteral("connectbuttonstyle");
        caption = StoreText(KeySelectedServer);
        FConnectAction = [this] { ConnectSelected(); };
        break;
    case StateConnecting:
        style = QStringLiteral("connectingbuttonstyle");
        caption = StoreText(KeyLastTriedServer);
        FConnectAction = [this] { DisconnectCurrent(); };
        break;
    case StateDisconnecting:
        style = QStringLiteral("disconnectingbuttonstyle");
        caption = StoreText(KeyLastConnectedServer);
        // No action while disconnecting; the button stays disabled until the state changes.
        FConnectAction = nullptr;
        enabled = false;
        break;
    default:
        enabled = false;
        break;
    }
    // An unknown state gets an empty style and keeps the caption it had before.
    SetStyleLookup(btnConnect, style);
    // A button reads "&" as the mark of its shortcut key; the name is shown as it is.
    if (!caption.isEmpty())
        btnConnect->setText(QString(caption).replace(QLatin1Char('&'), QStringLiteral("&&")));
    btnConnect->setEnabled(enabled);
    btnConnect->update();
}

void TfServers::ConnectSelected() {
    // Works only from the disconnected state; at other times a double-click does nothing.
    if (ConnectionState() != StateDisconnected) return;
    const QString server = StoreText(KeySelectedServer);
    if (server.isEmpty()) return;
    // When the store has no sealed pair it is taken from the saved setting, as the login frame
    // does. With neither, the no-credentials dialog shows and nothing is sent.
    if (StoreText(KeyCredentials).isEmpty())
        FLocalCfg->SetValue(KeyCredentials, FCfg->GetValue(TConfigItemID::Credentials).ToString());
    const QString credentials = StoreText(KeyCredentials);
    if (credentials.isEmpty()) {
        TAppDialogs::Get(QStringLiteral("dlgNoCredentials"))->ShowModal();
        return;
    }
    // The state first, so that every observer reacts before the service answers.
    FLocalCfg->SetValue(KeyConnectionState, StateConnecting);
    FVPNService->ConnectAsync(server, credentials);
}

void TfServers::DisconnectCurrent() {
    // The state is set before the request, as in ConnectSelected.
    FLocalCfg->SetValue(KeyConnectionState, StateDisconnecting);
    FVPNService->DisconnectAsync();
}

void TfServers::UpdateConnectionInfo() {
    // Shares UpdatingUI with RebindServerList, so the panel is not refreshed while a rebind runs.
    if (FFrameState.Contains(TFrameState::UpdatingUI)) return;
    TStateScope updating(FFrameState, TFrameState::UpdatingUI);
    // Painting is off while the labels change and comes back on at scope exit, also on an
    // exception.
    setUpdatesEnabled(false);
    const TScopeExitNotifier endUpdate([this] { setUpdatesEnabled(true); });
    lblConnectionIPValue->setText(StoreText(KeyPublicIP));
    const bool connected = ConnectionState() == StateConnected;
    lblConnectionVPNValue->setText(connected ? QStringLiteral("Connected") : QStringLiteral("Not Connected"));
    SetStyleLookup(lblConnectionVPNValue,
                   connected ? QStringLiteral("goodlabelstyle") : QStringLiteral("badlabelstyle"));
    // Ad blocking is read from the configuration, not the store; without a configuration the panel
    // shows Off.
    const bool blockAds = FCfg && FCfg->GetBool(TConfigItemID::BlockAds);
    lblConnectionAdsValue->setText(blockAds ? QStringLiteral("On") : QStringLiteral("Off"));
    SetStyleLookup(lblConnectionAdsValue,
                   blockAds ? QStringLiteral("goodlabelstyle") : QStringLiteral("badlabelstyle"));
}

// ---- Grid geometry and the links' clicks ------------------------------------------------------------

void TfServers::FitNameColumn(int column) {
    // For example, a 600-pixel viewport whose other visible columns total 274 leaves 326 minus
    // NameColumnMargin. A result of zero or less keeps the old width.
    if (FFrameState.Contains(TFrameState::Initializing) || column < 0 ||
        column >= TServerGridModel::ColumnCount)
        return;
    // The viewport is the grid's width that the columns share.
    int others = 0;
    for (int c = 0; c < TServerGridModel::ColumnCount; ++c)
        if (c != column && !grdServers->isColumnHidden(c)) others += grdServers->columnWidth(c);
    const int width = grdServers->viewport()->width() - others - NameColumnMargin;
    if (std::abs(width - grdServers->columnWidth(column)) > 0.1 && width > 0)
        grdServers->setColumnWidth(column, width);
}

bool TfServers::eventFilter(QObject* watched, QEvent* event) {
    if (watched == grdServers->viewport() && event->type() == QEvent::Resize) {
        FitNameColumn(TServerGridModel::colServerName);
        // Visible rows are the whole rows that fit: a 450-pixel viewport with 30-pixel rows holds
        // 15. A height below one row keeps the old count.
        const int rows = grdServers->viewport()->height() / RowHeight;
        if (rows > 0) FVisibleRowCount = rows;
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A left release on any of the three links runs the sort click and is consumed; other
        // events go on to the base.
        for (QLabel* link : {lblConnectionSortByDistance, lblConnectionSortByPing, lblConnectionSortByLoad})
            if (watched == link) {
                lblConnectionSortClick(link);
                return true;
            }
    }
    return TfBase::eventFilter(watched, event);
}

} // namespace Quelmar
