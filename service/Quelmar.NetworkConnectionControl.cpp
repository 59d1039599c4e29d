/*
 * Implements a kill switch that takes network links down, IPv6 switch-off through the disable_ipv6
 * sysctl files, and DNS server changes through a chosen back end, and records each change in a
 * ledger so that it can be put back, even by a later run. Adapters come from netlink: ReadAdapters
 * lists them, EnumerateAdapters caches them in FAdapters, and FilterAdapters narrows them by the
 * ignore list, connection state and TAP kind. Every change is recorded before it is made, and its
 * record is dropped when it is undone or fails. IPv6 and DNS are split into a stage that only
 * records and a returned closure that switches. FIPv6Before and FDNSBefore hold ledger snapshots
 * so DiscardIntent can put an unused intent back. Initialize must run before any netlink use.
 */
#include "Quelmar.NetworkConnectionControl.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>

#include "Paths.h"
#include "Quelmar.Adapters.Netlink.h"
#include "Quelmar.DNS.Resolver.h"
#include "RTLHelpers.h"
#include "ShellUtils.h"
#include "SystemBus.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

// Runs the call on the main thread and waits; at once when there already (or when there is no main loop,
// as in a helper program without one).
template <class F> void OnMainThread(F&& f) {
    if (IsMainThread() || !QCoreApplication::instance())
        f();
    else
        Synchronize(std::forward<F>(f));
}

// A ledger entry we can act on; anything else in the section is ignored.
bool IsLinkEntry(const Json& entry) {
    // LinkOf reads "index" and "name" without checking them, so every entry handed to it first
    // passes this test; Held and IPv6Ledger use it to filter. The index must pass LedgerInteger
    // with the bounds 1 and INT32_MAX, and the name must be a JSON string.
    return entry.is_object() && LedgerInteger(entry.value("index", Json()), 1, INT32_MAX) &&
           entry.value("name", Json()).is_string();
}

// The entry must have passed IsLinkEntry, or the typed reads of its fields can throw.
TAdapterLink LinkOf(const Json& entry) {
    return {entry["index"].get<int>(), FromJsonString(entry["name"].get<std::string>())};
}

QString LinkText(const TAdapterLink& link) {
    // For a link named eth0 with index 2 this gives "eth0 (2)".
    return QStringLiteral("%1 (%2)").arg(link.Name).arg(link.Index);
}

// The local setting is set to true once IPv6 has been switched off, and set to false after
// EnableIPv6.
const char* const kBlockedKey = "IPv6Blocked";

// A recorded switch we can put back: it was 0 and we wrote 1.
bool IsSwitchEntry(const Json& entry) {
    // Only a 0 to 1 switch qualifies: {"was":0,"set":1} passes, while {"was":1,"set":1} fails.
    // IPv6Ledger drops any entry that fails, so nothing ever restores it.
    return entry.is_object() && entry.value("was", Json()) == 0 && entry.value("set", Json()) == 1;
}

// For "eth0" this gives /proc/sys/net/ipv6/conf/eth0/disable_ipv6. The name "default" gives the
// file that links created later take their value from.
QString DisablePath(const QString& conf) {
    return TNetworkConnectionControl::IPv6SysctlFolder + QStringLiteral("/conf/") + conf +
           QStringLiteral("/disable_ipv6");
}

// Used only in log lines, for example net.ipv6.conf.eth0.disable_ipv6.
QString SysctlName(const QString& conf) {
    return QStringLiteral("net.ipv6.conf.%1.disable_ipv6").arg(conf);
}

QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Raises EOSError.
int ReadSysctl(const QString& path) {
    // O_CLOEXEC keeps the descriptor out of any child process that is started while it is open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw EOSError(QStringLiteral("Cannot read %1: %2").arg(path, SystemText(error)), error);
    }
    // The buffer starts zeroed and the read takes at most 31 bytes, so the text stays terminated.
    // A sysctl value such as "1\n" fits easily.
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (got < 0) throw EOSError(QStringLiteral("Cannot read %1: %2").arg(path, SystemText(error)), error);
    bool ok = false;
    // Trimming drops the newline, so "1\n" reads as 1. Content that is not a number raises
    // EOSError without an error code.
    const int value = QByteArray(text, int(got)).trimmed().toInt(&ok);
    if (!ok) throw EOSError(QStringLiteral("Unexpected content in %1").arg(path));
    return value;
}

// Raises EOSError.
void WriteSysctl(const QString& path, int value) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw EOSError(QStringLiteral("Cannot write %1: %2").arg(path, SystemText(error)), error);
    }
    // Any nonzero value writes "1\n"; zero writes "0\n".
    const char* text = value ? "1\n" : "0\n";
    // Only a full two-byte write counts as success.
    const bool written = ::write(fd, text, 2) == 2;
    const int error = errno;
    ::close(fd);
    if (!written) throw EOSError(QStringLiteral("Cannot write %1: %2").arg(path, SystemText(error)), error);
}

// What a link loses with IPv6: its routes of that family and its static IPv6 addresses.
Json IPv6State(Json state) {
    // Only routes whose family is "inet6" are kept. Every other key of the state is returned as
    // LinkState gave it, addresses included.
    Json routes = Json::array();
    for (const Json& route : state.value("routes", Json::array()))
        if (route.value("family", "") == "inet6") routes.push_back(route);
    state["routes"] = std::move(routes);
    return state;
}

} // namespace

// Namespace for the name-based version 5 UUIDs made by AdapterGUID.
const QUuid
    TNetworkConnectionControl::GUIDNamespace(QStringLiteral("{662009f1-33e4-4eaf-8db9-a0531e288fdf}"));
// Ledger section that lists the links the kill switch took down, under "adapters".
const QString TNetworkConnectionControl::LedgerSection = QStringLiteral("adapterKillSwitch");
// Ledger section with the IPv6 switches: an optional "default" entry and a "links" array.
const QString TNetworkConnectionControl::IPv6LedgerSection = QStringLiteral("ipv6");
// Ledger section holding the DNS back end's record of what it changed.
const QString TNetworkConnectionControl::DNSLedgerSection = QStringLiteral("dns");
const QString TNetworkConnectionControl::IPv6SysctlFolder = QStringLiteral("/proc/sys/net/ipv6");

// The same name always gives the same UUID. A GUID written in the ignore list therefore still
// matches after a restart or a change of link index.
QUuid TNetworkConnectionControl::AdapterGUID(const QString& name) {
    return QUuid::createUuidV5(GUIDNamespace, name.toUtf8());
}

// Only the system bus connection is made here. Netlink is created in Initialize, and until then
// Netlink() throws.
TNetworkConnectionControl::TNetworkConnectionControl() : FBus(std::make_unique<TSystemBusConnection>()) {}
TNetworkConnectionControl::~TNetworkConnectionControl() = default;

// Loads the ledger and keeps only the held links that still look as the kill switch left them.
// Links that were checked and are gone, renamed or up again are dropped from the record.
void TNetworkConnectionControl::Initialize() {
    FNetlink = std::make_unique<TNetlinkRoute>();
    FLedger->Load();
    Json kept = Json::array();
    const Json held = Held();
    for (const Json& entry : held) {
        const TAdapterLink link = LinkOf(entry);
        // Kept when it cannot be checked: the record is all that would bring the link back.
        bool ours = true;
        try {
            const std::optional<TNetlinkLink> now = FNetlink->Link(link.Index);
            // A link that is up again was brought up by someone else, so it is no longer held.
            ours = now && now->Name == link.Name && !now->Up;
        } catch (const ENetlinkError& e) {
            FLog->Error(QStringLiteral("Cannot check adapter %1").arg(LinkText(link)), e);
        }
        if (ours)
            kept.push_back(entry);
        else
            FLog->Info(
                QStringLiteral("Adapter %1 is no longer held down by the kill switch").arg(LinkText(link)));
    }
    // The ledger is rewritten only when an entry was dropped.
    if (kept.size() != held.size()) RecordHeld(kept);
    if (!kept.empty()) {
        // With the mode set to disconnect, EnableAdapters goes through Switch, and that loop over
        // the ledger brings back the links held by the earlier run.
        FSwitchMode = ncswDisconnect;
        FLog->Info(QStringLiteral("Kill switch of an earlier run holds %1 adapter(s) down").arg(kept.size()));
    }
}

// After this, every Netlink() call throws until Initialize runs again.
void TNetworkConnectionControl::Dispose() {
    FAdapters.clear();
    FNetlink.reset();
}

TNetlinkRoute& TNetworkConnectionControl::Netlink() {
    if (!FNetlink) throw ENetlinkError(QStringLiteral("The network control is not initialized"));
    return *FNetlink;
}

// Every error is logged here and none reaches the caller. A failed read leaves FAdapters empty.
void TNetworkConnectionControl::EnumerateAdapters() {
    try {
        FLog->Info(QStringLiteral("Enumerating adapters"));
        // Cleared first so a failed read leaves no stale list. Adapters() then tries again on its
        // next call.
        FAdapters.clear();
        OnMainThread([this] {
            try {
                FAdapters = ReadAdapters();
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("EnumerateWbemObjects"), e);
            }
            for (const TNetworkAdapterInfo& info : FAdapters)
                FLog->Info(QStringLiteral("ID = %1: %2").arg(info.Index).arg(info.Description));
        });
        if (FAdapters.empty()) FLog->Error(QStringLiteral("No suitable network adapters found"));
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("EnumerateAdapters"), e);
    }
}

// Returns the number of links in the ledger, including any held since an earlier run, not just
// those taken down now.
int TNetworkConnectionControl::DisableAdapters() {
    if (FSwitchMode != ncswDisconnect) {
        // The list of the last listing would miss a link that came up since.
        EnumerateAdapters();
        Switch(ncswDisconnect);
    }
    return int(Held().size());
}

void TNetworkConnectionControl::EnableAdapters() {
    if (FSwitchMode != ncswConnect) Switch(ncswConnect);
}

// Loopback links are skipped. Links of kind "tun" are marked TAP, and the description falls back
// to the name when the alias is empty. Throws when Initialize has not run.
std::vector<TNetworkAdapterInfo> TNetworkConnectionControl::ReadAdapters() {
    std::vector<TNetworkAdapterInfo> adapters;
    for (const TNetlinkLink& link : Netlink().Links()) {
        if (link.Loopback) continue;
        TNetworkAdapterInfo info;
        info.Index = link.Index;
        info.GUID = AdapterGUID(link.Name);
        info.Name = link.Name;
        info.Description = link.Alias.isEmpty() ? link.Name : link.Alias;
        info.NetConnectionID = link.Name;
        info.Connected = link.Up;
        info.IsTAP = link.Kind == QLatin1String("tun");
        info.Adapter = {link.Index, link.Name};
        adapters.push_back(info);
    }
    return adapters;
}

// An empty cache triggers a fresh listing on every call, so a machine without adapters is listed
// again each time.
std::vector<TNetworkAdapterInfo> TNetworkConnectionControl::Adapters() {
    if (FAdapters.empty()) EnumerateAdapters();
    return FAdapters;
}

TSwitchMode TNetworkConnectionControl::SwitchMode() {
    return FSwitchMode;
}

void TNetworkConnectionControl::SetSwitchMode(TSwitchMode value) {
    if (value != FSwitchMode) Switch(value);
}

std::vector<TNetworkAdapterInfo>
TNetworkConnectionControl::BuildAdapterFilter(bool skipIgnoreList, bool includeTAP, bool includeDisabled) {
    // Works on the cached FAdapters, not on a fresh listing.
    return FilterAdapters(FAdapters, skipIgnoreList, includeTAP, includeDisabled);
}

std::vector<TNetworkAdapterInfo>
TNetworkConnectionControl::FilterAdapters(const std::vector<TNetworkAdapterInfo>& adapters,
                                          bool skipIgnoreList, bool includeTAP, bool includeDisabled) {
    // The ignore list holds one entry per line; each is trimmed and blank lines are dropped. An
    // entry matches an adapter's braced GUID or its name, ignoring case, so "ETH0" matches eth0.
    QStringList ignored;
    if (!skipIgnoreList)
        for (const QString& line : FCfg->GetValue(TConfigItemID::KillSwitchIgnoredConnectionIDs)
                                       .ToString()
                                       .split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty()) ignored << line.trimmed();
    const auto isIgnored = [&](const TNetworkAdapterInfo& a) {
        return ignored.contains(a.GUID.toString(QUuid::WithBraces), Qt::CaseInsensitive) ||
               ignored.contains(a.Name, Qt::CaseInsensitive);
    };
    std::vector<TNetworkAdapterInfo> result;
    // An adapter is kept when it is not ignored, is connected unless includeDisabled is set, and
    // is not TAP unless includeTAP is set.
    for (const TNetworkAdapterInfo& a : adapters)
        if (!isIgnored(a) && (includeDisabled || a.Connected) && (includeTAP || !a.IsTAP))
            result.push_back(a);
    return result;
}

// FSwitchMode takes the new mode before any link is touched, so it stays set even when every
// action fails. No error leaves this method.
void TNetworkConnectionControl::Switch(TSwitchMode mode) {
    try {
        FLog->Info(QStringLiteral("Setting kill switch: ") + TEnum<TSwitchMode>(mode).ToString());
        FSwitchMode = mode;
        // Connected, non-TAP adapters that are not on the ignore list.
        const std::vector<TNetworkAdapterInfo> chosen = BuildAdapterFilter(false, false, false);
        // One adapter's failure is logged and the others are still switched.
        const auto each = [&](auto&& action) {
            try {
                OnMainThread(action);
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("KillSwitch error"), e);
            }
        };
        if (mode == ncswDisconnect) {
            for (const TNetworkAdapterInfo& a : chosen)
                each([&] { Disable(a); });
        } else if (mode == ncswConnect) {
            std::vector<TAdapterLink> done;
            // On connect, an adapter is brought up when it is chosen or held in the ledger. done
            // remembers it so the ledger pass below does not enable it twice.
            for (const TNetworkAdapterInfo& a : FAdapters) {
                const bool picked = std::any_of(chosen.begin(), chosen.end(),
                                                [&](const auto& c) { return c.Adapter == a.Adapter; });
                // An adapter that is neither chosen nor held, for example one the user took down,
                // is left as it is.
                if (!picked && HeldIndex(a.Adapter) < 0) continue;
                done.push_back(a.Adapter);
                each([&] { Enable(a.Adapter, a.Description); });
            }
            // What the ledger holds beyond the list: links an earlier run took down.
            for (const Json& entry : Held()) {
                const TAdapterLink link = LinkOf(entry);
                if (std::find(done.begin(), done.end(), link) == done.end())
                    each([&] { Enable(link, link.Name); });
            }
        }
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("TNetworkConnectionControl.Switch"), e);
    }
}

// Checks that the index still names the same link, then records the link with its current state
// before taking it down. If the run ends in between, the record is still there to bring the link
// back.
void TNetworkConnectionControl::Disable(const TNetworkAdapterInfo& adapter) {
    FLog->Debug(QStringLiteral("Disable: %1").arg(adapter.Description));
    const TAdapterLink& link = adapter.Adapter;
    const std::optional<TNetlinkLink> now = Netlink().Link(link.Index);
    if (!now || now->Name != link.Name)
        throw ENetlinkError(QStringLiteral("Adapter %1 is gone or renamed").arg(LinkText(link)));

    // The entry is the link's identity merged with whatever LinkState reports.
    Json entry = {{"index", link.Index}, {"name", link.Name.toStdString()}};
    entry.update(Netlink().LinkState(link.Index));
    Json held = Held();
    // An older entry for the same link is replaced, so the ledger never holds the same link twice.
    if (const int at = HeldIndex(link); at >= 0) held.erase(std::size_t(at));
    held.push_back(entry);
    RecordHeld(held);
    try {
        Netlink().SetUp(link.Index, false);
    } catch (...) {
        // Not taken down: not ours to bring back.
        held.erase(held.size() - 1);
        RecordHeld(held);
        throw;
    }
}

// A link that is gone or renamed loses its ledger entry and the call throws. Otherwise the link is
// brought up, its recorded state is restored, and its entry is removed.
void TNetworkConnectionControl::Enable(const TAdapterLink& link, const QString& description) {
    FLog->Debug(QStringLiteral("Enable: %1").arg(description));
    const int at = HeldIndex(link);
    const std::optional<TNetlinkLink> now = Netlink().Link(link.Index);
    if (!now || now->Name != link.Name) {
        if (at >= 0) {
            Json held = Held();
            held.erase(std::size_t(at));
            RecordHeld(held);
        }
        throw ENetlinkError(QStringLiteral("Adapter %1 is gone or renamed").arg(LinkText(link)));
    }
    // Brought up even when it is not in the ledger, as happens for chosen adapters on connect.
    Netlink().SetUp(link.Index, true);
    if (at < 0) return;
    Json held = Held();
    // RestoreLinkState returns one text for each part it could not restore. Each is logged, and
    // the entry is dropped anyway.
    for (const QString& failure : Netlink().RestoreLinkState(link.Index, held.at(std::size_t(at))))
        FLog->Error(QStringLiteral("Not restored on %1: %2").arg(LinkText(link), failure));
    held.erase(std::size_t(at));
    RecordHeld(held);
}

// Malformed entries are skipped here, so they disappear from the ledger at the next RecordHeld.
Json TNetworkConnectionControl::Held() const {
    const Json section = FLedger->Section(LedgerSection);
    const auto adapters = section.is_object() ? section.find("adapters") : section.end();
    Json held = Json::array();
    if (adapters != section.end() && adapters->is_array())
        for (const Json& entry : *adapters)
            if (IsLinkEntry(entry)) held.push_back(entry);
    return held;
}

int TNetworkConnectionControl::HeldIndex(const TAdapterLink& link) const {
    const Json held = Held();
    for (std::size_t i = 0; i < held.size(); ++i)
        if (LinkOf(held.at(i)) == link) return int(i);
    return -1;
}

// An empty list removes the section, so "no entries" and "no section" read the same.
void TNetworkConnectionControl::RecordHeld(Json held) {
    if (held.empty())
        FLedger->RemoveSection(LedgerSection);
    else
        FLedger->SetSection(LedgerSection, Json{{"adapters", std::move(held)}});
}

// Records and switches in one go, without the gap between the stages.
void TNetworkConnectionControl::DisableIPv6() {
    StageDisableIPv6()();
}

// The first stage runs now and only records, under the main thread. The returned closure does the
// switching. A link is added to links only when its entry was recorded.
std::function<void()> TNetworkConnectionControl::StageDisableIPv6() {
    std::vector<TAdapterLink> links;
    bool staged = false;
    OnMainThread([&] {
        const QString path = DisablePath(QStringLiteral("default"));
        // The default is recorded only when its file exists and is not already 1. A default that
        // is already off belongs to the user.
        const bool setDefault = QFileInfo::exists(path) && ReadSysctl(path) != 1;
        Json section = IPv6Ledger();
        if (setDefault) section["default"] = {{"was", 0}, {"set", 1}};
        for (const TNetworkAdapterInfo& a : Adapters()) {
            // Only connected, non-TAP adapters are switched.
            if (!a.Connected || a.IsTAP) continue;
            const TAdapterLink& link = a.Adapter;
            try {
                // nullopt means IPv6 is already off on the link, so nothing is recorded. A link
                // that is gone or renamed throws and is logged.
                if (std::optional<Json> entry = IPv6Entry(link)) {
                    if (const int at = IPv6LinkIndex(section, link); at >= 0)
                        section["links"].erase(std::size_t(at));
                    section["links"].push_back(std::move(*entry));
                    links.push_back(link);
                }
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("Cannot switch IPv6 off on %1").arg(link.Name), e);
            }
        }
        // The section is staged only when something was recorded. The Flush in the closure then
        // writes it.
        staged = setDefault || !links.empty();
        if (staged) FLedger->StageSection(IPv6LedgerSection, std::move(section));
    });
    // links and staged are captured by value, because the closure runs after this call has
    // returned.
    return [this, links, staged] {
        OnMainThread([&] {
            // Once switching starts, DiscardIntent must no longer put the older ledger back, so
            // the snapshot is dropped.
            FIPv6Before.reset();
            // The records reach the disk before the switches, unless a write since has carried them.
            if (staged) FLedger->Flush();
            for (const TAdapterLink& link : links) {
                try {
                    FLog->Debug(QStringLiteral("%1 = 1").arg(SysctlName(link.Name)));
                    WriteSysctl(DisablePath(link.Name), 1);
                } catch (const std::exception& e) {
                    // Not switched: not ours to put back.
                    Json section = IPv6Ledger();
                    if (const int at = IPv6LinkIndex(section, link); at >= 0)
                        section["links"].erase(std::size_t(at));
                    RecordIPv6(std::move(section));
                    FLog->Error(QStringLiteral("Cannot switch IPv6 off on %1").arg(link.Name), e);
                }
            }
            // The default is set off even when it was not recorded because it was off already.
            // SetIPv6Mode does nothing when the file is missing.
            SetIPv6Mode(IPv6Disabled);
            if (FLocalCfg) FLocalCfg->SetBool(QLatin1String(kBlockedKey), true);
        });
    };
}

// Puts back the default, then each listed, connected, non-TAP link, then the recorded links that
// the first pass did not reach.
void TNetworkConnectionControl::EnableIPv6() {
    OnMainThread([this] {
        RestoreIPv6Default();
        for (const TNetworkAdapterInfo& a : Adapters())
            if (a.Connected && !a.IsTAP) RestoreIPv6Link(a.Adapter);
        // Links switched off that are no longer listed as up.
        const Json rest = IPv6Ledger();
        for (const Json& entry : rest["links"])
            RestoreIPv6Link(LinkOf(entry));
        if (FLocalCfg) FLocalCfg->SetBool(QLatin1String(kBlockedKey), false);
    });
}

void TNetworkConnectionControl::RestoreEarlierRun() {
    OnMainThread([this] {
        // A DNS section left over means an earlier run changed DNS and did not undo it.
        if (!FLedger->Section(DNSLedgerSection).is_null()) {
            FLog->Info(QStringLiteral("Restoring DNS changed by an earlier run"));
            try {
                RestoreDNS();
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("Cannot restore DNS"), e);
            }
        }
        const Json section = IPv6Ledger();
        // Neither a default nor a link was recorded, so there is nothing to restore.
        if (!section.contains("default") && section["links"].empty()) return;
        FLog->Info(QStringLiteral("Restoring IPv6 switched off by an earlier run"));
        try {
            RestoreIPv6Default();
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Cannot switch IPv6 back on for new links"), e);
        }
        for (const Json& entry : section["links"])
            RestoreIPv6Link(LinkOf(entry));
    });
}

// A missing default file, as on a system without IPv6, counts as enabled.
TIPv6ControlMode TNetworkConnectionControl::IPv6Mode() {
    const QString path = DisablePath(QStringLiteral("default"));
    if (!QFileInfo::exists(path)) return IPv6Enabled;
    return ReadSysctl(path) == 1 ? IPv6Disabled : IPv6Enabled;
}

// Writes 1 for any nonzero mode value and 0 otherwise. Does nothing when the default file is
// missing.
void TNetworkConnectionControl::SetIPv6Mode(TIPv6ControlMode value) {
    const QString path = DisablePath(QStringLiteral("default"));
    if (!QFileInfo::exists(path)) return;
    FLog->Debug(QStringLiteral("%1 = %2").arg(SysctlName(QStringLiteral("default"))).arg(value ? 1 : 0));
    WriteSysctl(path, value ? 1 : 0);
}

// Throws when the index no longer names the same link. The entry records a 0 to 1 switch together
// with the link's IPv6 routes and state.
std::optional<Json> TNetworkConnectionControl::IPv6Entry(const TAdapterLink& link) {
    const std::optional<TNetlinkLink> now = Netlink().Link(link.Index);
    if (!now || now->Name != link.Name)
        throw ENetlinkError(QStringLiteral("Adapter %1 is gone or renamed").arg(LinkText(link)));
    // Off already: the user's choice, not ours to put back.
    if (ReadSysctl(DisablePath(link.Name)) == 1) return std::nullopt;
    Json entry = {{"index", link.Index}, {"name", link.Name.toStdString()}, {"was", 0}, {"set", 1}};
    entry.update(IPv6State(Netlink().LinkState(link.Index)));
    return entry;
}

// Three cases, for an entry with was 0 and set 1. A current 0 means nothing needs doing. A current
// 1 is written back to 0 and the lost state is restored. Any other value is left alone. Every
// outcome, including a failure, removes the entry.
void TNetworkConnectionControl::RestoreIPv6Link(const TAdapterLink& link) {
    Json section = IPv6Ledger();
    const int at = IPv6LinkIndex(section, link);
    if (at < 0) return;
    const Json entry = section["links"].at(std::size_t(at));
    try {
        const std::optional<TNetlinkLink> now = Netlink().Link(link.Index);
        const QString path = DisablePath(link.Name);
        if (!now || now->Name != link.Name) {
            FLog->Info(
                QStringLiteral("Adapter %1 is gone or renamed; its IPv6 is left alone").arg(LinkText(link)));
        } else if (const int value = ReadSysctl(path); value == entry["was"].get<int>()) {
            // Recorded ahead of a switch that never came (the run ended in between): nothing to put back.
            FLog->Debug(QStringLiteral("%1 = %2 already").arg(SysctlName(link.Name)).arg(value));
        } else if (value != entry["set"].get<int>()) {
            FLog->Info(
                QStringLiteral("IPv6 of %1 was changed by someone else; left alone").arg(LinkText(link)));
        } else {
            FLog->Debug(QStringLiteral("%1 = %2").arg(SysctlName(link.Name)).arg(entry["was"].get<int>()));
            WriteSysctl(path, entry["was"].get<int>());
            // When the kill switch holds the link down, its IPv6 state is merged into the
            // kill-switch entry, so Enable restores it when the link comes up.
            if (const int held = HeldIndex(link); held >= 0)
                HoldIPv6State(std::size_t(held), entry);
            else
                for (const QString& failure : Netlink().RestoreLinkState(link.Index, entry))
                    FLog->Error(QStringLiteral("Not restored on %1: %2").arg(LinkText(link), failure));
        }
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Cannot switch IPv6 back on on %1").arg(link.Name), e);
    }
    // One attempt: what failed is reported, and a later try would find it no longer as we left it.
    section["links"].erase(std::size_t(at));
    RecordIPv6(std::move(section));
}

// Adds each recorded address and route to the held entry unless it is already there, so repeated
// merges add no duplicates.
void TNetworkConnectionControl::HoldIPv6State(std::size_t at, const Json& state) {
    // A link the adapter kill switch holds down takes no route through a gateway: what it lost with IPv6
    // comes back with the link, when the kill switch lets it up.
    Json held = Held();
    Json& entry = held.at(at);
    for (const char* key : {"addresses", "routes"}) {
        if (!entry[key].is_array()) entry[key] = Json::array();
        for (const Json& item : state.value(key, Json::array()))
            if (std::find(entry[key].begin(), entry[key].end(), item) == entry[key].end())
                entry[key].push_back(item);
    }
    RecordHeld(std::move(held));
}

// The recorded value is written back only when the default still reads as the value that was set.
// A changed default is left alone. The record is dropped in both cases.
void TNetworkConnectionControl::RestoreIPv6Default() {
    Json section = IPv6Ledger();
    if (!section.contains("default")) return;
    const QString path = DisablePath(QStringLiteral("default"));
    if (QFileInfo::exists(path) && ReadSysctl(path) == section["default"]["set"].get<int>())
        SetIPv6Mode(section["default"]["was"].get<int>() ? IPv6Disabled : IPv6Enabled);
    section.erase("default");
    RecordIPv6(std::move(section));
}

// Returns a cleaned copy that always has a "links" array. An invalid default or link entry is left
// out.
Json TNetworkConnectionControl::IPv6Ledger() const {
    const Json stored = FLedger->Section(IPv6LedgerSection);
    Json section = {{"links", Json::array()}};
    if (!stored.is_object()) return section;
    if (IsSwitchEntry(stored.value("default", Json()))) section["default"] = stored["default"];
    const Json links = stored.value("links", Json());
    if (links.is_array())
        for (const Json& entry : links)
            if (IsLinkEntry(entry) && IsSwitchEntry(entry)) section["links"].push_back(entry);
    return section;
}

// A section with no default and no links is removed rather than stored empty.
void TNetworkConnectionControl::RecordIPv6(Json section) {
    if (!section.contains("default") && section["links"].empty())
        FLedger->RemoveSection(IPv6LedgerSection);
    else
        FLedger->SetSection(IPv6LedgerSection, std::move(section));
}

// Returns the position of the link in section["links"], or -1 when it is not there.
int TNetworkConnectionControl::IPv6LinkIndex(const Json& section, const TAdapterLink& link) const {
    const Json& links = section["links"];
    for (std::size_t i = 0; i < links.size(); ++i)
        if (LinkOf(links.at(i)) == link) return int(i);
    return -1;
}

namespace {

const char* const kDNSChangedKey = "DNSChanged";
// Used as the server list when the download of the DNS list failed.
const QString kFallbackDNS = QStringLiteral("1.1.1.1\n1.0.0.1\n");

// The non-empty lines, each trimmed.
QStringList Lines(const QString& text) {
    return MultiLineToArray(TrimFull(text));
}

} // namespace

// Returns false when custom DNS is off or both addresses are blank. Otherwise text holds the
// primary and secondary addresses on separate lines.
bool TNetworkConnectionControl::CustomDNSText(QString& text) {
    if (!FCfg->GetBool(TConfigItemID::CustomDNS)) return false;
    text = TrimFull(FCfg->GetValue(TConfigItemID::PrimaryDNS).ToString() + QStringLiteral("\r\n") +
                    FCfg->GetValue(TConfigItemID::SecondaryDNS).ToString());
    return !text.isEmpty();
}

// Ad blocking takes precedence over anti-DNS-leak when both are on. nullopt means no list is
// wanted.
std::optional<TConfigItemID> TNetworkConnectionControl::DNSListSetting() {
    if (FCfg->GetBool(TConfigItemID::BlockAds)) return TConfigItemID::AdBlockDNSProviders;
    if (FCfg->GetBool(TConfigItemID::AntiDNSLeakEnabled)) return TConfigItemID::DNSProviders;
    return std::nullopt;
}

// No URLs when custom DNS is in use or no list setting applies. Otherwise the setting's non-empty
// lines are the URLs.
QStringList TNetworkConnectionControl::DNSListURLs() {
    QString custom;
    if (CustomDNSText(custom)) return {};
    const std::optional<TConfigItemID> setting = DNSListSetting();
    return setting ? Lines(FCfg->GetValue(*setting).ToString()) : QStringList();
}

// Custom addresses win. Without a list setting, or after a failed download, the result is empty.
QString TNetworkConnectionControl::ListCustomDNS(const TDNSListDownload& download) {
    QString text;
    if (CustomDNSText(text)) return text;
    if (!DNSListSetting()) return {};
    return download.Succeeded ? TrimFull(download.Text) : QString();
}

// A failed download falls back to kFallbackDNS and sets FtempCustomDNS. Only DisableCustomDNS
// clears that flag again.
bool TNetworkConnectionControl::GetDNSServers(const TDNSListDownload& download, QStringList& servers) {
    QString text;
    if (!CustomDNSText(text)) {
        if (!DNSListSetting()) return false;
        if (download.Succeeded) {
            text = download.Text;
        } else {
            text = kFallbackDNS;
            FtempCustomDNS = true;
        }
    }
    servers = Lines(text);
    return !servers.isEmpty();
}

void TNetworkConnectionControl::EnableCustomDNS(const TDNSListDownload& download) {
    StageCustomDNS(download)();
}

// Before a connection, takes snapshots of the IPv6 and DNS sections and stages records of what
// will change. DiscardIntent puts the snapshots back when the connection does not go ahead.
void TNetworkConnectionControl::StageIntent() {
    OnMainThread([this] {
        if (FCfg->GetBool(TConfigItemID::BlockIPv6Traffic)) {
            FIPv6Before = FLedger->Section(IPv6LedgerSection);
            try {
                // Only the records: the switching is the connection's.
                StageDisableIPv6();
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("Cannot record the IPv6 switches"), e);
            }
        }
        QString text;
        const bool custom = CustomDNSText(text);
        // Neither custom DNS nor a list applies, so there is no DNS intent to record.
        if (!custom && !DNSListSetting()) return;
        QList<IPv4> servers;
        // With a list setting the servers stay empty here. The downloaded addresses are recorded
        // later by StageCustomDNS.
        for (const QString& line : custom ? Lines(text) : QStringList()) {
            IPv4 address;
            if (IPv4::TryParse(line, address)) servers << address;
        }
        // A null snapshot means no DNS record existed. DNSBackEnd and RestoreDNS treat that as
        // this attempt's own intent.
        FDNSBefore = FLedger->Section(DNSLedgerSection);
        try {
            StageDNSRecord(servers);
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Cannot record the DNS settings"), e);
        }
    });
}

void TNetworkConnectionControl::DiscardIntent() {
    OnMainThread([this] {
        // std::exchange clears each snapshot as it is used, so a second discard changes nothing.
        if (FDNSBefore) FLedger->StageSection(DNSLedgerSection, *std::exchange(FDNSBefore, std::nullopt));
        if (FIPv6Before) FLedger->StageSection(IPv6LedgerSection, *std::exchange(FIPv6Before, std::nullopt));
    });
}

// The back end is chosen without logging. The existing record keeps its fields, Intend adds what
// the change will touch, and the result is staged.
void TNetworkConnectionControl::StageDNSRecord(const QList<IPv4>& servers) {
    std::unique_ptr<IDNSBackEnd> backEnd = DNSBackEnd(true);
    Json record = FLedger->Section(DNSLedgerSection);
    if (!record.is_object()) record = Json::object();
    record["backend"] = backEnd->Name().toStdString();
    backEnd->Intend(DNSLinks(), servers, record);
    FLedger->StageSection(DNSLedgerSection, std::move(record));
}

// Parses the server list, reports a list without any usable address, and re-stages the DNS record.
// It returns a closure that applies the servers and notes the change in the local settings.
std::function<void()> TNetworkConnectionControl::StageCustomDNS(const TDNSListDownload& download) {
    QStringList lines;
    GetDNSServers(download, lines);
    QList<IPv4> servers;
    QString lastUsed;
    QStringList texts;
    for (const QString& line : lines) {
        IPv4 address;
        // A line that is not an IPv4 address is skipped and is not reported.
        if (!IPv4::TryParse(line, address)) continue;
        servers << address;
        texts << address.ToString();
        lastUsed += line + QStringLiteral("\r\n");
    }
    if (!servers.isEmpty()) {
        FCfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(lastUsed));
    } else if (FCfg->GetBool(TConfigItemID::BlockAds)) {
        FSvc->NotifyClient(rcEventError,
                           QStringLiteral("Sorry, I could not turn on Ad Block and Malware Prevent "
                                          "on, please contact support"));
    } else if (FCfg->GetBool(TConfigItemID::AntiDNSLeakEnabled)) {
        FSvc->NotifyClient(
            rcEventError,
            QStringLiteral("Sorry, I could not turn on Anti DNS Leak on, please go to Settings -> "
                           "Custom DNS and add our DNS servers from Members Area  manually or "
                           "contact support."));
    } else {
        FLog->Error(QStringLiteral("Failed to get DNS list"));
    }
    FLog->Info(
        QStringLiteral("DNS list: %1 %2")
            .arg(texts.join(QLatin1Char(',')), FtempCustomDNS ? QStringLiteral("(Temporary)") : QString()));
    if (FtempCustomDNS)
        FSvc->NotifyClient(
            rcEventTempCustomDNS,
            QStringLiteral("I have failed to add Quelmar's DNS servers, so I have added Cloudflare's "
                           "DNS and all seems OK. When you reconnect I will switch to default DNS "
                           "settings."));
    // Read again: staged only when the machine changed since the intent or the list came by download.
    if (!servers.isEmpty()) {
        try {
            OnMainThread([&] {
                // A snapshot taken by StageIntent is kept. Only a call without one takes its own.
                if (!FDNSBefore) FDNSBefore = FLedger->Section(DNSLedgerSection);
                StageDNSRecord(servers);
            });
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Cannot record the DNS settings"), e);
        }
    }
    // servers is captured by value for a later call.
    return [this, servers] {
        SetDNS(servers);
        if (FLocalCfg) FLocalCfg->SetBool(QLatin1String(kDNSChangedKey), true);
    };
}

// An empty list makes SetDNS restore what was recorded.
void TNetworkConnectionControl::DisableCustomDNS() {
    FLog->Info(QStringLiteral("DNS list: default"));
    FtempCustomDNS = false;
    SetDNS({});
    if (FLocalCfg) FLocalCfg->SetBool(QLatin1String(kDNSChangedKey), false);
}

// A back end named in the record wins. Otherwise one is chosen from the system bus and
// resolv.conf. A recorded name that MakeDNSBackEnd does not know raises EResolverError.
std::unique_ptr<IDNSBackEnd> TNetworkConnectionControl::DNSBackEnd(bool quiet) {
    const Json section = FLedger->Section(DNSLedgerSection);
    const QString recorded = section.is_object() && section.value("backend", Json()).is_string()
                                 ? FromJsonString(section["backend"].get<std::string>())
                                 : QString();
    const QString name = recorded.isEmpty() ? ChooseDNSBackEnd(FBus->Get(), Paths::ResolvConf()) : recorded;
    // This attempt's own intent chose it just now.
    const bool intended = FDNSBefore && FDNSBefore->is_null();
    if (!quiet)
        FLog->Info(recorded.isEmpty() || intended ? QStringLiteral("DNS through %1").arg(name)
                                                  : QStringLiteral("DNS through %1, as recorded").arg(name));
    std::unique_ptr<IDNSBackEnd> backEnd = MakeDNSBackEnd(name, FBus->Get(), Paths::ResolvConf(), FLog);
    if (!backEnd) throw EResolverError(QStringLiteral("Unknown DNS back end %1 recorded").arg(name));
    return backEnd;
}

// An empty list restores instead of applying. Apply passes each record update to the callback:
// durable records are written at once, others are deferred. Errors are logged, not thrown.
void TNetworkConnectionControl::SetDNS(const QList<IPv4>& servers) {
    FLog->Info(QStringLiteral("Setting DNS servers"));
    try {
        OnMainThread([&] {
            if (servers.isEmpty()) {
                RestoreDNS();
                return;
            }
            std::unique_ptr<IDNSBackEnd> backEnd = DNSBackEnd();
            // Applying has begun, so DiscardIntent must no longer roll the record back.
            FDNSBefore.reset();
            const std::vector<TDNSLink> links = DNSLinks();
            Json record = FLedger->Section(DNSLedgerSection);
            if (!record.is_object()) record = Json::object();
            record["backend"] = backEnd->Name().toStdString();
            backEnd->Apply(links, servers, record, [this](const Json& r, bool durable) {
                if (durable)
                    FLedger->SetSection(DNSLedgerSection, r);
                else
                    FLedger->DeferSection(DNSLedgerSection, r);
            });
        });
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("TNetworkConnectionControl.SetDNS"), e);
    }
}

// A fresh listing of connected adapters, including TAP and ignored ones.
std::vector<TDNSLink> TNetworkConnectionControl::DNSLinks() {
    std::vector<TDNSLink> links;
    for (const TNetworkAdapterInfo& a : FilterAdapters(ReadAdapters(), true, true, false))
        links.push_back({a.Index, a.Name, a.Description});
    return links;
}

void TNetworkConnectionControl::RestoreDNS() {
    // Only this attempt's intent: nothing was changed, so nothing is restored.
    if (FDNSBefore && FDNSBefore->is_null()) {
        FDNSBefore.reset();
        FLedger->RemoveSection(DNSLedgerSection);
        return;
    }
    FDNSBefore.reset();
    const Json record = FLedger->Section(DNSLedgerSection);
    if (record.is_null()) return;
    // One attempt: what fails is reported, and a later try would find it no longer as we left it.
    try {
        // The callback tells the back end whether a recorded index still names the same link.
        DNSBackEnd()->Restore(record, [this](int index, const QString& name) {
            const std::optional<TNetlinkLink> now = Netlink().Link(index);
            return now && now->Name == name;
        });
    } catch (...) {
        // The record is removed even when Restore throws, and the error is then passed on.
        FLedger->RemoveSection(DNSLedgerSection);
        throw;
    }
    FLedger->RemoveSection(DNSLedgerSection);
}

// nullopt when reading failed; the error is logged.
std::optional<QStringList> TNetworkConnectionControl::GetDNS() {
    FLog->Info(QStringLiteral("Getting DNS servers"));
    std::optional<QStringList> result;
    try {
        OnMainThread([&] { result = DNSBackEnd()->Read(DNSLinks()); });
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("TNetworkConnectionControl.GetDNS"), e);
    }
    return result;
}

} // namespace Quelmar
