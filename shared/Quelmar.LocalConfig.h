#pragma once
// The in-memory observable store of a program's run-time state. Keys ignore case; the stored pair keeps
// the spelling of the write that created or last replaced it. No lock: callers use it from one thread at a
// time, and handlers run synchronously on the writing thread after the value is stored.

#include <QHash>
#include <memory>
#include <utility>

#include "Container.h"
#include "Quelmar.Configuration.h"

namespace Quelmar {

class TLocalConfig : public TBaseConfig, public IObservableDynamicConfiguration, public IInitializable {
public:
    std::shared_ptr<ILogger> FLog;

    void Initialize() override;

    QString GetData() override;
    // Replaces the whole store; text that is not a JSON object raises EJsonError and changes nothing.
    void SetData(const QString& json) override;
    Variant GetValue(const QString& key) override;
    // A value that cannot be compared with the stored one raises the conversion error; nothing is stored.
    void SetValue(const QString& key, const Variant& value) override;
    bool GetEmpty(const QString& key) override;
    void SetEmpty(const QString& key, bool empty) override;
    bool GetBool(const QString& key) override;
    void SetBool(const QString& key, bool value) override { SetValue(key, Variant(value)); }
    INotifyEvent& GetOnValueChanged() override;

    static QString GetHashString(const QString& key) { return key.toLower(); }

private:
    QHash<QString, std::pair<QString, Variant>> FValueCollection;
    std::unique_ptr<INotifyEvent> FOnValueChanged;
};

} // namespace Quelmar
