#include "uPing.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Quelmar.Ping.Icmp.h"

namespace Quelmar {

const QByteArray TPingSender::EchoPayload = QByteArrayLiteral("abcdefghijklmnopqrstuvwxyz");

namespace {

constexpr std::int64_t NsPerMs = 1000000;
constexpr std::size_t SequenceSpan = 0x10000;

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

struct TPingSender::TRequest {
    enum class TState { Unsent, Pending, Decided };
    TState State = TState::Unsent;
    std::size_t Index = 0;
    std::int64_t SentRealtimeNs = 0; // against the kernel's receive stamps
    std::int64_t DeadlineNs = 0;     // monotonic
};

TPingSender::TPingSender(const std::vector<IPv4>& AServers)
    : FSocket(TIcmpSocket::Open()), FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    FServerInfo.reserve(AServers.size());
    for (IPv4 ip : AServers)
        FServerInfo.push_back(TPingInfo{ip});
}

TPingSender::~TPingSender() {
    Cancel();
    if (FTask) FTask->Wait();
    if (FWakeFd >= 0) ::close(FWakeFd);
}

bool TPingSender::Execute() {
    if (!FSocket || FWakeFd < 0 || FTask) return false;
    {
        std::lock_guard lock(FTimesLock);
        FStartTime = QDateTime::currentDateTime();
    }
    // The worker needs nothing but the sender, which waits for it before it goes.
    FTask = TTaskEx<>::Create([this] { Run(); });
    FTask->Start();
    return true;
}

void TPingSender::Cancel() {
    FCancelled = true;
    if (FWakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(FWakeFd, &one, sizeof one);
    }
}

QDateTime TPingSender::StartTime() const {
    std::lock_guard lock(FTimesLock);
    return FStartTime;
}

QDateTime TPingSender::FinishTime() const {
    std::lock_guard lock(FTimesLock);
    return FFinishTime;
}

void TPingSender::Decide(TRequest& Request, std::int32_t RTT) {
    Request.State = TRequest::TState::Decided;
    TPingInfo& info = FServerInfo[Request.Index];
    info.AverageRTT += RTT;
    (RTT == 0 ? info.FailedRequests : info.SuccededRequests)++;
    if (info.SuccededRequests + info.FailedRequests < info.TotalRequests || !FOnPing) return;
    const std::int32_t average = info.SuccededRequests > 0 ? info.AverageRTT / info.SuccededRequests : 0;
    try {
        Queue([onPing = FOnPing, ip = info.IP, average] { onPing(ip, average); });
    } catch (const std::exception&) {
        // No main thread to take it: the value has nowhere to go.
    }
}

void TPingSender::Run() {
    // The default slack of 50 us per wake-up would stretch a long list's pacing; the pool thread gets
    // its own slack back afterwards.
    const int slack = ::prctl(PR_GET_TIMERSLACK);
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const std::int64_t timeoutNs = std::int64_t(std::max(FTimeout, 0)) * NsPerMs;
    std::vector<TRequest> requests(FServerInfo.size());
    std::deque<TRequest*> waiting; // in sending order, so also in deadline order
    std::size_t next = 0;
    std::int64_t nextSendNs = MonotonicNs();

    auto handle = [&](const TIcmpMessage& m) {
        if (m.Identifier != FSocket->Identifier()) return;
        // The sequence is the position in the list, modulo its 16 bits.
        for (std::size_t i = m.Sequence; i < next; i += SequenceSpan) {
            TRequest& r = requests[i];
            if (r.State != TRequest::TState::Pending || FServerInfo[i].IP != m.Peer) continue;
            if (m.Kind == TIcmpMessage::TKind::Error) return Decide(r, 0);
            if (m.Payload != EchoPayload) return;
            const std::int64_t rttNs = m.ReceivedNs - r.SentRealtimeNs;
            // Whole milliseconds, cut; an answer at or after the deadline counts as none.
            return Decide(r, rttNs > 0 && rttNs < timeoutNs ? std::int32_t(rttNs / NsPerMs) : 0);
        }
    };

    while (!FCancelled) {
        std::int64_t now = MonotonicNs();
        if (next < requests.size() && now >= nextSendNs) {
            TRequest& r = requests[next];
            r.Index = next;
            FServerInfo[next].TotalRequests = 1;
            r.SentRealtimeNs = TIcmpSocket::RealtimeNs();
            const bool sent = FSocket->SendEcho(FServerInfo[next].IP, std::uint16_t(next), EchoPayload);
            now = MonotonicNs();
            // Spaced from the end of this send, so the gaps on the wire are never shorter.
            nextSendNs = now + PacingMs * NsPerMs;
            ++next;
            if (sent) {
                r.State = TRequest::TState::Pending;
                r.DeadlineNs = now + timeoutNs;
                waiting.push_back(&r);
            } else {
                // Refused: no event for it.
                r.State = TRequest::TState::Decided;
            }
        }
        while (!waiting.empty() &&
               (waiting.front()->State == TRequest::TState::Decided || waiting.front()->DeadlineNs <= now)) {
            if (waiting.front()->State == TRequest::TState::Pending) Decide(*waiting.front(), 0);
            waiting.pop_front();
        }
        if (next >= requests.size() && waiting.empty()) break;

        std::int64_t wakeNs = next < requests.size() ? nextSendNs : waiting.front()->DeadlineNs;
        if (!waiting.empty()) wakeNs = std::min(wakeNs, waiting.front()->DeadlineNs);
        const std::int64_t waitNs = std::max<std::int64_t>(wakeNs - now, 0);
        const timespec wait{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
        pollfd fds[2] = {{FSocket->Handle(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        ::ppoll(fds, 2, &wait, nullptr);
        // Also after a time-out: an answer that came as the deadline passed is read before it is applied.
        for (const TIcmpMessage& m : FSocket->ReadPending())
            handle(m);
    }

    if (slack > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
    {
        std::lock_guard lock(FTimesLock);
        FFinishTime = QDateTime::currentDateTime();
    }
    if (FOnPingFinished) FOnPingFinished();
}

} // namespace Quelmar
