#pragma once
// Credential protection. The user's name and password travel and rest only as the credentials text:
// MIME Base64 (76-character lines joined by CR LF) of a protected blob of the UTF-16LE plain text
// "<trimmed user name>\r\n<password>".
//
// Protection is XChaCha20-Poly1305 (IETF) keyed by the machine key file (Paths::MachineKeyFile()), with
// the program folder as associated data, so only programs of this system running from the same folder on
// the same machine, by a user who may read the key (root and the group "quelmar"), can open the text.
//
// Blob, version 1 (1 + 24 + n + 16 bytes for n plain bytes):
//   byte 0        version, 0x01
//   bytes 1..24   random nonce
//   bytes 25..    ciphertext of the n plain bytes followed by the 16-byte authentication tag
// Associated data: the version byte followed by the UTF-16LE bytes of GetEntropyStr() (no terminator).

#include <QByteArray>
#include <QString>
#include <functional>
#include <sys/types.h>

#include "Exceptions.h"
#include "Variant.h"

namespace Quelmar {

// Raised by the raw-data operations; the message says why and never holds key, plain text or blob.
QUELMAR_DECLARE_EXCEPTION(ECryptoError, Exception)

// Class-level operations only; no state. No operation raises except the raw-data ones: every failure is a
// False result (an empty text for the string operations, an empty array for the memory operations), and
// is reported through Security::SetReportHook. Safe on any thread.
class TCryptoHelper {
public:
    TCryptoHelper() = delete;

    // An empty user name gives True and an empty text. Otherwise the text starts empty and becomes the
    // protected "<trimmed user name>\r\n<password>"; the result is that of ProtectString.
    static bool EncryptCredentials(const QString& userName, const QString& password, QString& credentials);
    // An empty (or null) credentials value gives True with both outputs emptied. Otherwise True only when
    // the text opens and holds a non-empty user name before its first CR LF; on False both outputs keep
    // their values.
    static bool DecryptCredentials(const Variant& credentials, QString& userName, QString& password);

    // The text is replaced by its protected MIME Base64 form; an empty text or a failure gives False and
    // an empty text.
    static bool ProtectString(QString& text);
    // The text is replaced by what it protects (line breaks in it are ignored); empty input, text that is
    // not Base64 or does not open gives False and an empty text.
    static bool UnprotectString(QString& text);

    // The blob of count bytes; empty for a count of zero or on failure.
    static QByteArray ProtectMemory(const void* buffer, qsizetype count);
    static QByteArray UnprotectMemory(const void* buffer, qsizetype count);

    // The blob layout above; raise ECryptoError (unreadable key, unknown program folder, damaged blob,
    // another key or another program folder).
    static void ProtectRawData(const QByteArray& data, QByteArray& out);
    static void UnprotectRawData(const QByteArray& data, QByteArray& out);

    // The folder of the running program's executable, without a trailing "/"; empty when unknown.
    static QString GetEntropyStr();
};

namespace Security {

// Creates the machine key unless one is there: 32 random bytes, mode 0640, group "quelmar" when that
// group exists, else root's group. The file is written and flushed under a temporary name and linked into
// place, so it appears whole or not at all and never replaces a key that another process put there first.
// Creates the data folder (0755) when missing. Only the service at its start and the set-up step call it,
// as root; readers never create the key. True when a well-formed key is in place; otherwise False with
// the reason in error (an existing malformed key, or a symbolic link, is left as it is).
bool CreateMachineKey(QString* error = nullptr);

// The group of what the manager's users may read (the machine key, the service's pipe): "quelmar" when
// that group exists, else root's primary group.
gid_t ClientsGroup();

// Where failures of the credential protection are reported (one line each, never a secret). Until the
// logging connects here, they go to stderr. A null hook restores stderr.
void SetReportHook(std::function<void(const QString&)> hook);

} // namespace Security

} // namespace Quelmar
