// The server list page over a catalogue of fixture profiles: contexts, search, sort links, selection,
// service messages, the refresh cycle and the connect button.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "CatalogueTestSupport.h"
#include "FrameServers.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.ServerGrid.h"
#include "dmFlags.h"

using namespace Quelmar;
using TFormContext = TfServers::TFormContext;
using TSortOrder = TVPNServerSortOrder;

namespace {

// The service's calls, in order; the outcome of each comes back as a message the test sends.
class TRecordingService : public IVpnComService {
public:
    QStringList Calls;
    // The connection state the store held when each Connect arrived.
    IObservableDynamicConfigurationPtr Store;
    QList<int> StatesAtConnect;
    TSystemState GetSystemState() override { return {}; }
    bool IsUpdateAvailable() override { return false; }
    void SaveConfigurationAsync(const std::shared_ptr<IWritableConfiguration>&) override {
        Calls << "SaveConfiguration";
    }
    void ConnectAsync(const QString& serverName, const QString& credentials) override {
        Calls << QString("Connect(%1, %2)").arg(serverName, credentials);
        if (Store) StatesAtConnect << Store->GetValue("ConnectionState").ToInt();
    }
    void DisconnectAsync() override { Calls << "Disconnect"; }
    void ReloadServersAsync() override { Calls << "ReloadServers"; }
    void UpdateServersLoadAsync() override { Calls << "UpdateServersLoad"; }
    void UpdateServersPingAsync(const QString&) override { Calls << "UpdateServersPing"; }
    void SetKillSwitchAsync(bool) override { Calls << "SetKillSwitch"; }
    void CheckAliveAsync() override { Calls << "CheckAlive"; }
    void CheckConnectionAsync() override { Calls << "CheckConnection"; }
    bool WaitForCalls(int) override { return true; }
    void AbandonWaits() override {}
};

class TEvents : public IApplicationEvents {
public:
    TServiceMessageEvent Event;
    TServiceMessageEvent& OnServiceMessage() override { return Event; }
};

class TFavorites : public IFavoritesProvider {
public:
    QStringList Items;
    void AddToFavorites(const QString& name) override { Items.prepend(name); }
    int GetFavoriteItemCount() override { return static_cast<int>(Items.size()); }
    QString GetFavoriteItem(int index) override { return Items.at(index); }
};

// Server name, remote address (its city gives the distance from Frankfurt), users for the load.
struct TFixtureServer {
    const char* Name;
    const char* Remote;
    int Users;
    int Ping;
};
const TFixtureServer FixtureServers[] = {
    {"Germany-Frankfurt", "10.0.0.10", 6, 40}, {"Netherlands-Amsterdam", "10.1.0.5", 2, 20},
    {"UK-London", "10.3.0.7", 10, 30},         {"US-NewYork-P2P", "10.2.0.3", 1, 90},
    {"US-NFLX", "10.2.0.9", 14, 10},           {"Zprivate-Home", "10.16.0.40", 4, 15},
};

class ServerListTest : public ::testing::Test, public Testing::TCatalogueFixture {
protected:
    void SetUp() override {
        Container()
            .RegisterType<TDMFlags>()
            .Implements<TDMFlags>()
            .Implements<IFlagsProvider>()
            .AsSingleton();
        Container().Build();
        TAppDialogs::RegisterDialogs(Container());
        for (const TFixtureServer& s : FixtureServers)
            WriteProfile(s.Name, {"client", "proto udp", QString("remote %1 1194").arg(s.Remote)});
        Local = Container().Resolve<IObservableDynamicConfiguration>();
        Local->SetValue("LocalIP", "10.0.0.1");
        Local->SetValue("ConnectionState", 11);
        Config->SetValue(TConfigItemID::UpdateServersOnAppStart, false);
        Catalogue()->GetServers();
        SetUsersAndPings();
    }
    void TearDown() override { Frame.reset(); }

    void SetUsersAndPings() {
        QStringList items;
        for (const TFixtureServer& s : FixtureServers)
            items << QString(R"({"Name":"%1","Ping":%2,"Usr":%3})").arg(s.Name).arg(s.Ping).arg(s.Users);
        Catalogue()->DeserializeProperties("[" + items.join(",") + "]");
    }

    TfServers& Make() {
        Frame = std::make_unique<TfServers>();
        Frame->FLog = Log;
        Frame->FCfg = Config;
        Frame->FLocalCfg = Local;
        Frame->FAppEvents = Events;
        Frame->FVPNService = Service;
        Service->Store = Local;
        Frame->FPrvServers = Catalogue();
        Frame->FFavorites = Favorites;
        Frame->FFlags = Container().Resolve<TDMFlags>();
        Frame->resize(536, 600);
        Frame->Initialize();
        Frame->show();
        return *Frame;
    }
    // What the main window does when it shows the page for a context.
    TfServers& Show(TFormContext context, TSortOrder sort = TSortOrder::ByName) {
        if (!Frame) Make();
        Frame->SetCurrentSort(sort);
        Frame->UpdateContext(context);
        Frame->Start();
        return *Frame;
    }
    QStringList Column(int column) const {
        QStringList cells;
        for (int r = 0; r < Frame->GridModel->rowCount(); ++r)
            cells << Frame->GridModel->Row(r)[static_cast<size_t>(column)];
        return cells;
    }
    QStringList Names() const { return Column(TServerGridModel::colServerName); }
    QString Selected() const { return Frame->SelectedName(); }
    void Send(COMResultCode code, const QString& text) { Events->Event.Invoke(nullptr, {code, text}); }
    // Waits for the next tick of the page's timer to have handled the pending updates.
    void WaitTick() {
        const TFrameStates pending = {TFrameState::ServerListUpdated, TFrameState::NeedUIRefresh,
                                      TFrameState::ServerInfoUpdated};
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return (Frame->FrameState() * pending).IsEmpty(); }, Testing::Guard));
    }
    static QString Style(QWidget* w) { return w->property("StyleLookup").toString(); }
    bool Has(TFrameState state) const { return Frame->FrameState().Contains(state); }

    // Closes the next modal box when it opens; its text goes to the returned list.
    static std::shared_ptr<QStringList> CloseNextModal() {
        auto seen = std::make_shared<QStringList>();
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [poll, seen] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            auto* box = dynamic_cast<IMessageBox*>(modal);
            *seen << (box ? box->Text() : modal->objectName());
            QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
            poll->deleteLater();
        });
        poll->start(10);
        return seen;
    }

    IObservableDynamicConfigurationPtr Local;
    std::shared_ptr<TRecordingService> Service = std::make_shared<TRecordingService>();
    std::shared_ptr<TEvents> Events = std::make_shared<TEvents>();
    std::shared_ptr<TFavorites> Favorites = std::make_shared<TFavorites>();
    std::unique_ptr<TfServers> Frame;
};

const QStringList AllPublic = {"Germany-Frankfurt", "Netherlands-Amsterdam", "UK-London", "US-NFLX",
                               "US-NewYork-P2P"};

TEST_F(ServerListTest, ContextsShowTheirServers) {
    Config->SetValue(TConfigItemID::MaxRecommendedItems, 2);
    Config->SetValue(TConfigItemID::MaxFavoriteItems, 2);
    Favorites->Items = {"us-nflx", "Missing-Server", "UK-London", "Germany-Frankfurt"};
    const struct {
        TFormContext Context;
        TSortOrder Sort;
        QStringList Names;
    } cases[] = {
        {TFormContext::ServersAll, TSortOrder::ByName, AllPublic},
        {TFormContext::ServersP2P, TSortOrder::ByName, {"US-NewYork-P2P"}},
        {TFormContext::ServersSpecial, TSortOrder::ByName, {"US-NFLX"}},
        {TFormContext::ServersDedicated, TSortOrder::ByName, {"Zprivate-Home"}},
        // The cap takes the first servers of the list; the nearest two by distance is another question.
        {TFormContext::ServersRecommended,
         TSortOrder::ByDistance,
         {"Germany-Frankfurt", "Netherlands-Amsterdam"}},
        // Favourites match by name, letter case ignored; the first two of the list.
        {TFormContext::ServersFavorites, TSortOrder::ByName, {"Germany-Frankfurt", "UK-London"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Context));
        Show(c.Context, c.Sort);
        EXPECT_EQ(Names(), c.Names);
        EXPECT_EQ(Frame->btnAdd->isVisibleTo(Frame.get()), c.Context == TFormContext::ServersDedicated);
        Frame->Stop();
    }
    Favorites->Items.clear();
    Show(TFormContext::ServersFavorites);
    EXPECT_TRUE(Names().isEmpty());
    EXPECT_EQ(Frame->SelectedIndex(), -1);
}

TEST_F(ServerListTest, SearchFiltersFromTheSecondCharacter) {
    Show(TFormContext::ServersAll);
    const struct {
        const char* Text;
        QStringList Names;
    } cases[] = {
        {"u", AllPublic},    // one character shows the whole context
        {"  u ", AllPublic}, // after trimming
        {"us", {"US-NFLX", "US-NewYork-P2P"}},
        {" nE", {"Netherlands-Amsterdam", "US-NewYork-P2P"}}, // letter case ignored
        {"xyz", {}},
        {"", AllPublic},
    };
    for (const auto& c : cases) {
        Frame->SetFilterText(c.Text);
        EXPECT_EQ(Names(), c.Names) << c.Text;
    }
    // The private server of the catalogue never shows in this context, whatever the text.
    Frame->SetFilterText("Zprivate");
    EXPECT_TRUE(Names().isEmpty());
    // Another context, or the same in another order, keeps the text and searches its own servers.
    Frame->SetFilterText("us");
    Frame->UpdateContext(TFormContext::ServersP2P);
    EXPECT_EQ(Names(), QStringList({"US-NewYork-P2P"}));
    Frame->UpdateContext(TFormContext::ServersSpecial);
    EXPECT_EQ(Names(), QStringList({"US-NFLX"}));
    Frame->UpdateContext(TFormContext::ServersAll);
    QTest::mouseClick(Frame->lblConnectionSortByPing, Qt::LeftButton);
    EXPECT_EQ(Names(), QStringList({"US-NFLX", "US-NewYork-P2P"}));
    Frame->SetFilterText("ne");
    EXPECT_EQ(Names(), QStringList({"Netherlands-Amsterdam", "US-NewYork-P2P"}));
}

// The search binds the servers of the context it showed: in the order of the values as they are now, and
// after a reload only those the catalogue still lists.
TEST_F(ServerListTest, SearchFollowsNewPingsAndReloads) {
    Show(TFormContext::ServersAll, TSortOrder::ByPing);
    Frame->SetFilterText("us");
    EXPECT_EQ(Names(), QStringList({"US-NFLX", "US-NewYork-P2P"}));
    Frame->SetFilterText("");
    Catalogue()->DeserializeProperties(R"([{"Name":"US-NFLX","Ping":200}])");
    Frame->SetFilterText("us");
    EXPECT_EQ(Names(), QStringList({"US-NewYork-P2P", "US-NFLX"}));

    ASSERT_TRUE(QFile::remove(ProfilePath("US-NFLX")));
    Catalogue()->ReloadServerList();
    Frame->SetFilterText("nflx");
    EXPECT_TRUE(Names().isEmpty());
    Frame->SetFilterText("us");
    EXPECT_EQ(Names(), QStringList({"US-NewYork-P2P"}));
}

// Pings change in place between lists. A search, the whole context again and a rebuilt context each show
// the new order, every row its own server's values, and the selection stays on its server.
TEST_F(ServerListTest, PingsChangedInPlaceReorderTheRowsAndKeepTheSelection) {
    Show(TFormContext::ServersAll, TSortOrder::ByPing);
    WaitTick();
    // Start placed the client anew, which published the list anew: the context of the list as it is now.
    Frame->UpdateContext(TFormContext::ServersAll);
    Frame->SetSelectedName("UK-London");
    ASSERT_EQ(Frame->SelectedIndex(), 2);
    const auto rows = [&] {
        QStringList seen;
        for (int r = 0; r < Frame->GridModel->rowCount(); ++r)
            seen << Frame->GridModel->Row(r)[TServerGridModel::colServerName] + " " +
                        Frame->GridModel->Row(r)[TServerGridModel::colPing];
        return seen;
    };

    Catalogue()->DeserializeProperties(R"([{"Name":"UK-London","Ping":5}])");
    Frame->SetFilterText("nd");
    EXPECT_EQ(rows(), QStringList({"UK-London 5 ms", "Netherlands-Amsterdam 20 ms"}));
    EXPECT_EQ(Selected(), "UK-London");
    // Assistive technology reads the same cells.
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(Frame->grdServers);
    ASSERT_TRUE(grid && grid->tableInterface());
    EXPECT_EQ(grid->tableInterface()->rowCount(), 2);
    const auto cell = [&](int row, int column) {
        QAccessibleInterface* found = grid->tableInterface()->cellAt(row, column);
        return found ? found->text(QAccessible::Name) : QString("(none)");
    };
    EXPECT_EQ(cell(1, TServerGridModel::colServerName), "Netherlands-Amsterdam");
    EXPECT_EQ(cell(0, TServerGridModel::colPing), "5 ms");
    Frame->SetFilterText("");
    EXPECT_EQ(rows(), QStringList({"UK-London 5 ms", "US-NFLX 10 ms", "Netherlands-Amsterdam 20 ms",
                                   "Germany-Frankfurt 40 ms", "US-NewYork-P2P 90 ms"}));
    EXPECT_EQ(Frame->SelectedIndex(), 0);

    // A payload rewrites the cells where the rows are; the list rebuilt after a reload orders them anew.
    const QString payload = R"([{"Name":"US-NewYork-P2P","Ping":1}])";
    Catalogue()->DeserializeProperties(payload);
    Send(rcEventVPNServersUpdated, payload);
    WaitTick();
    EXPECT_EQ(rows().last(), "US-NewYork-P2P 1 ms");
    Send(rcEventVPNServersUpdated, "*");
    WaitTick();
    EXPECT_EQ(rows(), QStringList({"US-NewYork-P2P 1 ms", "UK-London 5 ms", "US-NFLX 10 ms",
                                   "Netherlands-Amsterdam 20 ms", "Germany-Frankfurt 40 ms"}));
    EXPECT_EQ(Selected(), "UK-London");
    EXPECT_EQ(Frame->SelectedIndex(), 1);
}

// Started again somewhere else, the page's searches order the context's servers by the new distances.
TEST_F(ServerListTest, SearchesFollowANewPlace) {
    Show(TFormContext::ServersAll, TSortOrder::ByDistance);
    Frame->SetFilterText("an");
    EXPECT_EQ(Names(), QStringList({"Germany-Frankfurt", "Netherlands-Amsterdam"}));
    Frame->SetFilterText("");
    Local->SetValue("LocalIP", "10.2.0.1"); // New York
    Frame->Stop();
    Frame->Start();
    Frame->SetFilterText("an");
    EXPECT_EQ(Names(), QStringList({"Netherlands-Amsterdam", "Germany-Frankfurt"}));
}

TEST_F(ServerListTest, SortLinksSwitchTheOrderAndOffAgain) {
    Show(TFormContext::ServersAll);
    Frame->SetSelectedName("UK-London");
    const struct {
        QLabel* TfServers::*Link;
        TSortOrder Order;
        QStringList Names;
    } clicks[] = {
        {&TfServers::lblConnectionSortByDistance,
         TSortOrder::ByDistance,
         {"Germany-Frankfurt", "Netherlands-Amsterdam", "UK-London", "US-NFLX", "US-NewYork-P2P"}},
        // The active link again: back to by name.
        {&TfServers::lblConnectionSortByDistance, TSortOrder::ByName, AllPublic},
        {&TfServers::lblConnectionSortByPing,
         TSortOrder::ByPing,
         {"US-NFLX", "Netherlands-Amsterdam", "UK-London", "Germany-Frankfurt", "US-NewYork-P2P"}},
        {&TfServers::lblConnectionSortByLoad,
         TSortOrder::ByLoad,
         {"US-NewYork-P2P", "Netherlands-Amsterdam", "Germany-Frankfurt", "UK-London", "US-NFLX"}},
    };
    for (const auto& c : clicks) {
        QLabel* link = Frame.get()->*c.Link;
        SCOPED_TRACE(link->text().toStdString());
        QTest::mouseClick(link, Qt::LeftButton);
        EXPECT_EQ(Catalogue()->GetSortOrder(), c.Order);
        EXPECT_EQ(Frame->CurrentSort(), c.Order);
        EXPECT_EQ(Names(), c.Names);
        // A new order starts at the top.
        EXPECT_EQ(Frame->SelectedIndex(), 0);
        for (QLabel* l : {Frame->lblConnectionSortByDistance, Frame->lblConnectionSortByPing,
                          Frame->lblConnectionSortByLoad}) {
            const bool active = l == link && c.Order != TSortOrder::ByName;
            EXPECT_EQ(Style(l), active ? "activelinklabelstyle" : "linklabelstyle")
                << l->objectName().toStdString();
        }
    }
}

TEST_F(ServerListTest, DefaultSelectionIsTheNearestServerOrTheFirstRow) {
    // Nothing stored: the nearest server, in whatever order.
    Show(TFormContext::ServersAll, TSortOrder::ByLoad);
    EXPECT_EQ(Selected(), "Germany-Frankfurt");
    EXPECT_EQ(Local->GetValue("SelectedServer").ToString(), "Germany-Frankfurt");
    // The nearest is not among the rows: the first row.
    Frame->Stop();
    Frame.reset();
    Local->SetValue("SelectedServer", Variant());
    Show(TFormContext::ServersP2P);
    EXPECT_EQ(Selected(), "US-NewYork-P2P");
    // A filter that keeps the selected server keeps it selected.
    Frame->Stop();
    Frame.reset();
    Local->SetValue("SelectedServer", "uk-london");
    Show(TFormContext::ServersAll);
    EXPECT_EQ(Selected(), "UK-London");
    Frame->SetFilterText("nd");
    EXPECT_EQ(Names(), QStringList({"Netherlands-Amsterdam", "UK-London"}));
    EXPECT_EQ(Selected(), "UK-London");
    Frame->SetFilterText("US");
    EXPECT_EQ(Frame->SelectedIndex(), 0);
}

TEST_F(ServerListTest, InitializeAndFirstStart) {
    const struct {
        bool UpdateOnStart;
        QStringList Calls;
    } cases[] = {{true, {"ReloadServers"}}, {false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.UpdateOnStart);
        Service->Calls.clear();
        Local->SetValue("SelectedServer", Variant());
        Config->SetValue(TConfigItemID::LastConnectedServer, "UK-London");
        Config->SetValue(TConfigItemID::UpdateServersOnAppStart, c.UpdateOnStart);
        Make();
        EXPECT_EQ(Local->GetValue("SelectedServer").ToString(), "UK-London");
        EXPECT_TRUE(Service->Calls.isEmpty());
        Show(TFormContext::ServersAll);
        EXPECT_EQ(Selected(), "UK-London");
        EXPECT_EQ(Service->Calls, c.Calls);
        EXPECT_EQ(Frame->cursor().shape(), c.UpdateOnStart ? Qt::BusyCursor : Qt::ArrowCursor);
        EXPECT_EQ(Has(TFrameState::ReloadingServers), c.UpdateOnStart);
        // A restart of the page while the reload runs keeps the busy cursor.
        Frame->Stop();
        Show(TFormContext::ServersAll);
        EXPECT_EQ(Frame->cursor().shape(), c.UpdateOnStart ? Qt::BusyCursor : Qt::ArrowCursor);
        EXPECT_EQ(Service->Calls, c.Calls);
        Send(rcEventVPNServersUpdated, "*");
        EXPECT_EQ(Frame->cursor().shape(), Qt::ArrowCursor);
        EXPECT_FALSE(Has(TFrameState::ReloadingServers));
        WaitTick();
        Frame.reset();
    }
}

TEST_F(ServerListTest, Code37UpdatesLoadAndPingCellsOnly) {
    Show(TFormContext::ServersAll);
    WaitTick();
    const QStringList names = Names();
    const QStringList distances = Column(TServerGridModel::colDistance);
    EXPECT_EQ(Column(TServerGridModel::colPing), QStringList({"40 ms", "20 ms", "30 ms", "10 ms", "90 ms"}));
    QSignalSpy resets(Frame->GridModel, &QAbstractItemModel::modelReset);
    QSignalSpy changes(Frame->GridModel, &QAbstractItemModel::dataChanged);

    // The main window merges the payload into the catalogue first.
    const QString payload = R"([{"Name":"UK-London","Ping":37,"Usr":3},{"Name":"No-Such","Ping":5}])";
    Catalogue()->DeserializeProperties(payload);
    Send(rcEventVPNServersUpdated, payload);
    WaitTick();
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().column(), TServerGridModel::colLoad);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().column(), TServerGridModel::colPing);
    EXPECT_EQ(Names(), names);
    EXPECT_EQ(Column(TServerGridModel::colDistance), distances);
    EXPECT_EQ(Column(TServerGridModel::colPing), QStringList({"40 ms", "20 ms", "37 ms", "10 ms", "90 ms"}));
    EXPECT_EQ(Frame->GridModel->Row(2)[TServerGridModel::colLoad], "12%");

    // A payload of unknown servers changes no row.
    const QStringList pings = Column(TServerGridModel::colPing);
    const QString unknown = R"([{"Name":"No-Such","Ping":5,"Usr":3}])";
    Catalogue()->DeserializeProperties(unknown);
    Send(rcEventVPNServersUpdated, unknown);
    WaitTick();
    EXPECT_EQ(Column(TServerGridModel::colPing), pings);
    EXPECT_EQ(Names(), names);

    // "*": the service reloaded its list; a new profile appears after the context is rebuilt.
    WriteProfile("Austria-Vienna", {"proto udp", "remote 10.0.0.77 1194"});
    Catalogue()->ReloadServerList();
    Send(rcEventVPNServersUpdated, "*");
    WaitTick();
    EXPECT_GE(resets.count(), 1);
    EXPECT_EQ(Names().front(), "Austria-Vienna");
}

TEST_F(ServerListTest, PingCells) {
    Show(TFormContext::ServersAll);
    const struct {
        std::int32_t Ping;
        const char* Text;
    } cases[] = {{0, ""}, {-1, ""}, {37, "37 ms"}, {1, "1 ms"}};
    for (const auto& c : cases) {
        TServerProperties p = Listed("UK-London")->GetProperties();
        p.Ping = c.Ping;
        Listed("UK-London")->SetProperties(p);
        Send(rcEventVPNServersUpdated, "[]");
        WaitTick();
        EXPECT_EQ(Frame->GridModel->Row(2)[TServerGridModel::colPing], c.Text) << c.Ping;
    }
}

TEST_F(ServerListTest, RefreshCycle) {
    std::uint32_t now = 1000;
    Make().SetTickSource([&now] { return now; });
    Show(TFormContext::ServersAll);
    WaitTick();

    auto boxes = CloseNextModal();
    Send(rcStateMetadataUpdating, "True");
    EXPECT_EQ(*boxes, QStringList({"Updating Servers, please wait a few seconds..."}));
    EXPECT_EQ(Service->Calls, QStringList({"ReloadServers"}));
    EXPECT_TRUE(Has(TFrameState::RefreshingServers));
    EXPECT_TRUE(Frame->btnRefresh->isDown());
    EXPECT_EQ(Frame->cursor().shape(), Qt::BusyCursor);
    // A second report while the refresh runs changes nothing: no call, no box.
    Send(rcStateMetadataUpdating, "true");
    EXPECT_EQ(Service->Calls, QStringList({"ReloadServers"}));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // A grid update during the refresh moves its end: 10 s after the last update.
    now = 6000;
    Send(rcEventVPNServersUpdated, "[]");
    WaitTick();
    now = 6000 + TfServers::RefreshTimeoutMs;
    QTest::qWait(3 * TfServers::RefreshUIIntervalMs);
    EXPECT_TRUE(Has(TFrameState::RefreshingServers));
    now += 1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Has(TFrameState::RefreshingServers); }, Testing::Guard));
    EXPECT_FALSE(Frame->btnRefresh->isDown());
    EXPECT_EQ(Frame->cursor().shape(), Qt::ArrowCursor);

    // Started again and ended by the service.
    boxes = CloseNextModal();
    Send(rcStateMetadataUpdating, "1");
    EXPECT_EQ(boxes->size(), 1);
    Send(rcStateMetadataUpdating, "False");
    EXPECT_FALSE(Has(TFrameState::RefreshingServers));
    EXPECT_FALSE(Frame->btnRefresh->isDown());
    // A false report without a refresh only restores the cursor.
    const TFrameStates before = Frame->FrameState();
    Frame->setCursor(Qt::BusyCursor);
    Send(rcStateMetadataUpdating, "False");
    EXPECT_EQ(Frame->FrameState(), before);
    EXPECT_EQ(Frame->cursor().shape(), Qt::ArrowCursor);

    // No Boolean word: raises, and changes nothing.
    const TFrameStates unchanged = Frame->FrameState();
    EXPECT_THROW(Send(rcStateMetadataUpdating, "maybe"), EConvertError);
    EXPECT_EQ(Frame->FrameState(), unchanged);
    EXPECT_EQ(Service->Calls, QStringList({"ReloadServers", "ReloadServers"}));
}

TEST_F(ServerListTest, ConnectButtonFollowsTheState) {
    Config->SetValue(TConfigItemID::LastConnectedServer, "Germany-Frankfurt");
    Show(TFormContext::ServersAll);
    Frame->SetSelectedName("US-NFLX");
    Local->SetValue("LastTriedServer", "UK-London");
    Local->SetValue("LastConnectedServer", "Netherlands-Amsterdam");
    Local->SetValue("credentials", "secret");
    const struct {
        int State;
        const char* Style;
        const char* Caption;
        bool Enabled;
        // What a click does: the service call and the state written.
        QStringList Calls;
        int StateAfter;
    } cases[] = {
        {10, "disconnectbuttonstyle", "Germany-Frankfurt", true, {"Disconnect"}, 13},
        {11, "connectbuttonstyle", "US-NFLX", true, {"Connect(US-NFLX, secret)"}, 12},
        {12, "connectingbuttonstyle", "UK-London", true, {"Disconnect"}, 13},
        {13, "disconnectingbuttonstyle", "Netherlands-Amsterdam", false, {}, 13},
        // Unknown: the default look, the caption and action of before, disabled.
        {99, "", "Netherlands-Amsterdam", false, {}, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.State);
        Service->Calls.clear();
        Local->SetValue("ConnectionState", c.State);
        EXPECT_EQ(Style(Frame->btnConnect), c.Style);
        EXPECT_EQ(Frame->btnConnect->text(), c.Caption);
        EXPECT_EQ(Frame->btnConnect->isEnabled(), c.Enabled);
        QTest::mouseClick(Frame->btnConnect, Qt::LeftButton);
        EXPECT_EQ(Service->Calls, c.Calls);
        EXPECT_EQ(Local->GetValue("ConnectionState").ToInt(), c.StateAfter);
    }
}

TEST_F(ServerListTest, DoubleClickConnectsOnlyWhenDisconnected) {
    Show(TFormContext::ServersAll);
    Config->SetValue(TConfigItemID::Credentials, "stored");
    const auto doubleClick = [&](int row) {
        const QRect cell = Frame->grdServers->visualRect(Frame->GridModel->index(row, 1));
        QTest::mouseDClick(Frame->grdServers->viewport(), Qt::LeftButton, {}, cell.center());
    };
    for (int state : {10, 12}) {
        Local->SetValue("ConnectionState", state);
        doubleClick(2);
        EXPECT_TRUE(Service->Calls.isEmpty()) << state;
        EXPECT_EQ(Local->GetValue("ConnectionState").ToInt(), state);
    }
    Local->SetValue("ConnectionState", 11);
    doubleClick(2);
    // The stored credentials are taken over into the store.
    EXPECT_EQ(Service->Calls, QStringList({"Connect(UK-London, stored)"}));
    // Every observer has seen "connecting" before the call goes to the service.
    EXPECT_EQ(Service->StatesAtConnect, QList<int>({12}));
    EXPECT_EQ(Local->GetValue("credentials").ToString(), "stored");
    EXPECT_EQ(Local->GetValue("ConnectionState").ToInt(), 12);
}

TEST_F(ServerListTest, NoCredentialsShowsTheBoxAndStaysDisconnected) {
    Show(TFormContext::ServersAll);
    Config->SetValue(TConfigItemID::Credentials, "");
    Local->SetValue("credentials", "");
    auto boxes = CloseNextModal();
    QTest::mouseClick(Frame->btnConnect, Qt::LeftButton);
    EXPECT_EQ(*boxes, QStringList({"Please specify valid credentials"}));
    EXPECT_TRUE(Service->Calls.isEmpty());
    EXPECT_EQ(Local->GetValue("ConnectionState").ToInt(), 11);
}

TEST_F(ServerListTest, StatusLines) {
    const struct {
        bool BlockAds;
        int State;
        const char* Vpn;
        const char* VpnStyle;
        const char* Ads;
        const char* AdsStyle;
    } cases[] = {
        {true, 10, "Connected", "goodlabelstyle", "On", "goodlabelstyle"},
        {false, 11, "Not Connected", "badlabelstyle", "Off", "badlabelstyle"},
        {false, 12, "Not Connected", "badlabelstyle", "Off", "badlabelstyle"},
    };
    Show(TFormContext::ServersAll);
    EXPECT_EQ(Frame->lblConnectionAdsTitle->text(), "Ad Block & Malware Prevent:");
    EXPECT_EQ(Frame->lblConnectionVPNTitle->text(), "VPN status:");
    EXPECT_EQ(Frame->lblConnectionIPTitle->text(), "My IP address:");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.State);
        Config->SetValue(TConfigItemID::BlockAds, c.BlockAds);
        Local->SetValue("PublicIP", QString("198.18.0.%1").arg(c.State));
        Local->SetValue("ConnectionState", c.State);
        EXPECT_EQ(Frame->lblConnectionVPNValue->text(), c.Vpn);
        EXPECT_EQ(Style(Frame->lblConnectionVPNValue), c.VpnStyle);
        EXPECT_EQ(Frame->lblConnectionAdsValue->text(), c.Ads);
        EXPECT_EQ(Style(Frame->lblConnectionAdsValue), c.AdsStyle);
        EXPECT_EQ(Frame->lblConnectionIPValue->text(), QString("198.18.0.%1").arg(c.State));
    }
}

TEST_F(ServerListTest, NamesAreShownAsPlainText) {
    WriteProfile("<b>bold&co", {"proto udp", "remote 10.3.0.8 1194"});
    Catalogue()->ReloadServerList();
    Show(TFormContext::ServersAll);
    Frame->SetSelectedName("<b>bold&co");
    EXPECT_EQ(Names().front(), "<b>bold&co");
    // "&&" is how a button shows one "&".
    EXPECT_EQ(Frame->btnConnect->text(), "<b>bold&&co");
    Local->SetValue("PublicIP", "<i>x</i>");
    for (QLabel* label : Frame->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

TEST_F(ServerListTest, NameColumnFitsTheGridAndSelectionScrolls) {
    for (int i = 0; i < 30; ++i)
        WriteProfile(QString("Extra-%1").arg(i, 2, 10, QChar('0')), {"proto udp", "remote 10.1.0.9 1194"});
    Catalogue()->ReloadServerList();
    Show(TFormContext::ServersAll);
    QTableView* grid = Frame->grdServers;
    for (int width : {380, 536, 900}) {
        Frame->resize(width, 600);
        QApplication::processEvents();
        int sum = 0;
        for (int c = 0; c < TServerGridModel::ColumnCount; ++c)
            sum += grid->columnWidth(c);
        EXPECT_EQ(sum, grid->viewport()->width() - TfServers::NameColumnMargin) << width;
    }
    const int visible = Frame->VisibleRowCount();
    ASSERT_EQ(visible, grid->viewport()->height() / TfServers::RowHeight);
    ASSERT_GT(visible, 2);
    const auto top = [&] { return grid->verticalScrollBar()->value(); };
    Frame->SetSelectedIndex(0);
    EXPECT_EQ(top(), 0);
    // Below the view: the row becomes the last whole row.
    Frame->SetSelectedIndex(20);
    EXPECT_EQ(top(), 20 - visible + 1);
    // Inside the view: no scrolling.
    Frame->SetSelectedIndex(20 - 1);
    EXPECT_EQ(top(), 20 - visible + 1);
    // Above it: the row becomes the top row.
    Frame->SetSelectedIndex(3);
    EXPECT_EQ(top(), 3);
    EXPECT_EQ(Local->GetValue("SelectedServer").ToString(), Frame->BoundServerList()[3]->GetName());
    // No rows: no selection.
    Frame->SetFilterText("no such server");
    EXPECT_EQ(Frame->SelectedIndex(), -1);
}

// The grid reads each server once, and servers of one place share a distance text: every row must still
// show what the server itself answers. The two New York servers share their place.
TEST_F(ServerListTest, CellsShowEachServersOwnValues) {
    Catalogue()->DeserializeProperties(R"([{"Name":"US-NFLX","Ping":0}])");
    Show(TFormContext::ServersAll, TSortOrder::ByDistance);
    ASSERT_EQ(Frame->BoundServerList().size(), std::size_t(Frame->GridModel->rowCount()));
    QSet<QString> texts;
    for (int r = 0; r < Frame->GridModel->rowCount(); ++r) {
        const TBoundVPNServer& s = *Frame->BoundServerList()[std::size_t(r)];
        SCOPED_TRACE(s.GetDisplayName().toStdString());
        const TServerGridModel::TRow& row = Frame->GridModel->Row(r);
        EXPECT_EQ(row[TServerGridModel::colFlags], QString::number(s.GetCountryFlagIndex()));
        EXPECT_EQ(row[TServerGridModel::colServerName], s.GetDisplayName());
        EXPECT_EQ(row[TServerGridModel::colLoad], s.GetLoadStr());
        EXPECT_EQ(row[TServerGridModel::colDistance], s.GetDistanceStr());
        EXPECT_EQ(row[TServerGridModel::colPing], s.GetPing() > 0 ? QString("%1 ms").arg(s.GetPing()) : "");
        texts << row[TServerGridModel::colDistance];
    }
    EXPECT_EQ(texts.size(), 4); // Frankfurt, Amsterdam, London, New York
}

TEST_F(ServerListTest, FlagColumnAndPictures) {
    Show(TFormContext::ServersAll);
    const int de = Container().Resolve<TDMFlags>()->GetCountryFlagIndex("de");
    EXPECT_EQ(Frame->GridModel->Row(0)[TServerGridModel::colFlags], QString::number(de));
    TDMFlags& flags = *Frame->FFlags;
    for (qreal ratio : {1.0, 1.5, 2.0, 3.0}) {
        const QPixmap flag = flags.Flag(de, ratio);
        EXPECT_EQ(flag.size(), QSize(qRound(40 * ratio), qRound(30 * ratio))) << ratio;
        EXPECT_EQ(flag.deviceIndependentSize(), QSizeF(40, 30));
    }
    EXPECT_TRUE(flags.Flag(TDMFlags::FlagCount, 1.0).isNull());
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Inside the running event loop: the page hears the store and the service only while it runs.
    int result = 1;
    QTimer::singleShot(0, &app, [&] {
        result = RUN_ALL_TESTS();
        QCoreApplication::quit();
    });
    Application::Run(app);
    return result;
}
