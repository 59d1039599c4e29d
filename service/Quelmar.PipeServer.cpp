/*
 * Runs a one-way broadcast server on a Unix stream socket. Start places the socket and starts a
 * server thread that polls an eventfd, the listener and every client, while Broadcast may be
 * called from any thread. Each record is copied once into a shared buffer that each client's queue
 * refers to. Broadcast writes what a socket takes at once and leaves the rest to the server
 * thread's POLLOUT handling. Failures only mark a client Gone under FLock; the server thread alone
 * reaps, closes and reports, running the events outside the lock, and Stop joins it before
 * CloseAll releases descriptors and the socket file.
 */
#include "Quelmar.PipeServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "Paths.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.Security.h"

namespace Quelmar {

namespace {

// How long the listener rests after the process ran out of descriptors or memory, instead of spinning.
constexpr int AcceptPauseMs = 100;

// The client went away while a record was on its way: its end, not a failure of ours.
bool PeerClosed(int error) {
    return error == EPIPE || error == ECONNRESET;
}

// Fails when the path and its terminating NUL do not fit in sun_path (108 bytes on Linux: a
// 107-byte path fits, a 108-byte one does not); zeroing the address first supplies the NUL.
bool MakeAddress(const QByteArray& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    return true;
}

// Steady clock, so the accept pause is not stretched or cut short by changes to the wall clock.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// One connection: its socket, the peer's uid from SO_PEERCRED for the per-user limit, and the
// bytes still owed to it. Its fields change under FLock, by Broadcast on any thread and by the
// server thread.
struct TPipeServer::TClient {
    int Fd = -1;
    uid_t Uid = 0;
    // Records not yet sent whole, oldest first; Offset bytes of the first one are sent.
    std::deque<TBuffer> Queue;
    qsizetype Offset = 0;
    // The queued records' sizes summed, less Offset; this is what MaxUnsentBytes is checked
    // against.
    std::int64_t Unsent = 0;
    // To be dropped by the server thread, after an error (Error) or an orderly close (Error 0).
    bool Gone = false;
    int Error = 0;

    // Frees the queue at once so the shared buffers can go, but leaves the socket open until Reap
    // closes it on the server thread. EPIPE and ECONNRESET become Error 0, so Reap reports only a
    // disconnect for them.
    void Drop(int error) {
        Gone = true;
        Error = PeerClosed(error) ? 0 : error;
        Queue.clear();
        Offset = 0;
        Unsent = 0;
    }
};

TPipeServer::TPipeServer() = default;

TPipeServer::~TPipeServer() {
    Stop();
}

// A second Start while active returns true and does nothing. If the eventfd fails, CloseAll undoes
// Listen, closing the listener and removing the placed socket file.
bool TPipeServer::Start() {
    if (FActive) return true;
    int error = 0;
    if (!Listen(error)) {
        if (OnPipeError) OnPipeError(error);
        return false;
    }
    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0) {
        error = errno;
        CloseAll();
        if (OnPipeError) OnPipeError(error);
        return false;
    }
    // Reset before the thread starts, since an earlier Stop left FStopping set.
    FStopping = false;
    FPauseAcceptUntilMs = 0;
    FActive = true;
    FThread = std::thread([this] { Run(); });
    return true;
}

bool TPipeServer::Listen(int& error) {
    const QFileInfo info(Paths::PipeSocket());
    const QByteArray folder = QFile::encodeName(info.path());
    const QByteArray name = QFile::encodeName(info.fileName());
    const auto fail = [&error](int code) {
        error = code;
        return false;
    };

    // Creates only the parents; the socket's own folder is made next so an existing one is
    // accepted and its owner and mode are checked.
    QDir().mkpath(QFileInfo(info.path()).path());
    if (::mkdir(folder.constData(), 0755) != 0 && errno != EEXIST) return fail(errno);
    // Whoever may change this folder could swap the socket: it must be the service's own, never a link.
    const FileHelpers::TFd dir(FileHelpers::OpenFolder(info.path()));
    // ELOOP and ENOTDIR from opening the folder are reported as EPERM, the same as a folder owned
    // by another user.
    if (!dir.Ok()) return fail(errno == ELOOP || errno == ENOTDIR ? EPERM : errno);
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) return fail(errno);
    if (st.st_uid != ::geteuid()) return fail(EPERM);
    // Only the permission bits are compared; a folder already at 0755 is left alone.
    if ((st.st_mode & 07777) != 0755 && ::fchmod(dir.Get(), 0755) != 0) return fail(errno);

    sockaddr_un address{};
    if (!MakeAddress(folder + '/' + name, address)) return fail(ENAMETOOLONG);
    {
        // A server that answers is alive and keeps its socket; one that does not left it behind.
        const FileHelpers::TFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!probe.Ok()) return fail(errno);
        // A successful connect, or EAGAIN from a listener with a full backlog, means a live
        // server. Any other failure, such as a refused connection or no file, lets the rename
        // below replace what is there.
        if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
            errno == EAGAIN)
            return fail(EADDRINUSE);
    }

    // Bound and given its mode under a name of its own, then renamed: the pipe's name never shows a socket
    // with other permissions.
    const QByteArray temp =
        '.' + name + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    // The random 64-bit hex suffix keeps the temporary name apart from any leftover one, and the
    // leading dot hides it from plain listings.
    sockaddr_un tempAddress{};
    if (!MakeAddress(folder + '/' + temp, tempAddress)) return fail(ENAMETOOLONG);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(errno);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&tempAddress), sizeof tempAddress) != 0) {
        const int code = errno;
        ::close(listener);
        return fail(code);
    }
    // Each step runs only if the ones before it succeeded, so errno is that of the first failure.
    // The mode is set before listen and rename; the chown is skipped when the group already
    // matches or the process is not root.
    const gid_t group = Security::ClientsGroup();
    // A server that is not root cannot give its socket away; it keeps its own group.
    const bool ok =
        ::fchmodat(dir.Get(), temp.constData(), 0660, 0) == 0 &&
        ::fstatat(dir.Get(), temp.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_gid == group || ::geteuid() != 0 ||
         ::fchownat(dir.Get(), temp.constData(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) == 0) &&
        ::listen(listener, SOMAXCONN) == 0 &&
        ::renameat(dir.Get(), temp.constData(), dir.Get(), name.constData()) == 0 &&
        ::fstatat(dir.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // The temporary name is removed and the listener closed before the errno is reported.
    if (!ok) {
        const int code = errno;
        ::unlinkat(dir.Get(), temp.constData(), 0);
        ::close(listener);
        return fail(code);
    }
    FListener = listener;
    // The placed file's device and inode let CloseAll remove only this socket, not one a later
    // server has renamed over it.
    FSocketDev = st.st_dev;
    FSocketIno = st.st_ino;
    return true;
}

void TPipeServer::Stop() {
    {
        std::lock_guard lock(FLock);
        // Cleared under FLock, so a Broadcast already holding the lock finishes first and any
        // later one sees the server inactive.
        FActive = false;
    }
    // Without a thread there is nothing more to do: a Start that failed after Listen already ran
    // CloseAll.
    if (!FThread.joinable()) return;
    // The server thread checks FStopping after poll returns; the eventfd write makes poll return
    // even when nothing else happens.
    FStopping = true;
    Wake();
    FThread.join();
    // Only after join, so the thread never polls a closed or reused descriptor.
    CloseAll();
}

void TPipeServer::CloseAll() {
    std::lock_guard lock(FLock);
    for (const auto& client : FClients)
        ::close(client->Fd);
    FClients.clear();
    if (FListener >= 0) {
        ::close(FListener);
        FListener = -1;
        // Only our own socket: a later server may already have put its own in place.
        const QByteArray path = QFile::encodeName(Paths::PipeSocket());
        struct stat st {};
        // lstat compares a link at the path as itself, never what it points to.
        if (::lstat(path.constData(), &st) == 0 && st.st_dev == FSocketDev && st.st_ino == FSocketIno)
            ::unlink(path.constData());
    }
    if (FWake >= 0) {
        ::close(FWake);
        FWake = -1;
    }
}

void TPipeServer::Wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
}

void TPipeServer::NotifyClient(std::int32_t code, const QString& msg) {
    if (!FActive) return;
    // The room for text in one record, halved: the check allows two bytes per character and
    // rejects a long message before any encoding is tried.
    constexpr qsizetype MaxChars =
        (TPipeMessage::MaxRecordSize - TPipeMessage::HeaderSize - TPipeMessage::TerminatorSize) / 2;
    const QString failure = QStringLiteral("Cannot allocate memory for pipe message");
    if (msg.size() > MaxChars) throw EOutOfMemory(failure);
    QByteArray record;
    try {
        // An allocation failure while encoding is raised as the same EOutOfMemory as an oversized
        // message.
        record = TPipeMessage::Encode(code, msg);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(failure);
    }
    Broadcast(record);
}

void TPipeServer::Broadcast(const QByteArray& bytes) {
    // The unlocked check spares the copy when inactive; the second check, under FLock, is the one
    // that holds against a concurrent Stop.
    if (!FActive || bytes.isEmpty()) return;
    // One copy shared by all clients: each queue holds a reference, and the bytes are freed once
    // the last client has sent or dropped them.
    const auto buffer = std::make_shared<const QByteArray>(bytes);
    const std::int64_t size = bytes.size();
    std::lock_guard lock(FLock);
    if (!FActive) return;
    bool wake = false;
    for (const auto& client : FClients) {
        if (client->Gone) continue;
        // Example: with 16 MiB less 100 bytes unsent, a 200-byte record drops the client instead
        // of being queued; Wake lets the server thread reap it.
        if (client->Unsent + size > MaxUnsentBytes) {
            client->Drop(ENOBUFS);
            wake = true;
            continue;
        }
        // Only a client with nothing queued is written to here. Otherwise the record waits behind
        // the queue, keeping the order, and goes out on the server thread's POLLOUT.
        const bool idle = client->Queue.empty();
        client->Queue.push_back(buffer);
        client->Unsent += size;
        if (idle) {
            Flush(*client);
            // The rest, or the failure, is the server thread's.
            wake = wake || client->Gone || !client->Queue.empty();
        }
    }
    if (wake) Wake();
}

void TPipeServer::Flush(TClient& client) {
    // Record by record from Offset; a partial send leaves Offset inside the front record. Example:
    // a 300-byte record with 120 bytes sent continues with 180 bytes from offset 120.
    while (!client.Queue.empty()) {
        const QByteArray& record = *client.Queue.front();
        const ssize_t n =
            ::send(client.Fd, record.constData() + client.Offset,
                   static_cast<std::size_t>(record.size() - client.Offset), MSG_DONTWAIT | MSG_NOSIGNAL);
        // EINTR retries, EAGAIN waits for POLLOUT, and any other errno drops the client.
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE.
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) client.Drop(errno);
            return;
        }
        client.Offset += n;
        client.Unsent -= n;
        if (client.Offset == record.size()) {
            client.Queue.pop_front();
            client.Offset = 0;
        }
    }
}

// Each pass rebuilds the poll set from the clients, so fds[i + 2] matches polled[i]. The
// snapshot's pointers stay valid outside the lock because only this thread removes clients.
void TPipeServer::Run() {
    std::vector<pollfd> fds;
    std::vector<TClient*> polled;
    std::vector<TNotice> notices;
    while (!FStopping) {
        const std::int64_t now = NowMs();
        const bool accepting = now >= FPauseAcceptUntilMs;
        // poll ignores a negative descriptor, so accepting pauses without reshaping the set.
        fds.assign({{FWake, POLLIN, 0}, {accepting ? FListener : -1, POLLIN, 0}});
        polled.clear();
        {
            std::lock_guard lock(FLock);
            for (const auto& client : FClients) {
                if (client->Gone) continue;
                // POLLOUT is asked for only while bytes wait; otherwise poll would return at once
                // for every writable client.
                fds.push_back({client->Fd, short(POLLIN | (client->Queue.empty() ? 0 : POLLOUT)), 0});
                polled.push_back(client.get());
            }
        }
        // While paused, poll waits at most until the pause ends, e.g. 100 ms after a failed
        // accept.
        const int timeout = accepting ? -1 : static_cast<int>(FPauseAcceptUntilMs - now);
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue; // EINTR only: the set is ours
        if (FStopping) break;
        if (fds[0].revents) {
            std::uint64_t count = 0;
            // Reading resets the eventfd counter so the next poll blocks again.
            [[maybe_unused]] const ssize_t n = ::read(FWake, &count, sizeof count);
        }

        notices.clear();
        if (fds[1].revents) Accept(notices);
        {
            std::lock_guard lock(FLock);
            for (std::size_t i = 0; i < polled.size(); ++i) {
                TClient& client = *polled[i];
                const short events = fds[i + 2].revents;
                // Skips clients that a Broadcast dropped after the snapshot was taken.
                if (client.Gone || !events) continue;
                if (events & (POLLIN | POLLHUP | POLLERR)) {
                    char byte;
                    // Clients only listen, so any data or end of stream ends the connection;
                    // reading one byte tells which.
                    const ssize_t n = ::recv(client.Fd, &byte, 1, MSG_DONTWAIT);
                    if (n == 0)
                        client.Drop(EPIPE);
                    else if (n > 0)
                        client.Drop(EPROTO); // clients only listen
                    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        client.Drop(errno);
                }
                if (!client.Gone && (events & POLLOUT)) Flush(client);
            }
        }
        // Reaping here closes and reports both this pass's drops and those made by Broadcast
        // since, all after the lock is released.
        Reap(notices);
        Report(notices);
    }
}

void TPipeServer::Accept(std::vector<TNotice>& notices) {
    for (;;) {
        // Drains the backlog until EAGAIN, since one readable event on the listener can stand for
        // several waiting connections.
        const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            notices.push_back({TNotice::Error, errno});
            // Other errors, such as running out of descriptors, leave the connection queued and
            // the listener readable; the pause keeps poll from returning at once over and over.
            FPauseAcceptUntilMs = NowMs() + AcceptPauseMs;
            return;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            notices.push_back({TNotice::Error, errno});
            ::close(fd);
            continue;
        }
        bool admitted = false;
        {
            std::lock_guard lock(FLock);
            const auto sameUser = std::count_if(FClients.begin(), FClients.end(),
                                                [&](const auto& c) { return c->Uid == peer.uid; });
            // At most MaxClients in all and MaxClientsPerUser for each non-root uid; a refused
            // connection is closed and reported as EMFILE.
            if (FClients.size() < MaxClients && (peer.uid == 0 || sameUser < MaxClientsPerUser)) {
                auto client = std::make_unique<TClient>();
                client->Fd = fd;
                client->Uid = peer.uid;
                FClients.push_back(std::move(client));
                admitted = true;
            }
        }
        if (admitted) {
            notices.push_back({TNotice::Connect});
        } else {
            ::close(fd);
            notices.push_back({TNotice::Error, EMFILE});
        }
    }
}

// stable_partition keeps the live clients in their order. The gone ones are moved out under FLock
// and closed after it is released, each with any Error notice ahead of its Disconnect.
void TPipeServer::Reap(std::vector<TNotice>& notices) {
    std::vector<std::unique_ptr<TClient>> gone;
    {
        std::lock_guard lock(FLock);
        const auto keep =
            std::stable_partition(FClients.begin(), FClients.end(), [](const auto& c) { return !c->Gone; });
        std::move(keep, FClients.end(), std::back_inserter(gone));
        FClients.erase(keep, FClients.end());
    }
    for (const auto& client : gone) {
        ::close(client->Fd);
        if (client->Error) notices.push_back({TNotice::Error, client->Error});
        notices.push_back({TNotice::Disconnect});
    }
}

// Runs the events in the order collected, outside FLock, so an event may call Broadcast or
// NotifyClient without deadlock.
void TPipeServer::Report(const std::vector<TNotice>& notices) {
    for (const TNotice& notice : notices) {
        // Nothing may end the server thread.
        try {
            switch (notice.Kind) {
            case TNotice::Connect:
                if (OnPipeConnect) OnPipeConnect();
                break;
            case TNotice::Disconnect:
                if (OnPipeDisconnect) OnPipeDisconnect();
                break;
            case TNotice::Error:
                if (OnPipeError) OnPipeError(notice.Code);
                break;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Pipe server: an event failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Pipe server: an event failed\n");
        }
    }
}

} // namespace Quelmar
