// Cost of a broadcast on the service's pipe: records of a log line's size to 100 clients, beside plain send
// calls of the same records to 100 Unix stream sockets of our own, all drained by one reader thread, in turns
// in one run ("vs_raw" is the ratio, goal at most 1.5); and one record of a load payload for 5,000 servers.

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
constexpr double Goal = 1.5;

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
    // The floor's sockets: the writing ends, whose peers the same reader drains.
    std::vector<int> raw;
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
        for (int i = 0; i < Clients; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
            raw.push_back(pair[0]);
            drain.Add(pair[1]);
        }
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

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A batch of log lines to every client through the server, until the reader has them all.
void Broadcast(Pipe& pipe, std::uint64_t size) {
    const std::uint64_t target = pipe.drain.Bytes() + size * Batch * Clients;
    for (int i = 0; i < Batch; ++i)
        pipe.server.NotifyClient(rcEventLogConsole, LogLine);
    pipe.drain.WaitFor(target);
}

// The same records sent by hand to each of the floor's sockets in turn, until the reader has them all.
void RawWrites(Pipe& pipe, const QByteArray& record) {
    const std::uint64_t target = pipe.drain.Bytes() + std::uint64_t(record.size()) * Batch * Clients;
    for (int i = 0; i < Batch; ++i)
        for (const int fd : pipe.raw)
            if (::send(fd, record.constData(), std::size_t(record.size()), MSG_NOSIGNAL) != record.size())
                std::abort();
    pipe.drain.WaitFor(target);
}

// Broadcast and floor in turns, so that both meet the same moments of a shared machine; the benchmark's
// own time is the broadcast's.
void BM_BroadcastLogLines(benchmark::State& state) {
    Pipe& pipe = Shared();
    const QByteArray record = TPipeMessage::Encode(rcEventLogConsole, LogLine);
    const std::uint64_t size = std::uint64_t(record.size());
    using Clock = std::chrono::steady_clock;
    double broadcast = 0, raw = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Broadcast(pipe, size);
        const double ours = Seconds(Clock::now() - start);
        start = Clock::now();
        RawWrites(pipe, record);
        raw += Seconds(Clock::now() - start);
        broadcast += ours;
        state.SetIterationTime(ours);
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.SetItemsProcessed(state.iterations() * Batch);
    state.SetBytesProcessed(std::int64_t(state.iterations() * Batch * Clients * size));
    state.counters["raw_ms"] = raw / n * 1000;
    state.counters["vs_raw"] = broadcast / raw;
    std::printf("Pipe broadcast of %d log lines to %d clients: %.2f ms, raw sends to %d sockets %.2f ms "
                "(%.2fx, goal at most %.1fx: %s)\n",
                Batch, Clients, broadcast / n * 1000, Clients, raw / n * 1000, broadcast / raw, Goal,
                broadcast / raw <= Goal ? "met" : "MISSED");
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

BENCHMARK(BM_BroadcastLogLines)->UseManualTime()->Iterations(20);
BENCHMARK(BM_BroadcastLoadPayload)->UseRealTime();

} // namespace
