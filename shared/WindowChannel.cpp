/*
 * Carries window messages between processes of one user over Unix stream sockets, one socket per
 * window class. A sender connects, checks that the peer runs under its own effective uid, writes a
 * 20-byte little-endian header plus data and waits for a four-byte reply, all within one deadline.
 * The server takes the socket under a file lock, accepts only same-uid peers and buffers each
 * connection until its request is whole. It then calls the handler, writes the reply and closes
 * the connection. Each open connection lives in FPeers by descriptor, and Finish is where one is
 * answered and removed.
 */
#include "WindowChannel.h"

#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "RegistryEx.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

// The header: this magic at offset 0, then message at 4, wParam at 8, lParam at 12 and the data
// length at 16, giving HeaderSize 20.
constexpr char Magic[4] = {'Q', 'W', 'C', '1'};
constexpr int HeaderSize = 20;

// A path of sizeof sun_path bytes or more is refused, so the zeroed address always keeps a
// terminating NUL after the copied bytes.
bool MakeAddress(const QString& path, sockaddr_un& address) {
    const QByteArray local = QFile::encodeName(path);
    if (path.isEmpty() || local.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::copy(local.begin(), local.end(), address.sun_path);
    return true;
}

// A connected non-blocking socket, -1 when nobody accepts at the path.
int ConnectTo(const QString& path) {
    sockaddr_un address;
    if (!MakeAddress(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Any connect failure gives -1, so callers treat it as no window of the class.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uid_t PeerUid(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // On failure the result is (uid_t)-1, which the comparisons with geteuid() reject.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.uid : static_cast<uid_t>(-1);
}

std::int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock, so a change of the wall clock does not move the deadlines.
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the event until the deadline; False on time-out or error.
bool WaitFor(int fd, short event, std::int64_t deadline) {
    for (;;) {
        const std::int64_t left = deadline - NowMs();
        // A poll that times out loops back here and ends with false; after EINTR the wait resumes
        // with the time that is left.
        if (left <= 0) return false;
        pollfd p{fd, event, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

std::int32_t Exchange(int fd, const QByteArray& request) {
    // One deadline covers both sending and receiving, so the whole exchange takes at most
    // SendTimeoutMs.
    const std::int64_t deadline = NowMs() + WindowChannel::SendTimeoutMs;
    for (qsizetype sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE; a zero or any
        // other error ends the exchange with 0.
        const ssize_t n = ::send(fd, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline))
            continue;
        else
            return 0;
    }
    char reply[4];
    for (size_t got = 0; got < sizeof reply;) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n > 0)
            got += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLIN, deadline))
            continue;
        else
            return 0; // closed without a (whole) reply, or no reply in time
    }
    // A genuine reply of 0 cannot be told apart from a failed exchange.
    return qFromLittleEndian<qint32>(reply);
}

} // namespace

QString TWindowRequest::Text() const {
    const QString text = FromUtf16LE(Data);
    // Cut at the first zero character, such as the terminator SendCopyData appends.
    const qsizetype nul = text.indexOf(QChar(0));
    return nul >= 0 ? text.left(nul) : text;
}

namespace WindowChannel {

QString Folder() {
    const QString temp = TShell::GetTempPath();
    if (temp.isEmpty()) return QString();
    const QString folder = temp + QStringLiteral("window");
    const QByteArray local = QFile::encodeName(folder);
    ::mkdir(local.constData(), 0700);
    struct stat st {};
    // lstat does not follow links, so a symbolic link, a non-directory, a folder of another user
    // or one with any group or other permission bit gives an empty result.
    if (::lstat(local.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return QString();
    return folder + QLatin1Char('/');
}

QString SocketPath(const QString& className) {
    // Names that would leave the folder or cut the path short are refused.
    if (className.isEmpty() || className == QLatin1String(".") || className == QLatin1String("..") ||
        className.contains(QLatin1Char('/')) || className.contains(QChar(0)))
        return QString();
    const QString folder = Folder();
    return folder.isEmpty() ? QString() : folder + className;
}

bool WindowExists(const QString& className) {
    const int fd = ConnectTo(SocketPath(className));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::int32_t SendMessage(const QString& className, std::uint32_t message, std::uint32_t wParam,
                         std::uint32_t lParam, const QByteArray& data) {
    // Checked before connecting, so an oversized request never reaches a server.
    if (static_cast<std::uint64_t>(data.size()) > MaxData) return 0;
    const int fd = ConnectTo(SocketPath(className));
    if (fd < 0) return 0;
    std::int32_t reply = 0;
    // A socket of another user at this path gets no request, and the reply stays 0.
    if (PeerUid(fd) == ::geteuid()) {
        QByteArray request(Magic, sizeof Magic);
        request.resize(HeaderSize);
        qToLittleEndian<quint32>(message, request.data() + 4);
        qToLittleEndian<quint32>(wParam, request.data() + 8);
        qToLittleEndian<quint32>(lParam, request.data() + 12);
        qToLittleEndian<quint32>(static_cast<quint32>(data.size()), request.data() + 16);
        reply = Exchange(fd, request + data);
    }
    ::close(fd);
    return reply;
}

std::int32_t SendCopyData(const QString& className, std::uint32_t dwData, const QString& text) {
    // wParam is always 0 and lParam carries dwData.
    return SendMessage(className, WM_COPYDATA, 0, dwData, ToUtf16LE(text, true));
}

} // namespace WindowChannel

// One connection until its reply. Its notifier and timer may be the very senders whose signal is being
// handled when it goes, so they are silenced at once and deleted later.
struct TWindowChannelServer::TPeer {
    QSocketNotifier* Notifier = nullptr;
    QTimer* Timer = nullptr;
    QByteArray Buffer;
    ~TPeer() {
        Notifier->setEnabled(false);
        Notifier->disconnect();
        Notifier->deleteLater();
        Timer->stop();
        Timer->disconnect();
        Timer->deleteLater();
    }
};

TWindowChannelServer::TWindowChannelServer(const QString& className, THandler handler, QObject* parent)
    : QObject(parent), FClassName(className), FHandler(std::move(handler)) {}

TWindowChannelServer::~TWindowChannelServer() {
    Close();
}

bool TWindowChannelServer::Fail(const QString& error) {
    FError = error;
    return false;
}

bool TWindowChannelServer::Listen() {
    // Calling Listen again while listening changes nothing.
    if (IsListening()) return true;
    FPath = WindowChannel::SocketPath(FClassName);
    sockaddr_un address;
    if (!MakeAddress(FPath, address))
        return Fail(QStringLiteral("No window channel for the class \"%1\": the folder is not usable")
                        .arg(FClassName));

    // The check for a live window and the replacement of a stale socket are one step for every process.
    const int lock = ::open(QFile::encodeName(FPath + QStringLiteral(".lock")).constData(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // flock waits while another process holds the lock, so that process finishes its live check
    // and bind before this one starts.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        const int err = errno;
        if (lock >= 0) ::close(lock);
        return Fail(QStringLiteral("Cannot lock the window channel \"%1\": %2")
                        .arg(FPath, TShell::GetSystemMessage(err)));
    }
    // The lock file is closed, and the lock released, on every return from Listen.
    const auto unlock = qScopeGuard([lock] { ::close(lock); });

    // A successful connect means a live server; otherwise the socket file is stale and is removed
    // before binding.
    if (const int live = ConnectTo(FPath); live >= 0) {
        ::close(live);
        return Fail(QStringLiteral("A window of the class \"%1\" exists already").arg(FClassName));
    }
    ::unlink(address.sun_path);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct stat st {};
    // The lstat records the device and inode of the new socket file for Close.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, 16) != 0 ||
        ::lstat(address.sun_path, &st) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return Fail(QStringLiteral("Cannot listen on the window channel \"%1\": %2")
                        .arg(FPath, TShell::GetSystemMessage(err)));
    }
    FSocket = fd;
    FDevice = st.st_dev;
    FInode = st.st_ino;
    FError.clear();
    // The notifier on the listening socket runs Accept for each burst of incoming connections.
    FNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TWindowChannelServer::Accept);
    return true;
}

void TWindowChannelServer::Close() {
    if (!IsListening()) return;
    // FPeers is emptied first, so any callback still queued for a peer finds nothing; each peer is
    // destroyed, disabling its notifier, before its descriptor is closed.
    for (auto& [fd, peer] : std::exchange(FPeers, {})) {
        peer.reset();
        ::close(fd);
    }
    delete FNotifier;
    FNotifier = nullptr;
    ::close(FSocket);
    FSocket = -1;
    struct stat st {};
    const QByteArray local = QFile::encodeName(FPath);
    // Another server may have replaced the file since, so it is removed only when device and inode
    // still match the file this server made.
    if (::lstat(local.constData(), &st) == 0 && st.st_dev == FDevice && st.st_ino == FInode)
        ::unlink(local.constData());
}

void TWindowChannelServer::Accept() {
    for (;;) {
        // Accepts until the queue is empty (EAGAIN) or any error occurs.
        const int fd = ::accept4(FSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (PeerUid(fd) != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto peer = std::make_unique<TPeer>();
        peer->Notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(peer->Notifier, &QSocketNotifier::activated, this, [this, fd] { Read(fd); });
        peer->Timer = new QTimer(this);
        peer->Timer->setSingleShot(true);
        // A request not whole within RequestTimeoutMs is answered with 0 and closed.
        connect(peer->Timer, &QTimer::timeout, this, [this, fd] { Finish(fd, 0); });
        peer->Timer->start(WindowChannel::RequestTimeoutMs);
        FPeers[fd] = std::move(peer);
    }
}

void TWindowChannelServer::Read(int fd) {
    const auto it = FPeers.find(fd);
    // The peer may already be finished, for example by its timer.
    if (it == FPeers.end()) return;
    QByteArray& buffer = it->second->Buffer;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A return of zero means the sender closed the connection early.
        if (n <= 0) return Finish(fd, 0); // the request ended before it was whole
        buffer.append(chunk, n);
        if (buffer.size() < HeaderSize) continue;
        // The magic is checked only once the whole header is buffered.
        if (!buffer.startsWith(QByteArray(Magic, sizeof Magic))) return Finish(fd, 0);
        const quint32 size = qFromLittleEndian<quint32>(buffer.constData() + 16);
        // More bytes than announced breaks the one-request rule: with a length of 10, a 31-byte
        // buffer is refused.
        if (size > WindowChannel::MaxData || buffer.size() > HeaderSize + qsizetype{size})
            return Finish(fd, 0);
        if (buffer.size() < HeaderSize + qsizetype{size}) continue;

        TWindowRequest request;
        request.Message = qFromLittleEndian<quint32>(buffer.constData() + 4);
        request.WParam = qFromLittleEndian<quint32>(buffer.constData() + 8);
        request.LParam = qFromLittleEndian<quint32>(buffer.constData() + 12);
        request.Data = buffer.mid(HeaderSize);
        // Notifier and timer are stopped before the handler runs, so no further read or time-out
        // can finish this peer while the handler is running.
        it->second->Notifier->setEnabled(false);
        it->second->Timer->stop();
        // The handler may destroy the server; the guard keeps Finish from touching a deleted
        // object.
        const QPointer<TWindowChannelServer> self(this);
        std::int32_t reply = 0;
        try {
            if (FHandler) reply = FHandler(request);
        } catch (...) {
            if (self) Finish(fd, 0);
            // The sender still gets 0 before the exception goes on to the caller.
            throw;
        }
        if (self) Finish(fd, reply);
        return;
    }
}

void TWindowChannelServer::Finish(int fd, std::int32_t reply) {
    const auto it = FPeers.find(fd);
    if (it == FPeers.end()) return;
    char bytes[4];
    qToLittleEndian<qint32>(reply, bytes);
    // A fresh socket's buffer takes four bytes at once; a peer that is gone just misses its reply.
    (void)::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    // Erasing destroys the TPeer, whose destructor silences its notifier before the descriptor is
    // closed below.
    FPeers.erase(it);
    ::close(fd);
}

} // namespace Quelmar
