/*
 * Presents a registry-style key and value interface on top of the folder-based RegistryStore,
 * which exists only for HKEY_LOCAL_MACHINE under Paths::RegistryFolder. A TRegistryEx holds one
 * current key, set by OpenKey and described by its store folder and its backslash path; reads and
 * writes need a root and an open key first. Reads go through ReadRaw, and writes go through
 * WriteRaw and Change, which either modify the store at once or, inside Update, edit one locked
 * set of values that is stored in a single step. The typed readers and writers use registry
 * encodings: UTF-16LE strings with a terminator, 4-byte little-endian DWORD, 8-byte QWORD, doubles
 * as 8 binary bytes, and multi-strings separated by NUL.
 */
#include "RegistryEx.h"

#include <QtEndian>
#include <cstring>

#include "Paths.h"
#include "RegistryStore.h"

namespace Quelmar {

namespace {

[[noreturn]] void GetDataFailed(const QString& name) {
    throw ERegistryException(QStringLiteral("Failed to get data for '%1'").arg(name));
}

[[noreturn]] void SetDataFailed(const QString& name) {
    throw ERegistryException(QStringLiteral("Failed to set data for '%1'").arg(name));
}

QByteArray FromPod(const void* p, int size) {
    return QByteArray(static_cast<const char*>(p), size);
}

} // namespace

// Writes two bytes per UTF-16 unit, little-endian whatever the host order. "Hi" with the
// terminator gives 6 bytes: H 0 i 0 0 0.
QByteArray ToUtf16LE(const QString& text, bool withTerminator) {
    const qsizetype units = text.size();
    QByteArray out((units + (withTerminator ? 1 : 0)) * 2, Qt::Uninitialized);
    qToLittleEndian<quint16>(text.utf16(), units, out.data());
    if (withTerminator) out[units * 2] = out[units * 2 + 1] = 0;
    return out;
}

QString FromUtf16LE(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size() / 2);
    // An odd last byte is ignored, and NUL units are kept for callers to handle.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text += QChar(qFromLittleEndian<quint16>(bytes.constData() + i));
    return text;
}

// The KEY_SET_VALUE bit of access decides whether OpenKey opens keys writable.
TRegistryEx::TRegistryEx(std::uint32_t access) : FAccess(access) {}

void TRegistryEx::SetRootKey(HKEY root) {
    // The open key belongs to the old root, so switching roots closes it, while setting the same
    // root keeps it.
    if (root == FRootKey) return;
    CloseKey();
    FRootKey = root;
}

QString TRegistryEx::RootFolder() const {
    // Only the machine settings have a store; there is no per-user registry on this platform.
    return FRootKey == HKEY_LOCAL_MACHINE ? Paths::RegistryFolder() : QString();
}

QString TRegistryEx::ResolveFolder(const QString& key, QString* path) const {
    const QString root = RootFolder();
    if (root.isEmpty()) return QString();
    // A leading backslash makes the key absolute; otherwise it is relative to the open key. With
    // "Software\A" open, "B\" resolves to "Software\A\B" and "\Software\C" to "Software\C".
    // Without a store for the root, the result is empty.
    const bool relative = !key.startsWith(QLatin1Char('\\')) && HasCurrentKey();
    QString full = relative ? FCurrentPath + QLatin1Char('\\') + key : key;
    while (full.startsWith(QLatin1Char('\\')))
        full.remove(0, 1);
    while (full.endsWith(QLatin1Char('\\')))
        full.chop(1);
    if (path) *path = full;
    return RegistryStore::KeyFolder(root, full);
}

bool TRegistryEx::DoOpenKey(const QString& key, bool canCreate, bool readOnly) {
    QString path;
    const QString folder = ResolveFolder(key, &path);
    if (folder.isEmpty()) return false;
    if (canCreate ? !RegistryStore::CreateKey(RootFolder(), folder) : !RegistryStore::KeyExists(folder))
        return false;
    // The current key changes only on success, so a failed open leaves the previous key open.
    FCurrentFolder = folder;
    FCurrentPath = path;
    FReadOnly = readOnly;
    return true;
}

bool TRegistryEx::OpenKey(const QString& key, bool canCreate) {
    return DoOpenKey(key, canCreate, (FAccess & KEY_SET_VALUE) == 0);
}

bool TRegistryEx::OpenKeyReadOnly(const QString& key) {
    return DoOpenKey(key, false, true);
}

void TRegistryEx::CloseKey() {
    FCurrentFolder.clear();
    FCurrentPath.clear();
    FReadOnly = false;
}

bool TRegistryEx::KeyExists(const QString& key) const {
    return RegistryStore::KeyExists(ResolveFolder(key));
}

bool TRegistryEx::CreateKey(const QString& key) {
    return RegistryStore::CreateKey(RootFolder(), ResolveFolder(key));
}

bool TRegistryEx::DeleteKey(const QString& key) {
    const QString folder = ResolveFolder(key);
    // Refuses to delete the key that is currently open.
    if (folder.isEmpty() || folder == FCurrentFolder) return false;
    return RegistryStore::DeleteKey(RootFolder(), folder);
}

QStringList TRegistryEx::GetKeyNames() const {
    return RegistryStore::SubKeys(FCurrentFolder);
}

QStringList TRegistryEx::GetValueNames() const {
    QStringList names;
    if (!HasCurrentKey()) return names;
    // Inside Update the batch is listed, so values written but not yet stored are included.
    for (const auto& v : FBatch ? FBatch->Values : RegistryStore::ReadValues(FCurrentFolder))
        names << v.Name;
    return names;
}

bool TRegistryEx::HasSubKeys() const {
    return !GetKeyNames().isEmpty();
}

bool TRegistryEx::ValueExists(const QString& name) const {
    TRegDataInfoEx info;
    return GetDataInfoEx(name, info);
}

bool TRegistryEx::DeleteValue(const QString& name) {
    if (!HasCurrentKey() || FReadOnly) return false;
    bool found = false;
    // Only the first value whose name matches is erased. The result is true only if one was found
    // and the change went through.
    const bool ok = Change(name, [&](RegistryStore::Values& values) {
        for (auto it = values.begin(); it != values.end(); ++it)
            if (RegistryStore::SameName(it->Name, name)) {
                values.erase(it);
                found = true;
                return true;
            }
        return false;
    });
    return ok && found;
}

bool TRegistryEx::Change(const QString& name, const std::function<bool(RegistryStore::Values&)>& change) {
    // Inside a batch the change edits the batch values, and the first name that changed something
    // is recorded. The result is true because the store is written only when Update ends.
    if (!FBatch) return RegistryStore::Modify(FCurrentFolder, change);
    if (change(FBatch->Values) && !FBatch->FirstChanged) FBatch->FirstChanged = name;
    return true;
}

// Runs all writes inside one RegistryStore::Modify, with FBatch pointing at the locked values so
// WriteRaw and DeleteValue edit them. A nested Update simply joins the outer batch.
void TRegistryEx::Update(const std::function<void()>& writes) {
    // Without an open, writable key each write fails as it would alone; inside an update it joins it.
    if (FBatch || !HasCurrentKey() || FReadOnly) return writes();
    std::exception_ptr failure;
    bool ran = false;
    std::optional<QString> firstChanged;
    const bool ok = RegistryStore::Modify(FCurrentFolder, [&](RegistryStore::Values& values) {
        TBatch batch{values, {}};
        FBatch = &batch;
        // An exception from writes is caught so FBatch is reset and the lambda still reports the
        // changes made before it.
        try {
            writes();
        } catch (...) {
            failure = std::current_exception();
        }
        FBatch = nullptr;
        ran = true;
        firstChanged = batch.FirstChanged;
        return firstChanged.has_value();
    });
    // The key could not even be locked: the writes go one by one and each fails or succeeds on its own.
    if (!ran) return writes();
    if (!ok) SetDataFailed(*firstChanged);
    // The exception from writes is rethrown only after the store call has ended, and after any
    // failure to store is reported.
    if (failure) std::rethrow_exception(failure);
}

TRegDataTypeEx TRegistryEx::DataTypeToRegDataEx(std::uint32_t registryType) {
    switch (registryType) {
    case REG_SZ:
        return rdString;
    case REG_EXPAND_SZ:
        return rdExpandString;
    case REG_BINARY:
        return rdBinary;
    case REG_DWORD:
        return rdInteger;
    case REG_MULTI_SZ:
        return rdStringList;
    case REG_QWORD:
        return rdInt64;
    default:
        // Types outside these six become rdUnknown, which maps back to REG_NONE, so such a type is
        // not kept through a round trip.
        return rdUnknown;
    }
}

std::uint32_t TRegistryEx::RegDataToDataTypeEx(TRegDataTypeEx type) {
    switch (type) {
    case rdString:
        return REG_SZ;
    case rdExpandString:
        return REG_EXPAND_SZ;
    case rdBinary:
        return REG_BINARY;
    case rdInteger:
        return REG_DWORD;
    case rdStringList:
        return REG_MULTI_SZ;
    case rdInt64:
        return REG_QWORD;
    default:
        return REG_NONE;
    }
}

bool TRegistryEx::ReadRaw(const QString& name, std::uint32_t& type, QByteArray& data) const {
    if (!HasCurrentKey()) return false;
    // In a batch the lookup uses the batch values, so pending writes are visible. The empty
    // temporary only gives both branches one object to hold. type and data stay untouched on
    // failure.
    const auto values = FBatch ? RegistryStore::Values() : RegistryStore::ReadValues(FCurrentFolder);
    const RegistryStore::Value* v = RegistryStore::Find(FBatch ? FBatch->Values : values, name);
    if (!v) return false;
    type = v->Type;
    data = v->Data;
    return true;
}

void TRegistryEx::WriteRaw(const QString& name, std::uint32_t type, const QByteArray& data) {
    // Unlike ReadRaw this throws: when no key is open, the key is read-only, or the name is longer
    // than MaxValueNameChars.
    if (!HasCurrentKey() || FReadOnly || name.size() > MaxValueNameChars) SetDataFailed(name);
    const bool ok = Change(name, [&](RegistryStore::Values& values) {
        // An existing value keeps its place and is replaced; a new one is appended.
        for (auto& v : values)
            if (RegistryStore::SameName(v.Name, name)) {
                v.Type = type;
                v.Data = data;
                return true;
            }
        values.push_back({name, type, data});
        return true;
    });
    if (!ok) SetDataFailed(name);
}

void TRegistryEx::GetValue(const QString& name, std::uint32_t& type, QByteArray& data) const {
    if (!ReadRaw(name, type, data)) GetDataFailed(name);
}

void TRegistryEx::ReadError(const QString& name) const {
    throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
}

bool TRegistryEx::GetDataInfoEx(const QString& name, TRegDataInfoEx& info) const {
    // Reset first, so a missing value leaves the default info.
    info = TRegDataInfoEx{};
    std::uint32_t type = 0;
    QByteArray data;
    if (!ReadRaw(name, type, data)) return false;
    info.RegData = DataTypeToRegDataEx(type);
    info.DataSize = static_cast<std::int32_t>(data.size());
    return true;
}

TRegDataTypeEx TRegistryEx::GetDataTypeEx(const QString& name) const {
    TRegDataInfoEx info;
    return GetDataInfoEx(name, info) ? info.RegData : rdUnknown;
}

int TRegistryEx::GetDataSize(const QString& name) const {
    TRegDataInfoEx info;
    return GetDataInfoEx(name, info) ? info.DataSize : -1;
}

int TRegistryEx::GetDataEx(const QString& name, void* buffer, int size, TRegDataTypeEx& type) const {
    std::uint32_t t = 0;
    QByteArray data;
    GetValue(name, t, data);
    // Throws when the value is missing or larger than size. Only the data bytes are copied, and
    // their count is returned.
    if (data.size() > size) GetDataFailed(name); // the buffer is too small
    if (!data.isEmpty()) std::memcpy(buffer, data.constData(), static_cast<size_t>(data.size()));
    type = DataTypeToRegDataEx(t);
    return static_cast<int>(data.size());
}

void TRegistryEx::PutDataEx(const QString& name, const void* buffer, int size, TRegDataTypeEx type) {
    // A size of zero or less stores empty data.
    WriteRaw(name, RegDataToDataTypeEx(type), size > 0 ? FromPod(buffer, size) : QByteArray());
}

QString TRegistryEx::ReadString(const QString& name) const {
    std::uint32_t type = 0;
    QByteArray data;
    // A missing or empty value gives a null string rather than an error, but any type other than
    // the two string types throws.
    if (!ReadRaw(name, type, data) || data.isEmpty()) return QString();
    if (type != REG_SZ && type != REG_EXPAND_SZ) ReadError(name);
    QString text = FromUtf16LE(data);
    // Cuts at the first NUL, dropping the terminator and anything after it.
    const qsizetype nul = text.indexOf(QChar(0));
    return nul >= 0 ? text.left(nul) : text;
}

void TRegistryEx::WriteString(const QString& name, const QString& value) {
    WriteRaw(name, REG_SZ, ToUtf16LE(value, true));
}

void TRegistryEx::WriteExpandString(const QString& name, const QString& value) {
    WriteRaw(name, REG_EXPAND_SZ, ToUtf16LE(value, true));
}

std::int32_t TRegistryEx::ReadInteger(const QString& name) const {
    std::uint32_t type = 0;
    QByteArray data;
    GetValue(name, type, data);
    // Data shorter than 4 bytes is accepted and zero-padded, so a single byte 05 reads as 5.
    if (type != REG_DWORD || data.size() > 4) ReadError(name);
    char b[4] = {0, 0, 0, 0};
    std::memcpy(b, data.constData(), static_cast<size_t>(data.size()));
    return qFromLittleEndian<std::int32_t>(b);
}

void TRegistryEx::WriteInteger(const QString& name, std::int32_t value) {
    char b[4];
    qToLittleEndian(value, b);
    WriteRaw(name, REG_DWORD, FromPod(b, 4));
}

bool TRegistryEx::ReadBool(const QString& name) const {
    // Any non-zero DWORD is true.
    return ReadInteger(name) != 0;
}

void TRegistryEx::WriteBool(const QString& name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

double TRegistryEx::ReadFloat(const QString& name) const {
    std::uint32_t type = 0;
    QByteArray data;
    GetValue(name, type, data);
    // A double is stored as REG_BINARY of exactly 8 bytes; any other size throws.
    if (type != REG_BINARY || data.size() != 8) ReadError(name);
    return qFromLittleEndian<double>(data.constData());
}

void TRegistryEx::WriteFloat(const QString& name, double value) {
    char b[8];
    qToLittleEndian(value, b);
    WriteRaw(name, REG_BINARY, FromPod(b, 8));
}

QByteArray TRegistryEx::ReadBinaryData(const QString& name) const {
    std::uint32_t type = 0;
    QByteArray data;
    GetValue(name, type, data);
    // Accepts REG_BINARY and any type outside the six mapped ones, and rejects strings, DWORD and
    // QWORD.
    if (type != REG_BINARY && DataTypeToRegDataEx(type) != rdUnknown) ReadError(name);
    return data;
}

void TRegistryEx::WriteBinaryData(const QString& name, const QByteArray& value) {
    WriteRaw(name, REG_BINARY, value);
}

std::int64_t TRegistryEx::ReadInt64(const QString& name) const {
    std::uint32_t type = 0;
    QByteArray data;
    GetValue(name, type, data);
    if (type != REG_QWORD || data.size() != 8) ReadError(name);
    return qFromLittleEndian<std::int64_t>(data.constData());
}

void TRegistryEx::WriteInt64(const QString& name, std::int64_t value) {
    char b[8];
    qToLittleEndian(value, b);
    WriteRaw(name, REG_QWORD, FromPod(b, 8));
}

void TRegistryEx::ReadStringList(const QString& name, QStringList* list) const {
    if (!list) return;
    // A missing value (-1) or one of at most one byte leaves the list as it was, without clearing
    // it.
    if (GetDataSize(name) <= 1) return;
    std::uint32_t type = 0;
    QByteArray data;
    GetValue(name, type, data);
    if (type != REG_MULTI_SZ) ReadError(name);
    list->clear();
    const QString chars = FromUtf16LE(data);
    QString current;
    // The last character is the list's terminator; it is not walked.
    for (qsizetype i = 0; i + 1 < chars.size(); ++i) {
        // Each NUL ends an item and empty items are skipped. "a\0b\0\0" walks its first four
        // characters and gives "a" and "b".
        if (chars.at(i) != QChar(0)) {
            current += chars.at(i);
        } else {
            if (!current.isEmpty()) list->append(current);
            current.clear();
        }
    }
}

QString TRegistryEx::ReadMultiString(const QString& name) const {
    QStringList lines;
    ReadStringList(name, &lines);
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

void TRegistryEx::WriteStringList(const QString& name, const QStringList& list) {
    QString chars;
    // Empty strings are left out. An empty list becomes a single NUL, which reads back as a
    // cleared, empty list.
    for (const QString& s : list)
        if (!s.isEmpty()) chars += s + QChar(0);
    chars += QChar(0);
    WriteRaw(name, REG_MULTI_SZ, ToUtf16LE(chars, false));
}

void TRegistryEx::WriteMultiString(const QString& name, const QString& text) {
    // Splitting by MultiLineToArray, and then WriteStringList dropping empty lines, means blank
    // lines are not kept.
    WriteStringList(name, MultiLineToArray(text));
}

QString TRegistryEx::ReadStringSmart(const QString& name) const {
    switch (GetDataTypeEx(name)) {
    case rdString:
    case rdExpandString:
        return ReadString(name);
    case rdStringList:
        return ReadMultiString(name);
    default:
        // A missing value is rdUnknown and throws here too.
        ReadError(name);
    }
}

void TRegistryEx::WriteStringSmart(const QString& name, const QString& text) {
    // Inner line breaks make a multi-string; a single one at the very end does not.
    const qsizetype crlf = text.indexOf(QStringLiteral("\r\n"));
    // Only the first CR LF is checked, and it counts when it starts before the last two
    // characters. "a\r\n" stays a string, while "a\r\nb" becomes a multi-string.
    if (crlf >= 0 && crlf + 1 <= text.size() - 2)
        WriteMultiString(name, text);
    else
        WriteString(name, text);
}

} // namespace Quelmar
