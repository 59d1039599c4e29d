/*
 * Turns pipe records into bytes and back. Encode writes the 8-byte header followed by the UTF-16LE
 * text. GetFromStream takes everything left in a stream as one record and reads the header through
 * a zero-padding reader, so a short record is never read past its bytes.
 */
#include "Quelmar.IPC.Messages.h"

#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <limits>
#include <new>

#include "RegistryEx.h"

namespace Quelmar {

namespace {

// The 32-bit little-endian integer at the offset; bytes beyond the buffer count as zero.
std::int32_t ReadInt32(const QByteArray& buffer, qsizetype offset) {
    // Missing bytes stay zero; with a 6-byte buffer, offset 4 reads bytes 4 and 5 followed by two
    // zeros.
    char bytes[4] = {};
    for (qsizetype i = 0; i < 4 && offset + i < buffer.size(); ++i)
        bytes[i] = buffer[offset + i];
    return qFromLittleEndian<qint32>(bytes);
}

} // namespace

QByteArray TPipeMessage::Encode(std::int32_t code, const QString& value) {
    // Keeps value.size() * 2, plus the header and the terminator, within int32, so the length cast
    // below cannot overflow.
    if (value.size() > (std::numeric_limits<std::int32_t>::max() - HeaderSize - TerminatorSize) / 2)
        throw EOutOfMemory(QStringLiteral("Text too long for a pipe message"));
    const QByteArray text = ToUtf16LE(value, true);
    QByteArray record(HeaderSize, Qt::Uninitialized);
    qToLittleEndian<qint32>(code, record.data());
    // ValueSize counts two bytes per UTF-16 unit; for example, "ab" gives 4.
    qToLittleEndian<qint32>(static_cast<std::int32_t>(value.size() * 2), record.data() + 4);
    return record + text;
}

TServiceMessage TServiceMessage::GetFromStream(QIODevice& stream) {
    const qint64 n = stream.size() - stream.pos();
    QByteArray buffer;
    // A failed allocation leaves buffer empty, so it raises the same error below as a stream with
    // nothing left.
    try {
        if (n > 0) buffer = QByteArray(n, '\0');
    } catch (const std::bad_alloc&) {
    }
    if (buffer.isEmpty()) throw EOutOfMemory(QStringLiteral("Cannot allocate memory for pipe message"));
    if (stream.read(buffer.data(), n) != n) throw EReadError(QStringLiteral("Stream read error"));

    TServiceMessage message;
    message.Code = static_cast<COMResultCode>(ReadInt32(buffer, 0));
    const qint64 valueSize = ReadInt32(buffer, 4);
    // Trims to the bytes actually read: with n = 12 and ValueSize 6, four bytes (two units) are
    // kept, and a negative ValueSize keeps none.
    const qint64 present = std::min<qint64>(valueSize, n - TPipeMessage::HeaderSize);
    if (present > 0) message.Value = FromUtf16LE(buffer.mid(TPipeMessage::HeaderSize, present));
    return message;
}

} // namespace Quelmar
