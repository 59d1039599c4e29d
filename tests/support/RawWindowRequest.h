#pragma once
// For tests of malformed window-channel requests: bytes sent as they stand.

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace Quelmar::Testing {

// Sends the bytes to a window socket, ends the writing side and returns the reply; 0 when none comes.
std::int32_t SendRawWindowRequest(const QString& socketPath, const QByteArray& bytes);

} // namespace Quelmar::Testing
