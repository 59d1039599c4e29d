#pragma once
// Support for the tests of the pipe server: a server under a private QUELMAR_ROOT whose events are logged as
// the service module logs them, and raw clients for byte-exact checks.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Paths.h"
#include "QuelmarNTService.Notifications.h"
#include "ServiceTestSupport.h"

namespace Quelmar::Testing {

// A raw client of the pipe (blocking, close-on-exec); -1 with errno when it cannot connect.
inline int ConnectRaw() {
    const QByteArray path = QFile::encodeName(Paths::PipeSocket());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// Up to n bytes: fewer when the end, an error or the guard time comes first.
inline QByteArray ReadBytes(int fd, qsizetype n, int guardMs = Guard) {
    QByteArray bytes;
    char chunk[65536];
    while (bytes.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, guardMs) <= 0) break;
        const ssize_t got = ::recv(fd, chunk, std::min<std::size_t>(sizeof chunk, n - bytes.size()), 0);
        if (got <= 0) break;
        bytes.append(chunk, got);
    }
    return bytes;
}

// Whether the server closed the raw client (end of file within the guard time, after any data).
inline bool ReadsEnd(int fd, int guardMs = Guard) {
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, guardMs) <= 0) return false;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        if (got < 0) return false;
    }
}

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override { LogPipeServerEvents(FServer, FLog); }

    // Serves the main thread until the server has logged the line this many times.
    bool WaitLogged(const QString& line, qsizetype count) {
        return ProcessEventsUntil([&] { return FLog->Count(line) >= count; });
    }

    ScopedRoot FRoot;
    std::shared_ptr<TRecordingLogger> FLog = std::make_shared<TRecordingLogger>();
    // After the root: it stops before the root goes.
    TPipeServer FServer;
};

} // namespace Quelmar::Testing
