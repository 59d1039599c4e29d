#pragma once
// TPipeServer: the service's broadcast pipe "QuelmarServerMessages", a Unix stream socket at
// Paths::PipeSocket(). Every record goes to every client connected at that moment; clients only listen.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Quelmar {

class TPipeServer {
public:
    // A client with more unsent bytes than this is dropped, so one that stops reading cannot use up the
    // service's memory. The clients' queues share the record buffers, so this also bounds all of them.
    static constexpr std::int64_t MaxUnsentBytes = 16 * 1024 * 1024;
    static constexpr int MaxClients = 256;
    // For every uid other than root's.
    static constexpr int MaxClientsPerUser = 16;

    // The events. Set them before Start. They run on the server thread (an error of Start on the caller of
    // Start), never under the server's lock, so they may broadcast themselves; they must not call Stop.
    std::function<void()> OnPipeConnect;
    // An orderly close by the client, or the client's end of the socket is gone. After an error too.
    std::function<void()> OnPipeDisconnect;
    // A failed call on a client or on the listener, with its errno.
    std::function<void(int error)> OnPipeError;

    TPipeServer();
    ~TPipeServer();
    TPipeServer(const TPipeServer&) = delete;
    TPipeServer& operator=(const TPipeServer&) = delete;

    // Prepares the folder, places the socket (0660, the clients' group) and starts the server thread. False,
    // after OnPipeError, when the folder is a link or not the effective user's (EPERM), when a live server
    // already answers at the path (EADDRINUSE) or when a call fails; nothing is listening then.
    bool Start();
    // Closes the clients and the listener and removes the socket file when it is still the one placed by
    // Start. No events.
    void Stop();
    bool Active() const { return FActive.load(); }

    // Encodes one record and broadcasts it. Safe from any thread and from inside the events; never waits on a
    // client. Nothing is sent while the server is not active. A record longer than the clients take raises
    // EOutOfMemory "Cannot allocate memory for pipe message" (every client would drop it).
    void NotifyClient(std::int32_t code, const QString& msg);
    // Broadcasts bytes as they are; callers send whole records.
    void Broadcast(const QByteArray& bytes);

private:
    struct TClient;
    using TBuffer = std::shared_ptr<const QByteArray>;
    // An event waiting to be reported outside the lock.
    struct TNotice {
        enum { Connect, Disconnect, Error } Kind;
        int Code = 0;
    };

    bool Listen(int& error);
    void Run();
    void Accept(std::vector<TNotice>& notices);
    // Writes what the socket takes now; a failure marks the client for the server thread. Under FLock.
    static void Flush(TClient& client);
    // Takes out and closes the clients marked gone. Server thread only.
    void Reap(std::vector<TNotice>& notices);
    void Report(const std::vector<TNotice>& notices);
    // FWake stays open until CloseAll, after the thread has ended; Broadcast calls this under FLock.
    void Wake();
    void CloseAll();

    std::atomic<bool> FActive{false};
    std::atomic<bool> FStopping{false};
    std::mutex FLock;
    // Guarded by FLock; only the server thread removes a client and closes its socket.
    std::vector<std::unique_ptr<TClient>> FClients;
    int FListener = -1;
    int FWake = -1;
    // When set, the server thread stops accepting until then (the process ran out of descriptors).
    std::int64_t FPauseAcceptUntilMs = 0;
    dev_t FSocketDev = 0;
    ino_t FSocketIno = 0;
    std::thread FThread;
};

} // namespace Quelmar
