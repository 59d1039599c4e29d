#include "Quelmar.Configuration.h"

#include <QHash>

#include "LogSafeText.h"
#include "Logging.h"
#include "VariantJson.h"

namespace Quelmar {

// ---- Items ------------------------------------------------------------------------------------------

QString ConfigItemName(TConfigItemID item) {
    return TEnum<TConfigItemID>(item).ToString();
}

namespace {

// The free keys of window rectangles, "Coord." + form name.
bool IsCoordKey(const QString& key) {
    return key.startsWith(QStringLiteral("Coord."), Qt::CaseInsensitive);
}

} // namespace

bool IsClientWritableKey(const QString& key) {
    using I = TConfigItemID;
    static const TConfigItemID writable[] = {
        I::Credentials,
        I::SaveCredentials,
        I::RunOnStartup,
        I::BlockAds,
        I::BlockIPv6Traffic,
        I::AntiDNSLeakEnabled,
        I::CustomDNS,
        I::PrimaryDNS,
        I::SecondaryDNS,
        I::KillSwitchNIC,
        I::KillSwitchFirewall,
        I::AutoChangeIP,
        I::AutoChangeIPInterval,
        I::ConnectionProtocol,
        I::TCPPort,
        I::UDPPort,
        I::CustomConfigLinesAllowed,
        I::CustomConfigLines,
        I::HideFromTaskbar,
        I::AlwaysMinimized,
        I::ConnectToLatest,
        I::AutoReconnect,
        I::VersionCheckScheduled,
        I::SoundNotifications,
        I::UseMetricUnits,
        I::LastConnectedServer,
        I::LastConnectedTime,
        I::FavoriteServers,
        I::TempCustomDNSMsgDoNotShow,
    };
    // Named once: a long change from a client asks for every item it holds.
    static const QStringList names = [] {
        QStringList list;
        for (TConfigItemID item : writable)
            list << ConfigItemName(item);
        return list;
    }();
    if (IsCoordKey(key) && key.size() > 6) return true;
    return names.contains(key, Qt::CaseInsensitive);
}

// ---- TConfAttr --------------------------------------------------------------------------------------

void TConfAttr::Delete() {
    if (!FWriteable) throw Exception(QStringLiteral("Cannot delete read-only item: '%1'").arg(FID));
    FDeleted = true;
    FChanged = true;
}

void TConfAttr::SetValue(const Variant& value) {
    if (!FWriteable) throw Exception(QStringLiteral("Cannot write to read-only item: '%1'").arg(FID));
    if (!SameValue(value) || FDeleted) FChanged = true;
    FValue = value;
    FDeleted = false;
}

bool TConfAttr::SameValue(const Variant& value) const {
    return Quelmar::SameValue(FValue, value);
}

QString TConfAttr::GetStringValue() const {
    return FValue.IsNull() ? QString() : FValue.ToString();
}

// ---- Chain ------------------------------------------------------------------------------------------

Variant TCustomConfig::GetCustom(const QString& key) {
    Variant value;
    if (!GetChainValue(key, value)) throw Exception(QStringLiteral("Unable to get value: ") + key);
    return value;
}

void TCustomConfig::SetCustom(const QString& key, const Variant& value) {
    if (!SetChainValue(key, value)) throw Exception(QStringLiteral("Unable to set value:") + key);
}

bool TCustomConfig::GetSuccessorValue(const QString& key, Variant& value) {
    auto next = std::dynamic_pointer_cast<TCustomConfig>(FSuccessor);
    return next && next->GetChainValue(key, value);
}

bool TCustomConfig::GetChainValue(const QString& key, Variant& value) {
    value = Variant();
    return GetOwnValue(key, value) || GetSuccessorValue(key, value);
}

bool TCustomConfig::SetChainValue(const QString& key, const Variant& value) {
    Variant current;
    if (GetChainValue(key, current) && IsEqual(current, value)) return true;
    return SetOwnValue(key, value);
}

bool TNullValueConfig::GetOwnValue(const QString&, Variant& value) {
    value = Variant();
    return true;
}

bool TNullValueConfig::SetOwnValue(const QString&, const Variant&) {
    return true;
}

void TReadOnlyConfig::Initialize() {
    std::lock_guard lock(FLock);
    FValueCollection.clear();
    FValueCollection.reserve(100);
}

bool TReadOnlyConfig::GetOwnValue(const QString& key, Variant& value) {
    std::lock_guard lock(FLock);
    auto it = FValueCollection.constFind(GetKey(key));
    if (it == FValueCollection.constEnd() || it->Deleted()) return false;
    value = it->FValue;
    return true;
}

bool TReadOnlyConfig::SetOwnValue(const QString&, const Variant&) {
    return false;
}

bool TReadOnlyConfig::TryLoadItem(const QString& key, TConfAttr& item) const {
    std::lock_guard lock(FLock);
    auto it = FValueCollection.constFind(GetKey(key));
    if (it == FValueCollection.constEnd()) return false;
    item = *it;
    return true;
}

bool TCachingConfig::SetOwnValue(const QString& key, const Variant& value) {
    TConfAttr item;
    if (TryLoadItem(key, item)) {
        if (!item.Writeable()) return false;
        if (!item.Changed() && !item.Deleted() && item.SameValue(value)) return true;
    } else {
        item = TConfAttr(key);
        Variant inherited;
        if (GetSuccessorValue(key, inherited)) item.DoSetValue(inherited);
    }
    item.SetValue(value);
    if (value.IsEmptyOrNull()) item.Delete();
    if (item.Changed()) StoreItem(item);
    return true;
}

void TCachingConfig::StoreItem(const TConfAttr& item) {
    std::lock_guard lock(FLock);
    FValueCollection.insert(GetKey(item.FID), item);
}

void TCachingConfig::RemoveItem(const QString& key) {
    std::lock_guard lock(FLock);
    FValueCollection.remove(GetKey(key));
}

void TCachingConfig::Reset() {
    std::lock_guard lock(FLock);
    FValueCollection.clear();
}

void TCachingConfig::FlushChanges() {
    std::lock_guard lock(FLock);
    QStringList deleted;
    for (auto it = FValueCollection.begin(); it != FValueCollection.end(); ++it) {
        if (it->Deleted())
            deleted << it.key();
        else if (it->Changed())
            it->Flush();
    }
    for (const QString& key : deleted)
        FValueCollection.remove(key);
}

QString TCachingConfig::Serialize() const {
    std::lock_guard lock(FLock);
    return SerializeAttrs(std::vector<TConfAttr>(FValueCollection.cbegin(), FValueCollection.cend()));
}

QString TCachingConfig::SerializeChanges() const {
    std::vector<TConfAttr> changes;
    {
        std::lock_guard lock(FLock);
        for (const TConfAttr& item : FValueCollection)
            if (item.Persistent() && (item.Changed() || item.Deleted())) changes.push_back(item);
    }
    return SerializeAttrs(changes);
}

bool TRegistryStoredConfig::GetOwnValue(const QString& key, Variant& value) {
    {
        std::lock_guard lock(FLock);
        auto it = FValueCollection.constFind(GetKey(key));
        if (it != FValueCollection.constEnd()) {
            // A pending deletion hides the registry value until it is flushed or reset.
            if (it->Deleted()) return false;
            value = it->FValue;
            return true;
        }
    }
    return GetRegistryValue(key, value);
}

void TRegistryStoredConfig::OpenRegistry() {
    // Where the settings live is read from the defaults below, never from the registry itself.
    Variant root, path;
    const bool haveRoot = GetSuccessorValue(ConfigItemName(TConfigItemID::AppRegistryRoot), root);
    const bool havePath = GetSuccessorValue(ConfigItemName(TConfigItemID::AppRegistryKey), path);
    std::lock_guard lock(FRegistryLock);
    if (!FRegistry) FRegistry = std::make_unique<TRegistryEx>(KEY_READ | KEY_WOW64_64KEY);
    if (FRegistry->HasCurrentKey() || !haveRoot || !havePath) return;
    try {
        FRegistry->SetRootKey(static_cast<HKEY>(root.ToInt64()));
        FRegistry->OpenKeyReadOnly(path.ToString());
    } catch (const EVariantError&) {
        // Unusable location values: no key is open and every read finds nothing.
    }
}

void TRegistryStoredConfig::CloseRegistry() {
    std::lock_guard lock(FRegistryLock);
    FRegistry.reset();
}

bool TRegistryStoredConfig::GetRegistryValue(const QString& key, Variant& value) {
    OpenRegistry();
    std::uint32_t type = 0;
    QByteArray data;
    Variant read;
    {
        std::lock_guard lock(FRegistryLock);
        if (!FRegistry || !FRegistry->ReadRaw(key, type, data)) return false;
        try {
            switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ:
                read = FRegistry->ReadString(key);
                break;
            case REG_MULTI_SZ:
                read = FRegistry->ReadMultiString(key);
                break;
            case REG_DWORD:
                read = Variant(static_cast<int>(FRegistry->ReadInteger(key)));
                break;
            case REG_QWORD:
                read = Variant(static_cast<long long>(FRegistry->ReadInt64(key)));
                break;
            case REG_BINARY:
                read = Variant(data);
                break;
            default:
                return false; // other types count as absent
            }
        } catch (const ERegistryException&) {
            return false; // changed or damaged between the query and the read
        }
    }
    std::lock_guard lock(FLock);
    // A pending change made meanwhile on another thread wins over what was just read.
    auto it = FValueCollection.constFind(GetKey(key));
    if (it == FValueCollection.constEnd())
        it = FValueCollection.insert(GetKey(key), TConfAttr(key, read, true));
    if (it->Deleted()) return false;
    value = it->FValue;
    return true;
}

// ---- Writer -----------------------------------------------------------------------------------------

namespace {

// A refused key is cut in its log line, as the service cuts a caller's text.
constexpr qsizetype kShownKeyChars = 255;
// Refusals of one change named in the log; the rest are only counted, so that a long change from a client
// can neither fill the log folder nor hold the pipe's clients with a line per item.
constexpr int kNamedSkips = 8;

// Why a window key cannot be given its value; empty when it can. stored: how many window keys the store
// holds; exists: whether the store holds this one, in the store's own comparison of names. A key already
// stored may change within the bounds of name and value.
QString CoordKeyRefusal(const TConfAttr& item, int stored, bool exists) {
    if (item.FID.size() > MaxCoordKeyChars || HasControlCharacters(item.FID))
        return QStringLiteral("its name is over %1 characters or holds a control character")
            .arg(MaxCoordKeyChars);
    const qsizetype bytes = item.FValue.Type() == VarType::Bytes ? item.FValue.ToBytes().size()
                                                                 : item.FValue.ToString().toUtf8().size();
    if (bytes > MaxCoordValueBytes)
        return QStringLiteral("its value is over %1 bytes").arg(MaxCoordValueBytes);
    if (stored >= MaxCoordKeys && !exists)
        return QStringLiteral("the store holds %1 window keys already").arg(MaxCoordKeys);
    return {};
}

} // namespace

void TRegistryConfigWriter::Initialize() {
    if (FRegistry) return;
    FRegistry = std::make_unique<TRegistryEx>(KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    FRegistry->SetRootKey(HKEY_LOCAL_MACHINE);
    FRegistry->OpenKey(QStringLiteral("Software\\Quelmar"), true);
}

void TRegistryConfigWriter::SaveChanges(const QString& changes) {
    SaveChanges(changes, {});
}

void TRegistryConfigWriter::SaveChanges(const QString& changes,
                                        const std::function<bool(const QString&)>& mayWrite) {
    LogSaving([&] { return changes; });
    Apply(ParseChanges(changes), mayWrite);
}

void TRegistryConfigWriter::SaveChanges(const std::vector<TConfAttr>& changes,
                                        const std::function<bool(const QString&)>& mayWrite) {
    LogSaving([&] { return SerializeAttrs(changes); });
    Apply(changes, mayWrite);
}

void TRegistryConfigWriter::LogSaving(const std::function<QString()>& changeJson) {
    if (!FLog) return;
    FLog->Info(QStringLiteral("Saving configuration"));
    if (FLog->IsEnabled(TLogLevel::Debug)) FLog->Debug(MaskChangeJson(changeJson()));
}

void TRegistryConfigWriter::Apply(const std::vector<TConfAttr>& items,
                                  const std::function<bool(const QString&)>& mayWrite) {
    Initialize();
    int skipped = 0;
    const auto skip = [&](const QString& key, const QString& reason) {
        if (++skipped <= kNamedSkips && FLog)
            FLog->Warn(
                QStringLiteral("Setting '%1' %2; skipped").arg(LogSafeText(key, kShownKeyChars), reason));
    };
    // One copy of the values for the whole change, written once: a write per item rewrote the whole file
    // each time, so a long change kept the service busy for minutes.
    FRegistry->Update([&] {
        // The window keys the store holds, counted and matched by the store's own rule for names, so that no
        // spelling of a stored key counts as another one, nor as the same one when the store keeps both.
        // Indexed by their folded form: a long change looks up every item it holds.
        QHash<QString, int> coordKeys;
        int coordCount = 0;
        for (const QString& name : FRegistry->GetValueNames())
            if (IsCoordKey(name)) {
                ++coordKeys[RegistryStore::FoldedName(name)];
                ++coordCount;
            }
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (mayWrite && !mayWrite(it->FID)) {
                skip(it->FID, QStringLiteral("cannot be changed by a client"));
                continue;
            }
            if (IsCoordKey(it->FID)) {
                const QString folded = RegistryStore::FoldedName(it->FID);
                // Removing one is always allowed; it frees a place only when the store held it.
                if (it->FValue.IsEmptyOrNull()) {
                    if (FRegistry->DeleteValue(it->FID)) {
                        --coordCount;
                        if (--coordKeys[folded] <= 0) coordKeys.remove(folded);
                    }
                    continue;
                }
                const bool exists = coordKeys.contains(folded);
                const QString refusal = CoordKeyRefusal(*it, coordCount, exists);
                if (!refusal.isEmpty()) {
                    skip(it->FID, QStringLiteral("cannot be stored: ") + refusal);
                    continue;
                }
                if (!exists) {
                    ++coordKeys[folded];
                    ++coordCount;
                }
            }
            DoSetRegistryValue(it->FID, it->FValue);
        }
    });
    if (skipped > kNamedSkips && FLog)
        FLog->Warn(QStringLiteral("... and %1 more settings skipped").arg(skipped - kNamedSkips));
}

void TRegistryConfigWriter::DoSetRegistryValue(const QString& name, const Variant& value) {
    switch (value.Type()) {
    case VarType::Unassigned:
    case VarType::Null:
        FRegistry->DeleteValue(name);
        break;
    case VarType::Bool:
        FRegistry->WriteInteger(name, value.ToBool() ? 1 : 0);
        break;
    case VarType::Int32:
        FRegistry->WriteInteger(name, value.ToInt());
        break;
    case VarType::Int64: {
        // Anything outside the 32-bit range (negative values too) needs eight bytes.
        const std::int64_t v = value.ToInt64();
        if (v > INT32_MAX || v < INT32_MIN)
            FRegistry->WriteInt64(name, v);
        else
            FRegistry->WriteInteger(name, static_cast<std::int32_t>(v));
        break;
    }
    case VarType::Double:
        FRegistry->WriteFloat(name, value.ToDouble());
        break;
    case VarType::String:
        FRegistry->WriteStringSmart(name, value.ToString());
        break;
    case VarType::Bytes:
        FRegistry->WriteBinaryData(name, value.ToBytes());
        break;
    }
}

// ---- Change JSON ------------------------------------------------------------------------------------

std::vector<TConfAttr> ParseChanges(const QString& json) {
    const Json doc = ParseJson(json);
    if (!doc.is_array()) throw EJsonError(QStringLiteral("The change list is not a JSON array"));
    std::vector<TConfAttr> items;
    for (const Json& element : doc) {
        if (!element.is_object() || !element.contains("FID") || !element["FID"].is_string())
            throw EJsonError(QStringLiteral("A change without \"FID\""));
        TConfAttr item(FromJsonString(element["FID"].get<std::string>()));
        if (element.contains("FValue")) item.DoSetValue(JsonToVariant(element["FValue"]));
        items.push_back(item);
    }
    return items;
}

QString SerializeAttrs(const std::vector<TConfAttr>& items) {
    Json doc = Json::array();
    for (const TConfAttr& item : items) {
        Json element = Json::object();
        element["FID"] = ToJsonString(item.FID);
        Json value;
        if (VariantToJson(item.FValue, value)) element["FValue"] = value;
        doc.push_back(element);
    }
    return DumpJson(doc);
}

QString MaskChangeJson(const QString& json) {
    try {
        Json doc = ParseJson(json);
        if (!doc.is_array()) return json;
        const std::string credentials = ToJsonString(ConfigItemName(TConfigItemID::Credentials)).c_str();
        for (Json& element : doc)
            if (element.is_object() && element.contains("FID") && element["FID"].is_string() &&
                FromJsonString(element["FID"].get<std::string>())
                        .compare(QString::fromStdString(credentials), Qt::CaseInsensitive) == 0 &&
                element.contains("FValue") && !element["FValue"].is_null())
                element["FValue"] = "***";
        return DumpJson(doc);
    } catch (const EJsonError&) {
        // Unparseable text could hold anything: show none of it.
        return QStringLiteral("(%1 characters of unreadable change JSON)").arg(json.size());
    }
}

} // namespace Quelmar
