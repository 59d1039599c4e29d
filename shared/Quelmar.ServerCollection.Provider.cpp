// The server catalogue.

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMultiHash>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include "FileHelpers.h"
#include "LogSafeText.h"
#include "Quelmar.ProfileFilter.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "RTLHelpers.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

const QString kProfileMask = QStringLiteral("*.ovpn");
const QString kProfileExtension = QStringLiteral(".ovpn");
const QString kTemplateName = QStringLiteral("Zprivate.ovpn");
const QString kPrivatePrefix = QStringLiteral("Zprivate-");
// Private profiles and their backups: the service and every user of the group "quelmar" share them.
constexpr mode_t kPrivateProfileMode = 0664;
constexpr TCountryISOCode kPrivateCountry{'-', '-'};
constexpr std::uint32_t kMaxPort = 65535;

// Takes the lock without waiting. When another thread holds it, waits until that thread is done and does
// not take it: the caller leaves the work to that thread.
class TFileOperationGuard {
public:
    explicit TFileOperationGuard(std::recursive_mutex& lock) : FLock(lock), FOwns(lock.try_lock()) {
        if (FOwns) return;
        FLock.lock();
        FLock.unlock();
    }
    ~TFileOperationGuard() {
        if (FOwns) FLock.unlock();
    }
    TFileOperationGuard(const TFileOperationGuard&) = delete;
    TFileOperationGuard& operator=(const TFileOperationGuard&) = delete;
    bool Owns() const { return FOwns; }

private:
    std::recursive_mutex& FLock;
    const bool FOwns;
};

QString Join(const QString& folder, const QString& name) {
    return QDir(folder).filePath(name);
}

// The profile (a regular file, not hidden, no link) of the folder with that file name, letter case ignored
// as on the platform the profiles come from; an exact match wins. Empty when there is none.
bool EntryExists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A file name as QString::toCaseFolded folds it; the ASCII of nearly every name without the Unicode tables.
QString FoldedName(QStringView name) {
    QString folded(name.size(), Qt::Uninitialized);
    QChar* out = folded.data();
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u >= 0x80) return name.toString().toCaseFolded();
        *out++ = QChar(u >= 'A' && u <= 'Z' ? char16_t(u + ('a' - 'A')) : u);
    }
    return folded;
}

// The name of a listed path: what follows its last "/".
QStringView NameOf(const QString& path) {
    return QStringView(path).sliced(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Local date and time as days since 30 December 1899.
double NowAsDateTime() {
    const QDateTime now = QDateTime::currentDateTime();
    return double(QDate(1899, 12, 30).daysTo(now.date())) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

// A merge value that moves only the connection time, and only forward: whatever else another thread
// stores in the server meanwhile stays.
TServerProperties ConnectedAt(const TBaseServer& server, double when) {
    TServerProperties stamp = TServerProperties::Empty();
    stamp.Name = server.ReadProperties([](const TServerProperties& p) { return p.Name; });
    stamp.Ping = -1;
    stamp.LastConnected = when;
    return stamp;
}

// A value that OpenVPN reads back as this one word, and nothing else.
bool IsSingleWord(const QString& value) {
    QStringList words;
    return SplitOvpnLine(value, words) && words == QStringList{value};
}

bool ReadPort(const Variant& value, std::uint32_t& port) {
    try {
        const std::int64_t n = value.ToInt64();
        if (n < 0 || n > kMaxPort) return false;
        port = std::uint32_t(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A profile with a second name may be a user's hard link to a file of root's: it is not read.
void SkipLinkedProfile(ILogger* log, const QString& path) {
    if (log)
        log->Warn(QStringLiteral("Profile \"%1\" skipped: it has more than one link").arg(LogSafeText(path)));
}

} // namespace

QString FindProfileFile(const QString& folder, const QString& fileName) {
    QString found;
    for (const QString& path : TShell::FindFiles(folder, QStringLiteral("*"))) {
        const QString name = QFileInfo(path).fileName();
        if (name == fileName) return path;
        if (found.isEmpty() && name.compare(fileName, Qt::CaseInsensitive) == 0) found = path;
    }
    return found;
}

// ---- Life cycle and lists ---------------------------------------------------------------------------

class TOpenVPNServersProvider::TUserLoadScope {
public:
    explicit TUserLoadScope(TOpenVPNServersProvider& catalogue) : FCatalogue(catalogue) {
        FCatalogue.FUserLoad = FCatalogue.DefaultUserLoad();
    }
    ~TUserLoadScope() { FCatalogue.FUserLoad = kNoUserLoad; }
    TUserLoadScope(const TUserLoadScope&) = delete;
    TUserLoadScope& operator=(const TUserLoadScope&) = delete;

private:
    TOpenVPNServersProvider& FCatalogue;
};

std::int32_t TOpenVPNServersProvider::DefaultUserLoad() const {
    const std::int64_t held = FUserLoad;
    if (held != kNoUserLoad) return std::int32_t(held);
    return FCfg ? FCfg->GetValue(TConfigItemID::DefaultUserLoad).ToInt() : 0;
}

void TOpenVPNServersProvider::Initialize() {
    FCurrentPath = FCfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString();
    FCacheFile = std::make_unique<TCacheFile>(
        Join(FCurrentPath, FCfg->GetValue(TConfigItemID::ConfigCacheFileName).ToString()));
}

void TOpenVPNServersProvider::Dispose() {
    FCacheFile.reset();
}

std::shared_ptr<const TOpenVPNServersProvider::TSnapshot> TOpenVPNServersProvider::Snapshot() const {
    std::lock_guard lock(FListLock);
    return FList;
}

void TOpenVPNServersProvider::Publish(TBoundServerList servers, std::uint64_t serverSet) {
    auto snapshot = std::make_shared<TSnapshot>();
    snapshot->ServerSet = serverSet;
    // Counted before the sort: a change made while it runs counts as one after it.
    snapshot->PropertyChanges = TBaseServer::PropertyChanges();
    snapshot->Order = TVPNServerPresentation::EffectiveSortOrder();
    TVPNServerPresentation::SortServers(servers, snapshot->Order);
    snapshot->Servers.assign(servers.begin(), servers.end());
    snapshot->Objects = std::move(servers);
    std::shared_ptr<const TSnapshot> old;
    {
        std::lock_guard lock(FListLock);
        old = std::exchange(FList, std::move(snapshot));
    }
    // Servers no longer listed go here, outside the lock.
}

TBoundServerList TOpenVPNServersProvider::GetServerObjects() const {
    const auto snapshot = Snapshot();
    return snapshot ? snapshot->Objects : TBoundServerList();
}

bool TOpenVPNServersProvider::Initialized() const {
    const auto snapshot = Snapshot();
    return snapshot && !snapshot->Objects.empty() && !FLoading;
}

std::shared_ptr<const TOpenVPNServersProvider::TSnapshot>
TOpenVPNServersProvider::LoadedSnapshot(bool* placed) {
    auto snapshot = Snapshot();
    if (!snapshot || snapshot->Servers.empty()) {
        LoadServerList();
        GeoParametersUpdated();
        if (placed) *placed = true;
        snapshot = Snapshot();
    }
    return snapshot;
}

IVPNServerListPtr TOpenVPNServersProvider::GetServers() {
    const auto snapshot = LoadedSnapshot();
    if (!snapshot) return std::make_shared<const TVPNServerList>();
    return IVPNServerListPtr(snapshot, &snapshot->Servers);
}

void TOpenVPNServersProvider::LoadAndPlace() {
    bool placed = false;
    if (LoadedSnapshot(&placed) && !placed) GeoParametersUpdated();
}

TBoundVPNServerPtr TOpenVPNServersProvider::CreateServer(const QString& path) {
    try {
        auto server = std::make_shared<TBoundVPNServer>(shared_from_this(), path, false);
        server->Initialize();
        return server;
    } catch (const EFHardLinkError&) {
        SkipLinkedProfile(FLog.get(), path);
        return nullptr;
    } catch (const std::exception& e) {
        // One unreadable profile does not cut the list short.
        if (FLog)
            FLog->Error(QStringLiteral("Unable to load server from %1: %2").arg(path, ExceptionMessage(e)));
        return nullptr;
    }
}

bool TOpenVPNServersProvider::Enrich(TBoundVPNServer& server) {
    const QString name = server.GetName();
    if (server.ReadProperties([&](const TServerProperties& p) { return p.Name == name; })) return false;
    TServerProperties p = TServerProperties::Empty();
    p.Name = name.left(255);
    p.IP = server.GatewayIP().Raw();
    const TCountryISOCode guessed = FPrvLocations->GuessCountry(name)->ISOCode;
    QString located;
    FPrvLocations->GetGeoPosition(server.GatewayIP(), located, p.Lat, p.Long);
    if (guessed != UnknownCountryCode && guessed != kPrivateCountry)
        p.SetCC(guessed);
    else
        p.Country = located.toLower();
    server.SetProperties(p);
    return true;
}

void TOpenVPNServersProvider::LoadServerList() {
    const TFileOperationGuard guard(FFileOperation);
    if (!guard.Owns()) return;
    FLoading = true;
    const auto loaded = MakeScopeExitNotifier([this] { FLoading = false; });
    const TUserLoadScope userLoad(*this);

    // A profile unchanged since the list published last keeps its bytes once for both lists: a reader
    // that still holds that list does not make a second load cost the profiles twice.
    QHash<QString, TBoundVPNServerPtr> published;
    for (const TBoundVPNServerPtr& server : GetServerObjects())
        published.insert(server->FileName(), server);
    TBoundServerList servers;
    const TTextConfigFile::TFolderScope profiles(FCurrentPath);
    for (const QString& path : TShell::FindFiles(FCurrentPath, kProfileMask))
        if (auto server = CreateServer(path)) {
            if (const TBoundVPNServerPtr old = published.value(server->FileName()))
                server->Config().ShareBytes(old->Config());
            servers.push_back(std::move(server));
        }
    published.clear();
    // The cached records merged and the rest enriched in one walk, each server asked for ahead: they lie
    // apart in memory, and a walk over thousands would otherwise wait on each.
    const TPropertiesByName cached(FCacheFile ? ReadPropertiesRecords(*FCacheFile, FLog)
                                              : std::vector<TServerProperties>());
    bool changed = false;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        PrefetchAhead(servers, i);
        cached.MergeInto(*servers[i]);
        changed = Enrich(*servers[i]) || changed;
    }
    {
        std::lock_guard lock(FPublishLock);
        Publish(std::move(servers), ++FServerSets);
    }
    if (changed) SaveProperties();
}

void TOpenVPNServersProvider::ReloadServerList() {
    const auto current = Snapshot();
    if (!current || current->Objects.empty()) {
        GetServers();
        return;
    }
    const TFileOperationGuard guard(FFileOperation);
    if (!guard.Owns()) return;
    const TUserLoadScope userLoad(*this);

    // The servers of the list published last, by file name; take() gives the last inserted, so the
    // earliest listed of two names that differ in letter case only is reused first.
    QMultiHash<QString, TBoundVPNServerPtr> byFileName;
    const TBoundServerList old = GetServerObjects();
    for (auto it = old.rbegin(); it != old.rend(); ++it)
        byFileName.insert(FoldedName((*it)->FileName()), *it);

    // A new server takes its cached record whole. A kept server takes only a later connection time, which
    // the other program may have stamped there: its ping, load and address are newer than the last save.
    const TPropertiesByName cached(FCacheFile ? ReadPropertiesRecords(*FCacheFile, FLog)
                                              : std::vector<TServerProperties>());
    TBoundServerList servers;
    const TTextConfigFile::TFolderScope profiles(FCurrentPath);
    for (const QString& path : TShell::FindFiles(FCurrentPath, kProfileMask)) {
        TBoundVPNServerPtr server = byFileName.take(FoldedName(NameOf(path)));
        if (server) {
            if (const TServerProperties* record = cached.Find(server->GetName()))
                server->SetProperties(ConnectedAt(*server, record->LastConnected));
        } else if ((server = CreateServer(path))) {
            cached.MergeInto(*server);
        }
        if (server) servers.push_back(std::move(server));
    }
    std::lock_guard lock(FPublishLock);
    Publish(std::move(servers), ++FServerSets);
}

// ---- Lookups ----------------------------------------------------------------------------------------

IVPNServerListPtr TOpenVPNServersProvider::GetByIP(IPv4 address) {
    auto found = std::make_shared<TVPNServerList>();
    const auto snapshot = LoadedSnapshot(); // held: a new list may be published meanwhile
    if (!snapshot) return found;
    std::lock_guard lock(snapshot->IndexLock);
    std::optional<TAddressIndex>& index = snapshot->Index;
    // Read before the addresses: a change made while they are read moves the count past this one, so the
    // next lookup builds the index again.
    const std::uint64_t changes = TBaseServer::AddressChanges();
    if (!index || index->AddressChanges != changes) {
        index.emplace();
        index->AddressChanges = changes;
        std::vector<std::uint64_t>& entries = index->Entries;
        entries.reserve(snapshot->Objects.size());
        const auto entry = [](std::int32_t address, std::uint32_t position) {
            return std::uint64_t(std::uint32_t(address)) << 32 | position;
        };
        for (std::uint32_t i = 0; i < snapshot->Objects.size(); ++i) {
            TBoundVPNServer& server = *snapshot->Objects[i];
            const std::int32_t remote = server.GetIP().Raw();
            const std::int32_t listed = server.ReadProperties([](const TServerProperties& p) { return p.IP; });
            entries.push_back(entry(remote, i));
            if (listed != remote) entries.push_back(entry(listed, i));
        }
        std::sort(entries.begin(), entries.end());
    }
    const std::uint64_t key = std::uint64_t(std::uint32_t(address.Raw())) << 32;
    for (auto it = std::lower_bound(index->Entries.begin(), index->Entries.end(), key);
         it != index->Entries.end() && (*it & ~0xFFFFFFFFull) == key; ++it)
        found->push_back(snapshot->Servers[std::uint32_t(*it)]);
    return found;
}

bool TOpenVPNServersProvider::IsStunnel(const IVPNServerPtr& server) const {
    const auto* profile = dynamic_cast<const TOpenVPNServer*>(server.get());
    if (!profile) return false;
    return server->GetName().contains(QLatin1String("Stunnel"), Qt::CaseInsensitive) ||
           profile->HasProfileLine(QStringLiteral("#stunnel"));
}

void TOpenVPNServersProvider::UpdateLastConnected(const QString& serverName) {
    for (const TBoundVPNServerPtr& server : GetServerObjects()) {
        if (server->GetName().compare(serverName, Qt::CaseInsensitive) != 0) continue;
        server->SetProperties(ConnectedAt(*server, NowAsDateTime()));
        SaveProperties();
    }
}

// ---- The prepared server ----------------------------------------------------------------------------

QStringList TOpenVPNServersProvider::PrepareProfileLines(const QStringList& lines, TTextFileEncoding encoding,
                                                         const QString& profileName) const {
    std::vector<TDroppedOvpnLine> dropped;
    const TOvpnProfileFilter filter(FCfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString());
    const QStringList kept = filter.Filter(lines, &dropped);
    TOvpnProfileFilter::CheckWritten(TTextConfigFile::Encode(kept, encoding));
    if (FLog)
        for (const TDroppedOvpnLine& d : dropped)
            FLog->Warn(
                QStringLiteral("%1, line %2%3: %4")
                    .arg(profileName)
                    .arg(d.Line)
                    .arg(d.Option.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(d.Option), d.Reason));
    return kept;
}

IVPNServerPtr TOpenVPNServersProvider::InitializeServer(const QString& serverName) {
    auto error = [this](const QString& message) -> IVPNServerPtr {
        if (FLog) FLog->Error(message);
        return nullptr;
    };
    const QString folder = FCfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString();
    const QString path = Join(folder, serverName + kProfileExtension);
    if (serverName.isEmpty()) return error(QStringLiteral("Server not selected. Connection aborted."));
    const QString source =
        IsPlainServerName(serverName) ? FindProfileFile(folder, serverName + kProfileExtension) : QString();
    if (source.isEmpty())
        return error(QStringLiteral("Configuration file not found (%1). Connection aborted.").arg(path));

    // Both end up in profile lines: a value with a line break in it would be a line of its own.
    const QString protocol = FCfg->GetValue(TConfigItemID::ConnectionProtocol).ToString();
    if (!IsSingleWord(protocol))
        return error(QStringLiteral("Invalid connection protocol '%1'. Connection aborted.")
                         .arg(EscapeLineFeed(protocol)));
    std::uint32_t port = 0;
    const bool udp = protocol.compare(QLatin1String("udp"), Qt::CaseInsensitive) == 0;
    if (udp || protocol.compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0) {
        const Variant setting = FCfg->GetValue(udp ? TConfigItemID::UDPPort : TConfigItemID::TCPPort);
        if (!ReadPort(setting, port))
            return error(QStringLiteral("Invalid port setting. Connection aborted."));
    }

    const std::shared_ptr<IVPNServersProvider> self = shared_from_this();
    TOpenVPNServerPtr server;
    TContainer* container = Container();
    // A profile that cannot be handed to OpenVPN is, for the connection, no profile at all.
    auto refused = [&](const EProfileRefused& e) {
        if (FLog) FLog->Error(QStringLiteral("%1 cannot be handed to OpenVPN: %2").arg(source, e.Message()));
        return error(QStringLiteral("Configuration file not found (%1). Connection aborted.").arg(path));
    };
    try {
        if (container && container->HasService<TOpenVPNServer>()) {
            // Named as the caller names it; the copy reads the profile found without regard to case.
            server = container->Resolve<TOpenVPNServer>(QString(), TResolveArgs(self, path, true));
        } else {
            server = std::make_shared<TOpenVPNServer>(self, path, true);
            server->Initialize();
        }
    } catch (const EProfileRefused& e) {
        return refused(e);
    } catch (const EFHardLinkError&) {
        SkipLinkedProfile(FLog.get(), source);
        return error(QStringLiteral("Configuration file not found (%1). Connection aborted.").arg(path));
    }
    try {
        server->SetProtocol(protocol);
        if (port != 0) server->SetPort(port);
        TOvpnFile& config = server->Config();
        if (FCfg->GetBool(TConfigItemID::CustomConfigLinesAllowed)) {
            const QString custom = FCfg->GetValue(TConfigItemID::CustomConfigLines).ToString();
            TOvpnProfileFilter::CheckText(custom);
            config.RawAppend(custom);
        }
        config.SetAutoSave(true);
    } catch (const EProfileRefused& e) {
        return refused(e);
    }
    return server;
}

// ---- Private servers --------------------------------------------------------------------------------

bool TOpenVPNServersProvider::AddPrivateServer(const QString& ip, const QString& serverName) {
    const TFileOperationGuard guard(FFileOperation);
    if (!guard.Owns()) return false;
    const IPv4 address(ip);
    if (!IsPlainServerName(serverName))
        throw Exception(QStringLiteral("Invalid server name '%1'").arg(serverName));
    const QString name = kPrivatePrefix + serverName + kProfileExtension;
    const QString target = Join(FCurrentPath, name);
    if (EntryExists(target) || !FindProfileFile(FCurrentPath, name).isEmpty())
        throw Exception(QStringLiteral("Server '%1' already exists").arg(serverName));

    TOvpnFile profile;
    profile.SetFollowLinks(false);
    const QString templatePath = FindProfileFile(FCurrentPath, kTemplateName);
    profile.SetFileName(templatePath.isEmpty() ? Join(FCurrentPath, kTemplateName) : templatePath);
    profile.SetFileName(target);
    const QString remote = TrimControls(profile.GetParam(QStringLiteral("remote")));
    const qsizetype blank = remote.indexOf(QRegularExpression(QStringLiteral("\\s")));
    // The template's port and whatever follows it; nothing when it names no port.
    const QString rest = blank < 0 ? QString() : QLatin1Char(' ') + remote.mid(blank + 1);
    profile.SetParam(QStringLiteral("remote"), address.ToString() + rest);
    // Never over an entry that appeared since the check above.
    const QByteArray text = TTextConfigFile::Encode(profile.Lines(), profile.Encoding());
    FileHelpers::WriteNewFile(target, text, kPrivateProfileMode);

    const QString backupFolder = FCfg->GetValue(TConfigItemID::OpenVPNCustomBakPath).ToString();
    if (!FileHelpers::MakeSharedFolder(backupFolder))
        throw EFCreateError(QStringLiteral("Cannot create the folder \"%1\"").arg(backupFolder));
    FileHelpers::WriteNewFile(Join(backupFolder, name), text, kPrivateProfileMode);
    return true;
}

// ---- Position and distances -------------------------------------------------------------------------

void TOpenVPNServersProvider::GeoParametersUpdated() {
    QString text;
    for (const char* key : {"LocalIP", "PublicIP"}) {
        const Variant value = FLocalCfg ? FLocalCfg->GetValue(QString::fromLatin1(key)) : Variant();
        if (!value.IsEmptyOrNull() && !value.ToString().isEmpty()) {
            text = value.ToString();
            break;
        }
    }
    TLocalPosition position;
    position.IP = IPv4(text.isEmpty() ? QStringLiteral("0.0.0.0") : text);
    FPrvLocations->GetGeoPosition(position.IP, position.CountryCode, position.Latitude, position.Longitude);
    position.Metric = FPrvLocations->GetDistanceMetric();
    {
        std::lock_guard lock(FGeoLock);
        FLocal = position;
    }
    if (Snapshot()) ReOrder();
}

TOpenVPNServersProvider::TLocalPosition TOpenVPNServersProvider::LocalPosition() const {
    std::lock_guard lock(FGeoLock);
    return FLocal;
}

IPv4 TOpenVPNServersProvider::LocalIP() const {
    return LocalPosition().IP;
}

QString TOpenVPNServersProvider::CountryCode() const {
    return LocalPosition().CountryCode;
}

float TOpenVPNServersProvider::CalcDistanceTo(float latitude, float longitude) const {
    const TLocalPosition local = LocalPosition();
    return FPrvLocations->GetDistance(local.Latitude, local.Longitude, latitude, longitude, local.Metric);
}

QString TOpenVPNServersProvider::GetDistanceStrTo(float latitude, float longitude) const {
    const TLocalPosition local = LocalPosition();
    const float distance =
        FPrvLocations->GetDistance(local.Latitude, local.Longitude, latitude, longitude, local.Metric);
    if (std::isnan(distance)) return QString();
    // nearbyint rounds halves to even.
    return QStringLiteral("%1 %2")
        .arg(qint64(std::nearbyint(distance)))
        .arg(QLatin1String(MetricAbbreviation[static_cast<int>(local.Metric)]));
}

std::int32_t TOpenVPNServersProvider::GetCountryFlagIndex(const QString& countryCode) const {
    return FPrvFlags ? FPrvFlags->GetCountryFlagIndex(countryCode) : -1;
}

// ---- Properties -------------------------------------------------------------------------------------

std::optional<std::vector<IPropertiesHolderPtr>> TOpenVPNServersProvider::GetListedServers() {
    const auto snapshot = Snapshot();
    if (!snapshot) return std::nullopt;
    return std::vector<IPropertiesHolderPtr>(snapshot->Objects.begin(), snapshot->Objects.end());
}

void TOpenVPNServersProvider::LoadProperties() {
    if (FCacheFile) Quelmar::LoadProperties(*this, *FCacheFile, FLog);
}

void TOpenVPNServersProvider::SaveProperties() {
    if (FCacheFile) Quelmar::SaveProperties(*this, *FCacheFile, FLog);
}

QString TOpenVPNServersProvider::SerializeProperties() {
    return Quelmar::SerializeProperties(*this);
}

void TOpenVPNServersProvider::DeserializeProperties(const QString& text) {
    Quelmar::DeserializeProperties(*this, text, FLog);
}

// ---- Order and views --------------------------------------------------------------------------------

void TOpenVPNServersProvider::SetSortOrder(TSortOrder order) {
    if (order == TVPNServerPresentation::SortOrder()) return;
    TVPNServerPresentation::StoreSortOrder(order);
    ReOrder();
}

void TOpenVPNServersProvider::ReOrder() {
    std::lock_guard lock(FPublishLock);
    if (const auto snapshot = Snapshot()) Publish(snapshot->Objects, snapshot->ServerSet);
}

IVPNServerListPtr TOpenVPNServersProvider::GetSubList(const TVPNServerPresentation::TFilter& filter,
                                                      std::int32_t maxItems) {
    if (!Snapshot()) GetServers();
    const auto snapshot = Snapshot();
    if (!snapshot) return std::make_shared<const TVPNServerList>();
    if (!filter) return IVPNServerListPtr(snapshot, &snapshot->Servers);
    TBoundServerList picked;
    // The interface list holds the same servers in the same order: the filter gets them without a copy.
    for (std::size_t i = 0; i < snapshot->Objects.size(); ++i) {
        if (maxItems > 0 && picked.size() >= std::size_t(maxItems)) break;
        PrefetchAhead(snapshot->Objects, i);
        // The filters read names, whose characters lie apart from the objects: those of a nearer server.
        if (i + 4 < snapshot->Objects.size())
            __builtin_prefetch(snapshot->Objects[i + 4]->GetDisplayName().constData());
        if (filter(snapshot->Servers[i])) picked.push_back(snapshot->Objects[i]);
    }
    // Values change in place between publishes; while none did, the picked servers keep the list's order.
    const TSortOrder order = TVPNServerPresentation::EffectiveSortOrder();
    if (order != snapshot->Order || TBaseServer::PropertyChanges() != snapshot->PropertyChanges)
        TVPNServerPresentation::SortServers(picked, order);
    return std::make_shared<const TVPNServerList>(std::make_move_iterator(picked.begin()),
                                                  std::make_move_iterator(picked.end()));
}

IVPNServerListPtr TOpenVPNServersProvider::GetPublished() const {
    const auto snapshot = Snapshot();
    return snapshot ? IVPNServerListPtr(snapshot, &snapshot->Servers) : nullptr;
}

std::uint64_t TOpenVPNServersProvider::PublishedServerSet() const {
    const auto snapshot = Snapshot();
    return snapshot ? snapshot->ServerSet : 0;
}

TBoundServerList TOpenVPNServersProvider::GetVisible() {
    TBoundServerList visible;
    const auto snapshot = Snapshot();
    if (!snapshot) return visible;
    for (const TBoundVPNServerPtr& server : snapshot->Objects)
        if (server->GetVisible()) visible.push_back(server);
    TVPNServerPresentation::SortServers(visible, TVPNServerPresentation::EffectiveSortOrder());
    return visible;
}

void TOpenVPNServersProvider::ClearVisibility() {
    if (const auto snapshot = Snapshot())
        for (const TBoundVPNServerPtr& server : snapshot->Objects)
            server->SetVisible(false);
}

TBoundVPNServerPtr TOpenVPNServersProvider::GetNearest() {
    if (!Snapshot()) GetServers();
    TBoundServerList servers = GetServerObjects();
    TVPNServerPresentation::SortServers(servers, TVPNServerPresentation::TSortOrder::ByDistance);
    return servers.empty() ? nullptr : servers.front();
}

} // namespace Quelmar
