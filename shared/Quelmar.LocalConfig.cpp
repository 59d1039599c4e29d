/*
 * Keeps run-time state in a hash keyed by the lower-cased key, holding the caller's spelling with
 * the value, so lookups ignore case while GetData writes out the stored spelling. SetData rebuilds
 * the whole hash from a JSON object. SetValue skips a write that equals the stored value;
 * otherwise it stores the value, logs it and fires the change event with the key.
 * GetOnValueChanged creates the event on its first call, so writes made before then notify no one.
 */
#include "Quelmar.LocalConfig.h"

#include "Logging.h"
#include "VariantJson.h"

namespace Quelmar {

void TLocalConfig::Initialize() {
    FValueCollection.clear();
}

QString TLocalConfig::GetData() {
    Json doc = Json::object();
    for (const auto& [key, value] : FValueCollection) {
        Json v;
        // A value that VariantToJson cannot convert is silently left out, so a GetData then
        // SetData round trip can lose that key.
        if (VariantToJson(value, v)) doc[ToJsonString(key)] = v;
    }
    return DumpJson(doc);
}

void TLocalConfig::SetData(const QString& json) {
    const Json doc = ParseJson(json);
    if (!doc.is_object()) throw EJsonError(QStringLiteral("The run-time state is not a JSON object"));
    FValueCollection.clear();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const QString key = FromJsonString(it.key());
        // Keys that differ only in case, such as "Mode" and "mode", share one hash entry, so only
        // one of them survives.
        FValueCollection.insert(GetHashString(key), {key, JsonToVariant(it.value())});
    }
}

Variant TLocalConfig::GetValue(const QString& key) {
    auto it = FValueCollection.constFind(GetHashString(key));
    return it == FValueCollection.constEnd() ? Variant() : it->second;
}

void TLocalConfig::SetValue(const QString& key, const Variant& value) {
    const QString hash = GetHashString(key);
    auto it = FValueCollection.constFind(hash);
    // An equal write returns before storing, logging or notifying, so the first spelling stays:
    // SetValue("MODE", x) after SetValue("Mode", x) keeps "Mode".
    if (it != FValueCollection.constEnd() && SameValueStrict(it->second, value)) return;
    FValueCollection.insert(hash, {key, value});

    // Keys spelled with a lower-case first letter hold secrets ("credentials"): their values stay out.
    QString shown;
    // An empty key gives a null first character, which falls outside 'a'..'z', so its value is
    // logged.
    const QChar first = key.isEmpty() ? QChar() : key.at(0);
    if (first >= QLatin1Char('a') && first <= QLatin1Char('z'))
        shown = QStringLiteral("...");
    else if (!value.IsEmptyOrNull() && value.Type() != VarType::Bytes)
        shown = value.ToString();
    if (FLog) FLog->Debug(QStringLiteral(": %1 = %2").arg(key, shown));

    // The value is already stored here, so a handler that reads the key sees the new value.
    if (FOnValueChanged && FOnValueChanged->CanInvoke()) FOnValueChanged->Invoke(this, key);
}

bool TLocalConfig::GetEmpty(const QString& key) {
    return GetValue(key).IsEmptyOrNull();
}

void TLocalConfig::SetEmpty(const QString& key, bool empty) {
    // SetEmpty(key, false) does nothing, and a removal fires no change event.
    if (empty) FValueCollection.remove(GetHashString(key));
}

bool TLocalConfig::GetBool(const QString& key) {
    return GetValue(key).ToBool();
}

INotifyEvent& TLocalConfig::GetOnValueChanged() {
    if (!FOnValueChanged) FOnValueChanged = std::make_unique<INotifyEvent>();
    return *FOnValueChanged;
}

} // namespace Quelmar
