#pragma once
// Downloads from the provider's web endpoints: each call tries a list of alternative URLs in order, one
// second apart, until one answers 200 with a body. Transfers are blocking (libcurl), one client per call;
// they never run on the main thread, so a download is always a task.
//
// Every transfer verifies the peer and its host name against the system's CA store, or, when the file
// Paths::ProviderCaFile() exists, against that file alone. Only http and https are fetched, over IPv4,
// without a proxy and without following redirects; plain http only where the caller allows it.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "LogSafeText.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"

namespace Quelmar {

// Bounds of one transfer. A stalled or endless answer ends at these instead of holding its thread.
struct THttpFetchOptions {
    // Name lookup, TCP and TLS handshake.
    std::chrono::milliseconds ConnectTimeout{10000};
    // The whole transfer of a text, and of a stream.
    std::chrono::milliseconds TextTimeout{30000};
    std::chrono::milliseconds StreamTimeout{300000};
    // A transfer slower than LowSpeedBytes per second for LowSpeedTime is given up.
    long LowSpeedBytes = 1024;
    std::chrono::seconds LowSpeedTime{30};
    // A larger body fails its URL.
    std::int64_t MaxTextBytes = 4 * 1024 * 1024;
    std::int64_t MaxStreamBytes = 128 * 1024 * 1024;
};

// What one call may do; the fetcher reads no setting, the caller says.
struct THttpRequest {
    // The URLs themselves in the log lines (the setting Debug); otherwise a placeholder.
    bool Debug = false;
    // Whether http:// URLs are fetched; otherwise they are logged as failures and skipped. Only answers
    // that carry no code and no credentials (public address, loads, version) may come over plain http.
    bool AllowPlainHttp = false;
    // Polled during a transfer and the waits between URLs; True ends the call at once with False.
    std::function<bool()> Cancelled{};
};

class THttpFetcher {
public:
    // The time between a failed URL and the next one (also after the last).
    static constexpr std::chrono::milliseconds RetryWait{1000};

    explicit THttpFetcher(std::shared_ptr<ILogger> log, THttpFetchOptions options = {});

    // The body of the first URL that answers 200 with a non-empty body, decoded by the charset the answer
    // names (UTF-8 when it names none). False with an empty response when none does. Raises
    // EInvalidOperation on the main thread.
    bool HttpGetText(const QStringList& urls, QString& response, const THttpRequest& request = {});
    // The same for a binary body; the stream holds only the answer that succeeded.
    bool HttpGetStream(const QStringList& urls, QByteArray& stream, const THttpRequest& request = {});
    // The lines of the text fetched from the URL list (one URL per line). False without a request when
    // the URL text is empty, and when the fetch fails or gives no line; the list is cleared first.
    bool DownloadList(const QString& urlText, QStringList& list, const THttpRequest& request = {});

    const THttpFetchOptions& Options() const { return FOptions; }

private:
    bool Fetch(const QString& method, const QString& placeholder, const QStringList& urls, bool text,
               const THttpRequest& request, QByteArray& body, QByteArray& contentType);

    std::shared_ptr<ILogger> FLog;
    THttpFetchOptions FOptions;
};

// The provider's lists may separate their lines by a four-character line-break tag: every "<" and the
// three characters after it become blank, blank, CR, LF. Near the end only the characters present change.
void ReplaceLineBreakTags(QString& text);

// Whether refreshes may use the network: code 15 with "KillSwitch active" while a kill switch is on
// ("KillSwitchNICActive" or "KillSwitchFWActive" in the run-time store), code 1 when "LocalIP" holds a
// valid address, else code 15 with "Network unreachable". A refusal is logged as an error.
TIPCResult CheckNetwork(IDynamicConfiguration& dynCfg, ILogger& log);

} // namespace Quelmar
