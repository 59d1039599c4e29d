/*
 * Connects to the service's broadcast socket without blocking, accepts it only after checking the
 * peer's uid, and splits the byte stream into records for MessageReceived. Connect sets FSocket,
 * FBuffer, FSkip and a read notifier; ReadAvailable drains the socket on each notification and
 * feeds TakeRecord, which frames records by the little-endian length at offset 4 and discards
 * oversized ones through FSkip. Disconnect resets that state, and Drop adds Error and
 * Disconnected.
 */
#include "PipeClient.h"

#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Paths.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

// The only peers trusted to speak for the service.
bool TrustedPeer(uid_t uid) {
    // Root is accepted whatever the prefix.
    if (uid == 0) return true;
    const QString root = Paths::Root();
    struct stat st {};
    // Any other uid passes only when a prefix is set and that uid owns the prefix folder; with no
    // prefix, only uid 0 passes.
    return !root.isEmpty() && ::stat(QFile::encodeName(root).constData(), &st) == 0 && st.st_uid == uid;
}

} // namespace

TPipeClient::TPipeClient(QObject* parent) : QObject(parent) {
    qRegisterMetaType<TServiceMessage>();
}

TPipeClient::~TPipeClient() {
    Disconnect();
}

bool TPipeClient::Connect() {
    if (IsConnected()) return true;
    const QByteArray path = QFile::encodeName(Paths::PipeSocket());
    sockaddr_un address{};
    // The path must leave room for the terminating NUL, which the zeroed sun_path already holds
    // after the copy.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);

    // Non-blocking, so a server with a full backlog refuses at once instead of holding the caller.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED reports the uid of the process that created the listening socket; a failing
    // query is rejected like an untrusted uid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !TrustedPeer(peer.uid)) {
        ::close(fd);
        emit Error(QStringLiteral("The pipe \"%1\" is not served by the service (uid %2)")
                       .arg(QFile::decodeName(path))
                       .arg(peer.uid));
        return false;
    }
    FSocket = fd;
    FBuffer.clear();
    FSkip = 0;
    // The notifier is a child of this object, and Disconnect deletes it before closing the
    // descriptor.
    FNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TPipeClient::ReadAvailable);
    return true;
}

void TPipeClient::Disconnect() {
    if (!IsConnected()) return;
    delete FNotifier;
    FNotifier = nullptr;
    ::close(FSocket);
    FSocket = -1;
    FBuffer.clear();
    FSkip = 0;
}

void TPipeClient::Drop(const QString& error) {
    Disconnect();
    if (!error.isEmpty()) emit Error(error);
    emit Disconnected();
}

bool TPipeClient::TakeRecord(QByteArray& record) {
    for (;;) {
        if (FSkip > 0) {
            // Discards as much of the oversized record as has arrived; the rest is dropped by
            // later calls until FSkip reaches zero.
            const qsizetype n = static_cast<qsizetype>(std::min<std::uint64_t>(FSkip, FBuffer.size()));
            FBuffer.remove(0, n);
            FSkip -= n;
            if (FSkip > 0) return false;
        }
        if (FBuffer.size() < TPipeMessage::HeaderSize) return false;
        // The length field is read unsigned: a negative one announces a record too large, not a short one.
        const std::uint64_t size = TPipeMessage::HeaderSize + TPipeMessage::TerminatorSize +
                                   std::uint64_t{qFromLittleEndian<quint32>(FBuffer.constData() + 4)};
        if (size > static_cast<std::uint64_t>(TPipeMessage::MaxRecordSize)) {
            // The skip covers the whole record, including the bytes already buffered, which the
            // next loop pass removes.
            FSkip = size;
            continue;
        }
        if (static_cast<std::uint64_t>(FBuffer.size()) < size) return false;
        // The record handed out keeps its header and terminator, as TServiceMessage::GetFromStream
        // reads them.
        record = FBuffer.left(static_cast<qsizetype>(size));
        FBuffer.remove(0, static_cast<qsizetype>(size));
        return true;
    }
}

void TPipeClient::ReadAvailable() {
    // Detects a handler that deleted this client while a message was being emitted.
    const QPointer<TPipeClient> self(this);
    char chunk[65536];
    for (;;) {
        if (!IsConnected()) return;
        const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
        // An orderly close emits Disconnected without an Error.
        if (n == 0) return Drop(QString());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket is drained; the notifier calls again when more bytes arrive.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Drop(
                QStringLiteral("Reading the service's pipe failed: %1").arg(TShell::GetSystemMessage(errno)));
        }
        FBuffer.append(chunk, n);
        QByteArray record;
        while (TakeRecord(record)) {
            QBuffer stream(&record);
            stream.open(QIODevice::ReadOnly);
            emit MessageReceived(TServiceMessage::GetFromStream(stream));
            // A handler that deleted or disconnected the client ends the loop before any further
            // member is touched.
            if (!self || !IsConnected()) return;
        }
    }
}

} // namespace Quelmar
