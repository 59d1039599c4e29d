#pragma once
// Support for the service's tests: a logger that records, waits that serve the main thread, a guard that
// turns a deadlock into a failure, and a lock held on another thread.

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FileHelpers.h"
#include "LogTestSupport.h"
#include "Logging.h"
#include "TestSupport.h"

namespace Quelmar::Testing {

using TRecordingLogger = RecordingLogger;

// Records besides the lines whether each call of one traced method began on the main thread.
class TThreadNotingLogger : public TRecordingLogger {
public:
    explicit TThreadNotingLogger(QString method) : FMethod(std::move(method)) {}
    void Log(TLogEvent event) override {
        if (event.EventType == TLogEventType::Entering && event.Message == FMethod) {
            std::lock_guard lock(FThreadLock);
            FOnMainThread.push_back(::gettid() == ::getpid());
        }
        TRecordingLogger::Log(std::move(event));
    }
    std::vector<bool> CallsOnMainThread() const {
        std::lock_guard lock(FThreadLock);
        return FOnMainThread;
    }

private:
    const QString FMethod;
    mutable std::mutex FThreadLock;
    std::vector<bool> FOnMainThread;
};

// Serves the main thread's queue for a while, so that anything still on its way arrives.
inline void ProcessEventsFor(int ms) {
    ProcessEventsUntil([] { return false; }, ms);
}

// Waits without serving the main thread.
template <class Pred> bool WaitUntil(Pred done, int guardMs = Guard) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Ends the test program with a message when the scope is not left within the guard time: a deadlock must
// fail the test, not hang it.
class TDeadlockGuard {
public:
    explicit TDeadlockGuard(const char* what, int guardMs = Guard)
        : FWatcher([this, what, guardMs] {
              std::unique_lock lock(FLock);
              if (!FLeft.wait_for(lock, std::chrono::milliseconds(guardMs), [this] { return FDone; })) {
                  std::fprintf(stderr, "Deadlock: %s did not return\n", what);
                  std::_Exit(99);
              }
          }) {}
    ~TDeadlockGuard() {
        {
            std::lock_guard lock(FLock);
            FDone = true;
        }
        FLeft.notify_all();
        FWatcher.join();
    }
    TDeadlockGuard(const TDeadlockGuard&) = delete;
    TDeadlockGuard& operator=(const TDeadlockGuard&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FLeft;
    bool FDone = false;
    std::thread FWatcher;
};

// Holds a lock on a thread of its own, as another part of the service would (a profile swap holding the
// profile-directory lock), from construction until Release or the end of the scope.
class THeldLock {
public:
    explicit THeldLock(std::mutex& lock)
        : FThread([this, &lock] {
              const std::lock_guard held(lock);
              std::unique_lock wait(FLock);
              FHeld = true;
              FChanged.notify_all();
              FChanged.wait(wait, [this] { return FReleased; });
          }) {
        std::unique_lock wait(FLock);
        FChanged.wait(wait, [this] { return FHeld; });
    }
    ~THeldLock() { Release(); }
    THeldLock(const THeldLock&) = delete;
    THeldLock& operator=(const THeldLock&) = delete;
    void Release() {
        {
            const std::lock_guard lock(FLock);
            FReleased = true;
        }
        FChanged.notify_all();
        if (FThread.joinable()) FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FHeld = false;
    bool FReleased = false;
    std::thread FThread;
};

// A free TCP port on loopback (free when asked; nothing else here takes ports meanwhile).
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether something accepts connections on the loopback port.
inline bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Whether a TCP listener on 127.0.0.1 of this namespace accepts a connection within 2 s.
inline bool LoopbackAnswers() {
    const FileHelpers::TFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    const FileHelpers::TFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), length);
    pollfd wait{client.Get(), POLLOUT, 0};
    int error = -1;
    socklen_t size = sizeof(error);
    return ::poll(&wait, 1, 2000) == 1 &&
           ::getsockopt(client.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A self-signed certificate with its key in one PEM file, as stunnel's "cert" wants it. False when openssl
// could not make it.
inline bool MakeCertificate(const QString& path) {
    return QProcess::execute(QStringLiteral("openssl"),
                             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", path, "-out", path, "-subj", "/CN=stunnel test", "-days",
                              "2"}) == 0;
}

} // namespace Quelmar::Testing
