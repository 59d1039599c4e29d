#include "Quelmar.NetworkConnectionControl.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "Quelmar.Adapters.Netlink.h"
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
    return entry.is_object() && entry.contains("index") && entry["index"].is_number_integer() &&
           entry["index"].get<long long>() > 0 && entry["index"].get<long long>() <= INT32_MAX &&
           entry.contains("name") && entry["name"].is_string();
}

TAdapterLink LinkOf(const Json& entry) {
    return {entry["index"].get<int>(), QString::fromStdString(entry["name"].get<std::string>())};
}

QString LinkText(const TAdapterLink& link) {
    return QStringLiteral("%1 (%2)").arg(link.Name).arg(link.Index);
}

} // namespace

const QUuid
    TNetworkConnectionControl::GUIDNamespace(QStringLiteral("{662009f1-33e4-4eaf-8db9-a0531e288fdf}"));
const QString TNetworkConnectionControl::LedgerSection = QStringLiteral("adapterKillSwitch");

QUuid TNetworkConnectionControl::AdapterGUID(const QString& name) {
    return QUuid::createUuidV5(GUIDNamespace, name.toUtf8());
}

TNetworkConnectionControl::TNetworkConnectionControl() = default;
TNetworkConnectionControl::~TNetworkConnectionControl() = default;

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
    if (kept.size() != held.size()) RecordHeld(kept);
    if (!kept.empty()) {
        FSwitchMode = ncswDisconnect;
        FLog->Info(QStringLiteral("Kill switch of an earlier run holds %1 adapter(s) down").arg(kept.size()));
    }
}

void TNetworkConnectionControl::Dispose() {
    FAdapters.clear();
    FNetlink.reset();
}

TNetlinkRoute& TNetworkConnectionControl::Netlink() {
    if (!FNetlink) throw ENetlinkError(QStringLiteral("The network control is not initialized"));
    return *FNetlink;
}

void TNetworkConnectionControl::EnumerateAdapters() {
    try {
        FLog->Info(QStringLiteral("Enumerating adapters"));
        FAdapters.clear();
        OnMainThread([this] {
            try {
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
                    FAdapters.push_back(info);
                    FLog->Info(QStringLiteral("ID = %1: %2").arg(info.Index).arg(info.Description));
                }
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("EnumerateWbemObjects"), e);
            }
        });
        if (FAdapters.empty()) FLog->Error(QStringLiteral("No suitable network adapters found"));
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("EnumerateAdapters"), e);
    }
}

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
    for (const TNetworkAdapterInfo& a : FAdapters)
        if (!isIgnored(a) && (includeDisabled || a.Connected) && (includeTAP || !a.IsTAP))
            result.push_back(a);
    return result;
}

void TNetworkConnectionControl::Switch(TSwitchMode mode) {
    try {
        FLog->Info(QStringLiteral("Setting kill switch: ") + TEnum<TSwitchMode>(mode).ToString());
        FSwitchMode = mode;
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
            for (const TNetworkAdapterInfo& a : FAdapters) {
                const bool picked = std::any_of(chosen.begin(), chosen.end(),
                                                [&](const auto& c) { return c.Adapter == a.Adapter; });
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

void TNetworkConnectionControl::Disable(const TNetworkAdapterInfo& adapter) {
    FLog->Debug(QStringLiteral("Disable: %1").arg(adapter.Description));
    const TAdapterLink& link = adapter.Adapter;
    const std::optional<TNetlinkLink> now = Netlink().Link(link.Index);
    if (!now || now->Name != link.Name)
        throw ENetlinkError(QStringLiteral("Adapter %1 is gone or renamed").arg(LinkText(link)));

    Json entry = {{"index", link.Index}, {"name", link.Name.toStdString()}};
    entry.update(Netlink().LinkState(link.Index));
    Json held = Held();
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
    Netlink().SetUp(link.Index, true);
    if (at < 0) return;
    Json held = Held();
    for (const QString& failure : Netlink().RestoreLinkState(link.Index, held.at(std::size_t(at))))
        FLog->Error(QStringLiteral("Not restored on %1: %2").arg(LinkText(link), failure));
    held.erase(std::size_t(at));
    RecordHeld(held);
}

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

void TNetworkConnectionControl::RecordHeld(Json held) {
    if (held.empty())
        FLedger->RemoveSection(LedgerSection);
    else
        FLedger->SetSection(LedgerSection, Json{{"adapters", std::move(held)}});
}

} // namespace Quelmar
