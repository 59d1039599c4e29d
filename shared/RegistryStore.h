#pragma once
// The file-backed store under the registry class. A key is a folder (names lower-cased, since key names
// ignore case); its values live in one file ".values" that is replaced atomically on every write, so a
// reader sees either the old or the new file, never a torn one. Writers serialize on ".lock" (flock).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

namespace Quelmar::RegistryStore {

struct Value {
    QString Name; // spelling as written; lookups ignore case
    std::uint32_t Type = 0;
    QByteArray Data;
};
using Values = std::vector<Value>;

// Folder of a key below a root folder; empty when a part of the path is not a usable key name.
QString KeyFolder(const QString& rootFolder, const QString& keyPath);
bool KeyExists(const QString& folder);
// Creates the key's folder and its parents (0755).
bool CreateKey(const QString& folder);
// Removes the key with its subkeys. Refuses the root of the store.
bool DeleteKey(const QString& rootFolder, const QString& folder);
QStringList SubKeys(const QString& folder);

// The key's values; a missing file gives none. A corrupt or unreadable file is reported and gives none.
Values ReadValues(const QString& folder);
const Value* Find(const Values& values, const QString& name);

// Read-modify-write under the key's lock. The change returns False to write nothing. Returns False (with
// the reason in error) when the key's file could not be replaced; the old content then stays.
bool Modify(const QString& folder, const std::function<bool(Values&)>& change, QString* error = nullptr);

// Where problems of the store are reported (corrupt files, failed writes). Until the logging connects
// here, they go to stderr.
void SetReportHook(std::function<void(const QString&)> hook);
void Report(const QString& message);

// Serialized form of a key's values (exposed for tests of corruption handling).
QByteArray Encode(const Values& values);
bool Decode(const QByteArray& bytes, Values& values);

} // namespace Quelmar::RegistryStore
