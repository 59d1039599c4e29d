#pragma once
// Round-trip times to a list of servers: one ICMP echo request each, sent in list order from one worker
// task at least PacingMs apart. Each server's result goes to the main thread as (address, milliseconds),
// 0 for no answer; the end of the run is reported once, on the worker.

#include <QByteArray>
#include <QDateTime>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "IPHelpers.h"
#include "ThreadingEx.h"

namespace Quelmar {

class TIcmpSocket;

using TPingEvent = std::function<void(IPv4 IP, std::int32_t RTT)>;
using TPingFinishedEvent = std::function<void()>;

class TPingSender {
public:
    struct TPingInfo {
        IPv4 IP;
        std::int32_t TotalRequests = 0;
        // Replies with a time other than 0.
        std::int32_t SuccededRequests = 0;
        // Replies with a time of 0, errors and requests that ran out of time.
        std::int32_t FailedRequests = 0;
        // The sum of the times reported; the average is worked out for the event.
        std::int32_t AverageRTT = 0;
        bool Processed = false;
    };

    // What every request carries; a reply counts only when it brings exactly this back.
    static const QByteArray EchoPayload;
    // The least time between two requests.
    static constexpr int PacingMs = 5;
    static constexpr int DefaultTimeoutMs = 1000;

    // Opens the ICMP socket (raw, else datagram); without one, Execute refuses.
    explicit TPingSender(const std::vector<IPv4>& AServers);
    // Cancels the run and waits for the worker, which notices at once; queued OnPing calls carry values
    // only and may still arrive afterwards.
    ~TPingSender();
    TPingSender(const TPingSender&) = delete;
    TPingSender& operator=(const TPingSender&) = delete;

    // Starts the run on a pool task. False, and no event at all, without an ICMP socket or when the sender
    // has run before.
    bool Execute();
    // Ends the run: nothing more is sent or waited for; OnPingFinished still comes.
    void Cancel();

    // Milliseconds a request waits for its answer, counted from its own sending. Set before Execute.
    int Timeout() const { return FTimeout; }
    void SetTimeout(int value) { FTimeout = value; }
    // Queued to the main thread, once per request sent.
    const TPingEvent& OnPing() const { return FOnPing; }
    void SetOnPing(TPingEvent value) { FOnPing = std::move(value); }
    // Called once on the worker thread after FinishTime is set; it must not wait for the main thread.
    const TPingFinishedEvent& OnPingFinished() const { return FOnPingFinished; }
    void SetOnPingFinished(TPingFinishedEvent value) { FOnPingFinished = std::move(value); }
    QDateTime StartTime() const;
    QDateTime FinishTime() const;

private:
    struct TRequest;
    void Run();
    void Decide(TRequest& Request, std::int32_t RTT);

    std::vector<TPingInfo> FServerInfo;
    std::unique_ptr<TIcmpSocket> FSocket;
    int FTimeout = DefaultTimeoutMs;
    TPingEvent FOnPing;
    TPingFinishedEvent FOnPingFinished;
    mutable std::mutex FTimesLock;
    QDateTime FStartTime;
    QDateTime FFinishTime;
    std::shared_ptr<ITaskEx<>> FTask;
    // Cancel writes to it so that the worker's wait ends at once.
    int FWakeFd = -1;
    std::atomic<bool> FCancelled{false};
};

} // namespace Quelmar
