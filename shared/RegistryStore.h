#pragma once
// The file-backed store under the registry class. A key is a folder (names lower-cased, since key names
// ignore case); its values live in one file ".values" that is replaced atomically on every write, so a
// reader sees either the old or the new file, never a torn one. Writers serialize on ".lock" (flock).
// Only root writes the store; root and the group of the manager's users (Security::ClientsGroup) read it,
// since the values hold the sealed credentials: folders 2750, files 0640, owner root.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace Quelmar::RegistryStore {

// The modes of the store's folders and of its files (values, lock and temporary files).
inline constexpr mode_t FolderMode = 02750;
inline constexpr mode_t FileMode = 0640;

struct Value {
    QString Name; // spelling as written; lookups ignore case
    std::uint32_t Type = 0;
    QByteArray Data;
};
using Values = std::vector<Value>;

// Folder of a key below a root folder; empty when a part of the path is not a usable key name.
QString KeyFolder(const QString& rootFolder, const QString& keyPath);
bool KeyExists(const QString& folder);
// Creates the key's folder and its parents. Every folder of the store from rootFolder down to the key gets
// the store's owner, group and mode, also when it exists already, and so do the values and lock files in
// them: a store left by an older installation is closed when the service opens it. Missing folders above
// rootFolder are made 0755. Only root can hand the store to root and the group; anyone else sets the modes.
bool CreateKey(const QString& rootFolder, const QString& folder);
// Removes the key with its subkeys. Refuses the root of the store.
bool DeleteKey(const QString& rootFolder, const QString& folder);
QStringList SubKeys(const QString& folder);

// Whether two value names are one: letter case is ignored code point by code point, as Qt compares. Every
// lookup, write, removal and count of names goes by this one rule.
inline bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
// The form in which names that are one are equal (Qt folds each code point as its comparison does), for
// looking many names up at once. Not lower case: "İ" lower-cases to two letters, but folds to itself.
inline QString FoldedName(const QString& name) {
    return name.toCaseFolded();
}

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
