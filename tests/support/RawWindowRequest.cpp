/*
 * Connects to a Unix stream socket, writes the bytes unchanged, half-closes the writing side so
 * the server sees the end of the request, and reads a four-byte reply in host byte order.
 */
#include "RawWindowRequest.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quelmar::Testing {

std::int32_t SendRawWindowRequest(const QString& socketPath, const QByteArray& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath);
    // A longer path is cut short, and the zeroed last byte stays as the terminator.
    std::memcpy(address.sun_path, name.constData(),
                std::min<size_t>(name.size(), sizeof address.sun_path - 1));
    std::int32_t reply = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer[4];
        // MSG_WAITALL waits for all four bytes; when fewer arrive, the reply stays 0.
        if (::recv(fd, answer, sizeof answer, MSG_WAITALL) == 4) std::memcpy(&reply, answer, sizeof reply);
    }
    ::close(fd);
    return reply;
}

} // namespace Quelmar::Testing
