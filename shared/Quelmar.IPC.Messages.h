#pragma once
// One broadcast on the service's pipe: its byte layout, the service's encoder and the clients' decoder.

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "Quelmar.IPC.Core.h"

class QIODevice;

namespace Quelmar {

// Layout of one record, all integers little-endian:
//   0  int32  Code       a COMResultCode
//   4  int32  ValueSize  byte length of the text (2 x its UTF-16 units)
//   8  ...    Value      the text in UTF-16LE, no terminator
//   8 + ValueSize        two zero bytes, not counted in ValueSize
struct TPipeMessage {
    static constexpr int HeaderSize = 8;
    static constexpr int TerminatorSize = 2;
    // Clients drop a record longer than this.
    static constexpr std::int64_t MaxRecordSize = 10240000;

    // The whole record: ValueSize + 10 bytes. Raises EOutOfMemory when the text is too long for ValueSize.
    static QByteArray Encode(std::int32_t code, const QString& value);
};

// One decoded record, handed by value to the clients' handlers.
struct TServiceMessage {
    COMResultCode Code = rcUndefined;
    QString Value;

    // Decodes the bytes from the stream's position to its end and leaves the stream there. Never reads past
    // those bytes: header bytes missing from a short record count as zero, and the text is cut to the bytes
    // present (an odd last byte dropped). No bytes left raises EOutOfMemory "Cannot allocate memory for pipe
    // message"; a failed read raises EReadError.
    static TServiceMessage GetFromStream(QIODevice& stream);
};

} // namespace Quelmar
