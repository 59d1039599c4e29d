/*
 * Fetches one resource over HTTP or HTTPS with libcurl, trying a list of URLs in order until one
 * answers 200 with a body. THttpFetcher::Fetch owns one curl handle for the whole call and hands
 * it to Transfer for each URL. Transfer checks the scheme and the provider CA file
 * (ProviderTrust), sets every option, and lets the OnHeader, OnBody and OnProgress callbacks fill
 * a TTransfer. It then reduces that to a TAttempt. A failed URL is logged and followed by a
 * cancellable wait. The text, stream and list entry points wrap Fetch, and CheckNetwork reports
 * from the dynamic configuration whether the network can be used.
 */
#include "Quelmar.HttpFetcher.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "AnsiCodePage.h"
#include "FileHelpers.h"
#include "IPHelpers.h"
#include "Paths.h"
#include "RTLHelpers.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

// The class name that Fetch passes to FLog->Track for its log scope.
const QString ClassName = QStringLiteral("TQuelmarWinSvc");
// 1 MiB: a provider CA file larger than this is refused before it is read.
constexpr qint64 MaxCaFileBytes = 1024 * 1024;
// A status line is the server's text: it reaches the log cut and without control characters.
constexpr qsizetype MaxStatusLineChars = 200;

// The outcome of one URL.
struct TAttempt {
    bool Ok = false; // 200 with a body
    bool Cancelled = false;
    QString Error; // why it failed; empty for a 200 without a body, which fails silently
    QByteArray Body;
    QByteArray ContentType;
};

// No Cancelled callback means the request can never be cancelled.
bool IsCancelled(const THttpRequest& request) {
    if (!request.Cancelled) return false;
    try {
        return request.Cancelled();
    } catch (...) {
        return true; // a check that fails cannot let the transfer go on
    }
}

// Waits between URLs; False when the call was cancelled meanwhile.
bool WaitUnlessCancelled(std::chrono::milliseconds wait, const THttpRequest& request) {
    // The wait is taken in steps of at most 20 ms, so a cancellation is seen about 20 ms after it
    // happens. A wait of zero returns true on the first check unless the request is already
    // cancelled.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!IsCancelled(request)) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds::zero()) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

// ---- Trust ---------------------------------------------------------------------------------------------

enum class TTrust { System, ProviderCa, Refused };

// The provider's CA file replaces the system store when present; it is trusted only when nobody but the
// service's own user can have written it or swapped it.
TTrust ProviderTrust(QByteArray& pem, QString& why) {
    // Both files are opened without following links, and the file is opened relative to the
    // folder's descriptor. That way the folder that is checked is the folder the file is read
    // from. A missing folder or file means the system store, not a refusal.
    const QFileInfo file(Paths::ProviderCaFile());
    const auto refuse = [&](const QString& reason) {
        why = QStringLiteral("Provider CA file %1 not trusted: %2").arg(file.filePath(), reason);
        return TTrust::Refused;
    };
    // Unsafe when the owner is not the effective user, or when the group or others may write.
    const auto unsafe = [](const struct stat& st) {
        return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    };
    FileHelpers::TFd folder(
        ::open(QFile::encodeName(file.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Ok()) {
        if (errno == ENOENT) return TTrust::System;
        return refuse(errno == ELOOP || errno == ENOTDIR ? QStringLiteral("its folder is not a plain folder")
                                                         : QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(folder.Get(), &st) != 0) return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (unsafe(st)) return refuse(QStringLiteral("its folder is not owned by the service's user alone"));
    // O_NONBLOCK keeps a FIFO at that path from blocking the open; the S_ISREG check below then
    // refuses it.
    FileHelpers::TFd fd(::openat(folder.Get(), QFile::encodeName(file.fileName()).constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Ok()) {
        if (errno == ENOENT) return TTrust::System;
        return refuse(errno == ELOOP ? QStringLiteral("it is a symbolic link")
                                     : QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (::fstat(fd.Get(), &st) != 0) return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return refuse(QStringLiteral("it is not a regular file"));
    if (unsafe(st)) return refuse(QStringLiteral("it is not owned by the service's user alone"));
    if (st.st_size > MaxCaFileBytes) return refuse(QStringLiteral("it is too large"));
    if (!FileHelpers::ReadAll(fd.Get(), pem)) return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    return TTrust::ProviderCa;
}

// ---- One transfer --------------------------------------------------------------------------------------

struct TTransfer {
    // Request is kept so that the progress callback can ask whether the call was cancelled.
    CURL* Handle;
    const THttpRequest& Request;
    std::int64_t MaxBytes;
    QByteArray Body;
    QByteArray StatusLine;
    bool NotOk = false; // a status other than 200: its body is not kept
    bool TooLarge = false;
    bool Cancelled = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const QByteArray line(data, qsizetype(size * count));
    // The last status line counts: a 1xx answer comes before the real one.
    if (line.startsWith("HTTP/")) t->StatusLine = line.trimmed();
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    long status = 0;
    // The status is read on each chunk. The first body bytes of a non-200 answer abort the
    // transfer, and NotOk lets Transfer report the status line instead of curl's write error.
    curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        t->NotOk = true;
        return CURL_WRITEFUNC_ERROR;
    }
    const auto bytes = qsizetype(size * count);
    // With MaxBytes 1000, a body of 900 and a chunk of 200, the sum 1100 exceeds the limit: the
    // chunk is not kept and the transfer aborts.
    if (t->Body.size() + bytes > t->MaxBytes) {
        t->TooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->Body.append(data, bytes);
    return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<TTransfer*>(user);
    // Once set, Cancelled stays set. The nonzero return makes curl abort the transfer.
    t->Cancelled = t->Cancelled || IsCancelled(t->Request);
    return t->Cancelled ? 1 : 0;
}

QString LogSafe(const QByteArray& text) {
    // The bytes are cut before decoding so a long server line is never decoded whole; LogSafeText
    // then bounds the characters and the control characters.
    return LogSafeText(QString::fromUtf8(text.left(MaxStatusLineChars)), MaxStatusLineChars);
}

// The charset the Content-Type names, or UTF-8.
QString Decode(const QByteArray& body, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
        // For "text/html; Charset=\"ISO-8859-1\"", charset becomes ISO-8859-1: the match ignores
        // case and the quotes are removed.
        if (p.toLower().startsWith("charset=")) charset = p.mid(8).trimmed().replace('"', QByteArray());
    }
    const QByteArray name = charset.toLower();
    if (name == "windows-1252" || name == "cp1252") return FromAnsi(body);
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.constData());
    // A charset that Qt does not know falls back to UTF-8 instead of failing.
    if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Utf8);
    return decoder.decode(body);
}

struct TCurlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

TAttempt Transfer(CURL* h, const QString& url, std::int64_t maxBytes, std::chrono::milliseconds timeout,
                  const THttpFetchOptions& options, const THttpRequest& request) {
    TAttempt result;
    // The scheme test ignores case. Any scheme other than http or https fails with curl's
    // unsupported-protocol text, and no transfer is made.
    const bool https = url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    if (!https && !url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        result.Error = QString::fromUtf8(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
        return result;
    }
    if (!https && !request.AllowPlainHttp) {
        result.Error = QStringLiteral("Plain HTTP not allowed");
        return result;
    }
    QByteArray pem;
    // On refusal ProviderTrust has already written the reason into result.Error.
    if (https && ProviderTrust(pem, result.Error) == TTrust::Refused) return result;

    // The flags start false and Body and StatusLine start empty for each URL.
    TTransfer t{h, request, maxBytes, {}, {}};
    char detail[CURL_ERROR_SIZE] = {};
    // Every option is set again for each URL; the connections of the call stay open for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.toUtf8().constData());
    // This limits the protocols curl may use for the transfer to https unless plain HTTP is
    // allowed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.AllowPlainHttp ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Redirects are not followed, so a 3xx answer ends up as a non-200 failure.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, ""); // no proxy from the environment
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    // No signals, since transfers run on threads other than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!pem.isEmpty()) {
        curl_blob blob{pem.data(), size_t(pem.size()), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        // Clearing CAINFO and CAPATH leaves the provider's blob as the only trust source.
        curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options.ConnectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.LowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(options.LowSpeedTime.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBytes));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(h);
    // The error buffer is a local array of this call, and the handle outlives it when the next URL
    // reuses it, so the pointer is cleared.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Cancellation is tested first, then the status, then size, then other curl errors. A 200 with
    // an empty body matches none of these and leaves Error empty.
    if (t.Cancelled) {
        result.Cancelled = true;
    } else if (t.NotOk || (code == CURLE_OK && status != 200)) {
        result.Error =
            t.StatusLine.isEmpty() ? QStringLiteral("HTTP status %1").arg(status) : LogSafe(t.StatusLine);
    } else if (t.TooLarge) {
        result.Error = QString::fromUtf8(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
    } else if (code != CURLE_OK) {
        // libcurl's detail names the host; the generic text does not.
        result.Error = QString::fromUtf8(request.Debug && detail[0] ? detail : curl_easy_strerror(code));
    } else if (!t.Body.isEmpty()) {
        result.Ok = true;
        result.Body = std::move(t.Body);
        char* type = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) result.ContentType = type;
    }
    return result;
}

} // namespace

// ---- THttpFetcher --------------------------------------------------------------------------------------

THttpFetcher::THttpFetcher(std::shared_ptr<ILogger> log, THttpFetchOptions options)
    : FLog(std::move(log)), FOptions(options) {
    // curl_global_init runs once per process, however many fetchers are made and from whatever
    // threads.
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool THttpFetcher::Fetch(const QString& method, const QString& placeholder, const QStringList& urls,
                         bool text, const THttpRequest& request, QByteArray& body, QByteArray& contentType) {
    // The main thread must stay free to serve the service's clients while a server takes its time.
    if (IsMainThread())
        throw EInvalidOperation(QStringLiteral("%1 cannot run on the main thread").arg(method));
    const auto scope = FLog->Track(ClassName, method);
    body.clear();
    contentType.clear();
    // One handle serves every URL of the call and is cleaned up when Fetch returns.
    const std::unique_ptr<CURL, TCurlCleanup> client(curl_easy_init());
    if (!client) throw EOutOfMemory(QStringLiteral("Cannot create an HTTP client"));
    const std::int64_t maxBytes = text ? FOptions.MaxTextBytes : FOptions.MaxStreamBytes;
    const auto timeout = text ? FOptions.TextTimeout : FOptions.StreamTimeout;
    for (const QString& url : urls) {
        // Unless Debug is set, the logs show the placeholder instead of the URL.
        const QString shown = request.Debug ? url : placeholder;
        FLog->Info(QStringLiteral("Getting %1").arg(shown));
        TAttempt attempt = Transfer(client.get(), url, maxBytes, timeout, FOptions, request);
        // A cancellation ends the whole call at once, without trying the remaining URLs.
        if (attempt.Cancelled) return false;
        if (attempt.Ok) {
            body = std::move(attempt.Body);
            contentType = std::move(attempt.ContentType);
            return true;
        }
        // A failure without a reason (200 with no body) is not logged, but it still waits and
        // moves on.
        if (!attempt.Error.isEmpty())
            FLog->Error(QStringLiteral("Failed to get %1: %2").arg(shown, attempt.Error));
        if (!WaitUnlessCancelled(RetryWait, request)) return false;
    }
    return false;
}

bool THttpFetcher::HttpGetText(const QStringList& urls, QString& response, const THttpRequest& request) {
    response.clear();
    QByteArray body, contentType;
    if (!Fetch(QStringLiteral("HttpGetText"), QStringLiteral("HTTP response"), urls, true, request, body,
               contentType))
        return false;
    response = Decode(body, contentType);
    // A body that decodes to nothing counts as failure.
    return !response.isEmpty();
}

bool THttpFetcher::HttpGetStream(const QStringList& urls, QByteArray& stream, const THttpRequest& request) {
    QByteArray contentType;
    // The Content-Type is fetched but not returned to the caller.
    return Fetch(QStringLiteral("HttpGetStream"), QStringLiteral("HTTP stream"), urls, false, request, stream,
                 contentType);
}

// urlText holds the URLs one per line; the text fetched from the first URL that answers is split
// into lines the same way.
bool THttpFetcher::DownloadList(const QString& urlText, QStringList& list, const THttpRequest& request) {
    list.clear();
    if (urlText.isEmpty()) return false;
    QString text;
    if (!HttpGetText(MultiLineToArray(urlText), text, request)) return false;
    ReplaceLineBreakTags(text);
    list = MultiLineToArray(text);
    return !list.isEmpty();
}

// ---- Lists and the network check -----------------------------------------------------------------------

void ReplaceLineBreakTags(QString& text) {
    // Each '<' and the three characters after it are overwritten in place, so the length does not
    // change. "a<br>b" becomes "a", two spaces, CR LF, "b". Near the end, fewer characters are
    // replaced.
    static constexpr char16_t Replacement[] = u"  \r\n";
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) != u'<') {
            ++i;
            continue;
        }
        for (int k = 0; k < 4 && i < text.size(); ++k, ++i)
            text[i] = QChar(Replacement[k]);
    }
}

TIPCResult CheckNetwork(IDynamicConfiguration& dynCfg, ILogger& log) {
    // An active kill switch wins even when LocalIP is valid. Only the success path returns without
    // logging.
    TIPCResult result(rcStateNetworkError);
    if (dynCfg.GetBool(QStringLiteral("KillSwitchNICActive")) ||
        dynCfg.GetBool(QStringLiteral("KillSwitchFWActive")))
        result.Msg = QStringLiteral("KillSwitch active");
    else if (IPv4::IsValid(dynCfg.GetValue(QStringLiteral("LocalIP")).ToString()))
        return TIPCResult(rcOK);
    else
        result.Msg = QStringLiteral("Network unreachable");
    log.Error(QStringLiteral("Network check result: ") + result.Msg);
    return result;
}

} // namespace Quelmar
