#pragma once
// The registry class of the system: typed values kept as type code plus raw bytes (strings UTF-16LE),
// with 64-bit integers, multi-string values and the "smart" string rule used for every text setting.
// HKEY_LOCAL_MACHINE is a file-backed store under the data folder; other roots have no store here.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include "Exceptions.h"
#include "RTLHelpers.h"
#include "RegistryStore.h"

namespace Quelmar {

using HKEY = std::uint32_t;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_RESOURCE_LIST = 8;
inline constexpr std::uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr std::uint32_t REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr std::uint32_t REG_QWORD = 11;

// The longest value name the Windows registry takes; a longer one fails to be written.
inline constexpr qsizetype MaxValueNameChars = 16383;

QUELMAR_ENUM(TRegDataTypeEx, std::uint8_t, rdUnknown, rdString, rdExpandString, rdInteger, rdBinary, rdInt64,
             rdStringList)

struct TRegDataInfoEx {
    TRegDataTypeEx RegData = rdUnknown;
    std::int32_t DataSize = 0;
};

// Text as UTF-16LE bytes, and back (an odd last byte is ignored).
QByteArray ToUtf16LE(const QString& text, bool withTerminator);
QString FromUtf16LE(const QByteArray& bytes);

class TRegistryEx {
public:
    explicit TRegistryEx(std::uint32_t access = KEY_ALL_ACCESS);
    TRegistryEx(const TRegistryEx&) = delete;
    TRegistryEx& operator=(const TRegistryEx&) = delete;

    HKEY RootKey() const { return FRootKey; }
    void SetRootKey(HKEY root);
    std::uint32_t Access() const { return FAccess; }
    void SetAccess(std::uint32_t access) { FAccess = access; }
    QString CurrentPath() const { return FCurrentPath; }
    bool HasCurrentKey() const { return !FCurrentFolder.isEmpty(); }

    // A key path starting with "\" is absolute, otherwise relative to the open key.
    bool OpenKey(const QString& key, bool canCreate);
    bool OpenKeyReadOnly(const QString& key);
    void CloseKey();
    bool KeyExists(const QString& key) const;
    bool CreateKey(const QString& key);
    bool DeleteKey(const QString& key);
    QStringList GetKeyNames() const;
    QStringList GetValueNames() const;
    bool HasSubKeys() const;
    bool ValueExists(const QString& name) const;
    bool DeleteValue(const QString& name);

    // Runs the writes (value writes and deletions of the open key) on one copy of the key's values, held
    // under the key's lock and written back once, with one atomic replace; reads of this object see the
    // copy meanwhile. When writes raises, what it changed before is written and the error goes on to the
    // caller. Raises the "Failed to set data" error of the first changed value when the copy cannot be
    // written; nothing of it is then written. Nothing is written when writes changed nothing.
    void Update(const std::function<void()>& writes);

    static TRegDataTypeEx DataTypeToRegDataEx(std::uint32_t registryType);
    static std::uint32_t RegDataToDataTypeEx(TRegDataTypeEx type);

    bool GetDataInfoEx(const QString& name, TRegDataInfoEx& info) const;
    TRegDataTypeEx GetDataTypeEx(const QString& name) const;
    // Byte size of a value, -1 when it cannot be queried.
    int GetDataSize(const QString& name) const;
    int GetDataEx(const QString& name, void* buffer, int size, TRegDataTypeEx& type) const;
    void PutDataEx(const QString& name, const void* buffer, int size, TRegDataTypeEx type);

    // Type code and bytes exactly as stored; False when the value cannot be queried.
    bool ReadRaw(const QString& name, std::uint32_t& type, QByteArray& data) const;
    void WriteRaw(const QString& name, std::uint32_t type, const QByteArray& data);

    QString ReadString(const QString& name) const;
    void WriteString(const QString& name, const QString& value);
    void WriteExpandString(const QString& name, const QString& value);
    std::int32_t ReadInteger(const QString& name) const;
    void WriteInteger(const QString& name, std::int32_t value);
    bool ReadBool(const QString& name) const;
    void WriteBool(const QString& name, bool value);
    double ReadFloat(const QString& name) const;
    void WriteFloat(const QString& name, double value);
    QByteArray ReadBinaryData(const QString& name) const;
    void WriteBinaryData(const QString& name, const QByteArray& value);
    std::int64_t ReadInt64(const QString& name) const;
    void WriteInt64(const QString& name, std::int64_t value);

    void ReadStringList(const QString& name, QStringList* list) const;
    QString ReadMultiString(const QString& name) const;
    void WriteStringList(const QString& name, const QStringList& list);
    void WriteMultiString(const QString& name, const QString& text);
    QString ReadStringSmart(const QString& name) const;
    void WriteStringSmart(const QString& name, const QString& text);

private:
    QString RootFolder() const;
    QString ResolveFolder(const QString& key, QString* path = nullptr) const;
    bool DoOpenKey(const QString& key, bool canCreate, bool readOnly);
    // The value's type and bytes; raises the "Failed to get data" error when it cannot be queried.
    void GetValue(const QString& name, std::uint32_t& type, QByteArray& data) const;
    [[noreturn]] void ReadError(const QString& name) const;
    // Applies a change of the named value to the open key's values: to the copy of an update, else by
    // read-modify-write. The change returns False when it changed nothing.
    bool Change(const QString& name, const std::function<bool(RegistryStore::Values&)>& change);

    // The copy of the key's values while an update runs.
    struct TBatch {
        RegistryStore::Values& Values;
        std::optional<QString> FirstChanged;
    };

    HKEY FRootKey = HKEY_CURRENT_USER;
    std::uint32_t FAccess;
    QString FCurrentFolder;
    QString FCurrentPath;
    bool FReadOnly = false;
    TBatch* FBatch = nullptr;
};

} // namespace Quelmar
