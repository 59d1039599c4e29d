#pragma once
// The configuration chain: registry layer (pending changes in its cache), defaults layer, empty end.
// Reads may come from several threads (the service's workers read settings): each layer guards its own
// dictionary and never holds its lock while it asks the next layer. Pending changes are made from one
// thread.

#include <QHash>
#include <functional>
#include <memory>
#include <mutex>

#include "Container.h"
#include "Quelmar.Configuration.Core.h"
#include "RegistryEx.h"

namespace Quelmar {

class ILogger;

// One setting in a layer, and one element of the change JSON.
class TConfAttr {
public:
    QString FID;
    Variant FValue;

    TConfAttr() = default;
    explicit TConfAttr(const QString& key) : FID(key) {}
    TConfAttr(const QString& key, const Variant& value, bool writeable)
        : FID(key), FValue(value), FWriteable(writeable) {}

    bool Persistent() const { return FPersistent; }
    bool Writeable() const { return FWriteable; }
    bool Changed() const { return FChanged; }
    bool Deleted() const { return FDeleted; }

    // Raise "Cannot delete read-only item: '%s'" / "Cannot write to read-only item: '%s'".
    void Delete();
    void SetValue(const Variant& value);
    void DoSetValue(const Variant& value) { FValue = value; }
    void Flush() { FChanged = FDeleted = false; }
    bool SameValue(const Variant& value) const;
    bool SameValue(const TConfAttr& other) const { return SameValue(other.FValue); }
    QString GetStringValue() const;

private:
    bool FPersistent = true;
    bool FWriteable = true;
    bool FChanged = false;
    bool FDeleted = false;
};

class TBaseConfig {
public:
    virtual ~TBaseConfig() = default;
};

class TCustomConfig : public TBaseConfig, public virtual IConfiguration {
public:
    explicit TCustomConfig(IConfigurationPtr successor) : FSuccessor(std::move(successor)) {}

    Variant GetValue(TConfigItemID item) override { return GetCustom(GetRawID(item)); }
    void SetValue(TConfigItemID item, const Variant& value) override { SetCustom(GetRawID(item), value); }
    Variant GetCustom(const QString& key) override;
    void SetCustom(const QString& key, const Variant& value) override;
    bool GetBool(TConfigItemID item) override { return GetValue(item).ToBool(); }
    void SetBool(TConfigItemID item, bool value) override { SetValue(item, Variant(value)); }

    static QString GetRawID(TConfigItemID item) { return ConfigItemName(item); }
    static bool IsEqual(const Variant& a, const Variant& b) { return Quelmar::SameValue(a, b); }
    bool GetSuccessorValue(const QString& key, Variant& value);

    virtual bool GetOwnValue(const QString& key, Variant& value) = 0;
    virtual bool SetOwnValue(const QString& key, const Variant& value) = 0;
    virtual bool GetChainValue(const QString& key, Variant& value);
    virtual bool SetChainValue(const QString& key, const Variant& value);

protected:
    IConfigurationPtr FSuccessor;
};

// The end of the chain: every key reads as unassigned, every write is accepted and dropped.
class TNullValueConfig : public TCustomConfig {
public:
    explicit TNullValueConfig(IConfigurationPtr successor = nullptr) : TCustomConfig(std::move(successor)) {}
    bool GetOwnValue(const QString& key, Variant& value) override;
    bool SetOwnValue(const QString& key, const Variant& value) override;
};

class TReadOnlyConfig : public TCustomConfig, public IInitializable {
public:
    explicit TReadOnlyConfig(IConfigurationPtr successor) : TCustomConfig(std::move(successor)) {}
    void Initialize() override;

    bool GetOwnValue(const QString& key, Variant& value) override;
    bool SetOwnValue(const QString& key, const Variant& value) override;
    static bool IsEqual(const TConfAttr& a, const TConfAttr& b) { return a.SameValue(b); }
    using TCustomConfig::IsEqual;
    bool TryLoadItem(const QString& key, TConfAttr& item) const;
    static QString GetKey(const QString& key) { return key.toLower(); }

protected:
    mutable std::mutex FLock;
    QHash<QString, TConfAttr> FValueCollection;
};

class TCachingConfig : public TReadOnlyConfig {
public:
    using TReadOnlyConfig::TReadOnlyConfig;
    bool SetOwnValue(const QString& key, const Variant& value) override;
    void StoreItem(const TConfAttr& item);
    void RemoveItem(const QString& key);
    void Reset();
    void FlushChanges();
    // Every cached entry as change JSON; SerializeChanges only the pending ones.
    QString Serialize() const;
    QString SerializeChanges() const;
};

class TRegistryStoredConfig : public TCachingConfig, public IWritableConfiguration {
public:
    using TCachingConfig::TCachingConfig;
    bool GetOwnValue(const QString& key, Variant& value) override;
    QString SerializeChanges() override { return TCachingConfig::SerializeChanges(); }
    void Reset() override { TCachingConfig::Reset(); }
    void FlushChanges() override { TCachingConfig::FlushChanges(); }

    void OpenRegistry();
    void CloseRegistry();
    bool GetRegistryValue(const QString& key, Variant& value);

private:
    std::mutex FRegistryLock;
    std::unique_ptr<TRegistryEx> FRegistry;
};

// Bounds of the free window keys ("Coord." + form name), which any client may write: a new key past the
// count, a longer name or one with a control character, or a longer value (its text in UTF-8) is skipped.
inline constexpr int MaxCoordKeys = 64;
inline constexpr qsizetype MaxCoordKeyChars = 64;
inline constexpr qsizetype MaxCoordValueBytes = 256;

// Writes change JSON into the settings key. Only the service has one.
class TRegistryConfigWriter : public TBaseConfig, public IConfigurationWriter, public IInitializable {
public:
    std::shared_ptr<ILogger> FLog;

    void Initialize() override;
    void SaveChanges(const QString& changes) override;
    void SaveChanges(const QString& changes, const std::function<bool(const QString&)>& mayWrite) override;
    void SaveChanges(const std::vector<TConfAttr>& changes,
                     const std::function<bool(const QString&)>& mayWrite) override;
    void DoSetRegistryValue(const QString& name, const Variant& value);

private:
    void LogSaving(const std::function<QString()>& changeJson);
    void Apply(const std::vector<TConfAttr>& changes, const std::function<bool(const QString&)>& mayWrite);

    std::unique_ptr<TRegistryEx> FRegistry;
};

// The change JSON: parse and build. Parsing raises EJsonError for text that is not a JSON array.
std::vector<TConfAttr> ParseChanges(const QString& json);
QString SerializeAttrs(const std::vector<TConfAttr>& items);
// The change JSON with the value of `Credentials` replaced, for log lines.
QString MaskChangeJson(const QString& json);

} // namespace Quelmar
