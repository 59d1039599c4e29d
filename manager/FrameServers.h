#pragma once
// The server list page: the grid of servers with flag, name, load, distance and ping, the sort links, the
// refresh and add buttons, the connect button that follows the connection state, and the status lines.
// The servers belong to the catalogue; the page shows the visible servers of the current context.

#include <QPointer>
#include <cstdint>
#include <functional>

#include "FormMain.h"
#include "FrameBase.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.UI.Core.h"

class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace Quelmar {

class TDMFlags;
class TServerGridDelegate;
class TServerGridModel;
class TServerListModel;

QUELMAR_SCOPED_ENUM(TFrameState, std::uint8_t, Initializing, Starting, Stopping, Initialized, UpdatingUI,
                    FrameActive, UpdatingGridModel, RefreshingServers, NeedReloadServers, ReloadingServers,
                    ResetSelection, SelectionChanged, NeedUIRefresh, ServerInfoUpdated, ServerListUpdated)
QUELMAR_SET(TFrameStates, TFrameState)

class TfServers : public TfBase {
    Q_OBJECT
public:
    using TFormContext = TfmMain::TFormContext;
    using TSortOrder = TVPNServerPresentation::TSortOrder;
    // A 32-bit millisecond tick count; its wrap-around is harmless, only differences are used.
    using TTickSource = std::function<std::uint32_t()>;

    static constexpr int RowHeight = 56;
    static constexpr int RefreshUIIntervalMs = 200;
    // A refresh the service never reports as ended ends this long after its last grid update.
    static constexpr std::uint32_t RefreshTimeoutMs = 10000;
    static constexpr int NameColumnMargin = 11;
    static constexpr bool UsesCatalogue = true;

    std::shared_ptr<TOpenVPNServersProvider> FPrvServers;
    // May stay null: then no server is a favourite.
    IFavoritesProviderPtr FFavorites;
    // The pictures of the flag column; without them the column stays empty.
    std::shared_ptr<TDMFlags> FFlags;

    explicit TfServers(QWidget* owner = nullptr);
    ~TfServers() override;

    void Initialize() override;
    void Start() override;
    void Stop() override;
    // The name column takes the width the other columns leave.
    void RecalcSize() override { FitNameColumn(1); }

    // Shows the servers of the context in the order CurrentSort, filtered by FilterText.
    void UpdateContext(TFormContext context);
    // The grid anew from the catalogue's visible servers, keeping the selection where it can.
    void RebindServerList();
    // Only the load and ping cells anew, from the servers of the rows.
    void UpdateServerInfo();
    // The next rebinding selects the first row.
    void InvalidateSelection() { FFrameState.Include(TFrameState::ResetSelection); }

    TFrameStates FrameState() const { return FFrameState; }
    TFormContext CurrentContext() const { return FCurrentContext; }
    QString FilterText() const { return FFilterText; }
    void SetFilterText(const QString& value);
    int SelectedIndex() const;
    void SetSelectedIndex(int row);
    TBoundVPNServerPtr SelectedServer() const;
    void SetSelectedServer(const TBoundVPNServerPtr& server);
    QString SelectedName() const;
    void SetSelectedName(const QString& name);
    TSortOrder CurrentSort() const { return FCurrentSort; }
    void SetCurrentSort(TSortOrder value);
    // The rows of the grid, in row order.
    const TBoundServerList& BoundServerList() const;
    int VisibleRowCount() const { return FVisibleRowCount; }
    // The clock of the refresh cycle; the tests set their own.
    void SetTickSource(TTickSource source) { FTickSource = std::move(source); }

    // The controls, by their names in the page.
    QTableView* grdServers = nullptr;
    TServerListModel* GridModel = nullptr;
    TServerGridDelegate* GridDelegate = nullptr;
    QLabel* lblConnectionVPNTitle = nullptr;
    QLabel* lblConnectionVPNValue = nullptr;
    QLabel* lblConnectionIPTitle = nullptr;
    QLabel* lblConnectionIPValue = nullptr;
    QLabel* lblConnectionAdsTitle = nullptr;
    QLabel* lblConnectionAdsValue = nullptr;
    QLabel* lblConnectionSortBy = nullptr;
    QLabel* lblConnectionSortByDistance = nullptr;
    QLabel* lblConnectionSortByPing = nullptr;
    QLabel* lblConnectionSortByLoad = nullptr;
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnConnect = nullptr;
    QTimer* tmrRefreshUI = nullptr;

protected:
    void ServiceMessageReceived(const TServiceMessage& message) override;
    void LocalConfigChanged(const QString& key, const Variant& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A private server through the add-private-server dialog.
    void btnAddClick();
    class TStateScope;
    class TNameIndex;

    void CreateControls();
    bool IsFavorite(const IVPNServerPtr& server) const;
    void UpdateFilter();
    // The grid anew from the visible servers, in the catalogue's order.
    void RebindServerList(TBoundServerList visible);
    TBoundVPNServerPtr DefaultSelection();
    TBoundVPNServerPtr GetServerByName(const QString& name) const;
    // The grid's rows become the servers.
    void FillGrid(TBoundServerList servers);
    void UpdateSortLabels();
    void lblConnectionSortClick(QLabel* sender);
    void StartServersRefresh();
    void EndServersRefresh();
    void tmrRefreshUITimer();
    void FitNameColumn(int column);
    void RefreshConnectButton();
    void ConnectSelected();
    void DisconnectCurrent();
    void UpdateConnectionInfo();
    void StopFrame();
    void grdServersSelChanged();

    QString StoreText(const QString& key) const;
    // The store's "ConnectionState"; -1 when it holds no number.
    int ConnectionState() const;
    std::uint32_t Now() const { return FTickSource(); }
    void SetBusyCursor(bool busy);

    IVPNServerListPtr FContextServerList;
    // Made at the first search in the context.
    std::unique_ptr<TNameIndex> FContextNames;
    // The catalogue's list that the context list was taken from, and the number of its servers: another
    // list means a re-sort or a reload came since, another number a reload.
    std::weak_ptr<const TVPNServerList> FContextSource;
    std::uint64_t FContextServerSet = 0;
    // The order of the context list, and the count of property changes before it was sorted.
    TSortOrder FContextOrder = TSortOrder::Unsorted;
    std::uint64_t FContextChanges = 0;
    TFormContext FCurrentContext = TFormContext::Undefined;
    std::uint32_t FLastServerUpdateTime = 0;
    TFrameStates FFrameState;
    TSortOrder FCurrentSort = TSortOrder::ByName;
    QString FFilterText;
    int FVisibleRowCount = 0;
    std::function<void()> FConnectAction;
    TTickSource FTickSource;
};

} // namespace Quelmar
