// Cost of a broadcast on the service's pipe: records of a log line's size to 100 clients, beside plain write
// calls of the same bytes (each record 100 times) to one Unix stream socket, both drained by one reader
// thread; and one record of a load payload for 5,000 servers.

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Paths.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.PipeServer.h"

using namespace Quelmar;

namespace {

constexpr int Clients = 100;
// Records per measured batch: the clients' backlog stays far below the server's bound.
constexpr int Batch = 1000;

// Reads everything that arrives on its sockets and counts the bytes.
class TDrain {
public:
    TDrain() : FEpoll(::epoll_create1(EPOLL_CLOEXEC)), FThread([this] { Run(); }) {}
    ~TDrain() {
        FStop = true;
        FThread.join();
        ::close(FEpoll);
    }
    void Add(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &event);
    }
    std::uint64_t Bytes() const { return FBytes; }
    void WaitFor(std::uint64_t total) const {
        while (FBytes < total)
            std::this_thread::yield();
    }

private:
    void Run() {
        std::vector<char> buffer(1 << 18);
        epoll_event events[64];
        while (!FStop) {
            const int n = ::epoll_wait(FEpoll, events, 64, 50);
            for (int i = 0; i < n; ++i)
                for (;;) {
                    const ssize_t got = ::recv(events[i].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got <= 0) break;
                    FBytes += std::uint64_t(got);
                }
        }
    }

    int FEpoll;
    std::atomic<bool> FStop{false};
    std::atomic<std::uint64_t> FBytes{0};
    std::thread FThread;
};

struct Pipe {
    QTemporaryDir root;
    std::atomic<int> accepted{0};
    TPipeServer server;
    std::vector<int> clients;
    int plain[2] = {-1, -1};
    TDrain drain;

    Pipe() {
        ::setenv("QUELMAR_ROOT", QFile::encodeName(root.path()).constData(), 1);
        server.OnPipeConnect = [this] { ++accepted; };
        if (!server.Start()) std::abort();
        const QByteArray path = QFile::encodeName(Paths::PipeSocket());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), address.sun_path);
        for (int i = 0; i < Clients; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
            clients.push_back(fd);
            drain.Add(fd);
        }
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain) != 0) std::abort();
        drain.Add(plain[1]);
        while (accepted < Clients)
            std::this_thread::yield();
    }
};

// A log line as the pipe log appender sends it: about 200 bytes on the wire.
const QString LogLine = QStringLiteral("2024-05-01 12:00:00.000: [INFO]  [ 4242] > Sat Nov  9 18:10:30 2022 "
                                       "Initialization Sequence Compl");

Pipe& Shared() {
    static Pipe pipe;
    return pipe;
}

void BM_BroadcastLogLines(benchmark::State& state) {
    Pipe& pipe = Shared();
    const std::uint64_t size = TPipeMessage::Encode(rcEventLogConsole, LogLine).size();
    for (auto _ : state) {
        const std::uint64_t target = pipe.drain.Bytes() + size * Batch * Clients;
        for (int i = 0; i < Batch; ++i)
            pipe.server.NotifyClient(rcEventLogConsole, LogLine);
        pipe.drain.WaitFor(target);
    }
    state.SetItemsProcessed(state.iterations() * Batch);
    state.SetBytesProcessed(std::int64_t(state.iterations() * Batch * Clients * size));
}

void BM_PlainWritesOfTheSameBytes(benchmark::State& state) {
    Pipe& pipe = Shared();
    const QByteArray record = TPipeMessage::Encode(rcEventLogConsole, LogLine);
    for (auto _ : state) {
        const std::uint64_t target = pipe.drain.Bytes() + std::uint64_t(record.size()) * Batch * Clients;
        for (int i = 0; i < Batch; ++i)
            for (int c = 0; c < Clients; ++c)
                if (::send(pipe.plain[0], record.constData(), record.size(), MSG_NOSIGNAL) != record.size())
                    std::abort();
        pipe.drain.WaitFor(target);
    }
    state.SetItemsProcessed(state.iterations() * Batch);
    state.SetBytesProcessed(std::int64_t(state.iterations() * Batch * Clients * record.size()));
}

// The load payload of 5,000 servers: about 450 KB of JSON text.
void BM_BroadcastLoadPayload(benchmark::State& state) {
    Pipe& pipe = Shared();
    const QString payload(225000, QChar(u'x'));
    const std::uint64_t size = TPipeMessage::Encode(rcEventVPNServersUpdated, payload).size();
    for (auto _ : state) {
        const std::uint64_t target = pipe.drain.Bytes() + size * Clients;
        pipe.server.NotifyClient(rcEventVPNServersUpdated, payload);
        pipe.drain.WaitFor(target);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * Clients * size));
}

BENCHMARK(BM_BroadcastLogLines)->UseRealTime();
BENCHMARK(BM_PlainWritesOfTheSameBytes)->UseRealTime();
BENCHMARK(BM_BroadcastLoadPayload)->UseRealTime();

} // namespace
