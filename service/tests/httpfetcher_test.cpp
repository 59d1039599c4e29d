/*
 * Tests THttpFetcher against a fake provider: trying URLs in order with a wait after each failure,
 * what the log shows, which answers count, when the provider's CA file is trusted, the bounds on
 * slow or oversized transfers, cancellation, allowed schemes, the request's shape, charset
 * decoding, use from threads, and DownloadList; then ReplaceLineBreakTags and CheckNetwork. The
 * fixture runs every fetch on a task and waits for its result, since a fetch called on the main
 * thread throws EInvalidOperation. Each test fills the provider with bodies and answer rules, then
 * checks what the provider recorded and what the recording logger kept.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <unistd.h>

#include "FakeProvider.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.LocalConfig.h"
#include "ServiceTestSupport.h"
#include "ThreadingEx.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Short bounds, so that the stalled and slow answers fail quickly.
THttpFetchOptions ShortBounds() {
    THttpFetchOptions options;
    options.ConnectTimeout = 2s;
    options.TextTimeout = 6s;
    options.StreamTimeout = 6s;
    options.LowSpeedTime = 1s;
    // Both limits lie below the 200 KiB bodies of the overflow test, so text (64 KiB) and stream
    // (128 KiB) limits each trip, announced or chunked.
    options.MaxTextBytes = 64 * 1024;
    options.MaxStreamBytes = 128 * 1024;
    return options;
}

// Members are built in declaration order: Fetcher is declared after Log and takes it, so moving
// Log below Fetcher would hand the fetcher an empty logger pointer.
class HttpFetcherTest : public ::testing::Test {
protected:
    // Fetches run on tasks, as in the service.
    bool GetText(const QStringList& urls, QString& response, const THttpRequest& request = {}) {
        const TDeadlockGuard guard("HttpGetText");
        // The lambda captures by reference and GetValue waits for the task to end, so response is
        // filled in by the time this returns.
        return TTaskEx<bool>::RunEx([&] { return Fetcher.HttpGetText(urls, response, request); })->GetValue();
    }
    bool GetStream(const QStringList& urls, QByteArray& stream, const THttpRequest& request = {}) {
        const TDeadlockGuard guard("HttpGetStream");
        return TTaskEx<bool>::RunEx([&] { return Fetcher.HttpGetStream(urls, stream, request); })->GetValue();
    }
    QString Url(TProviderPort port, const QString& path) const { return Provider.Url(port, path); }
    QString Https(const QString& path) const { return Url(TProviderPort::Https, path); }
    // Nothing listens there: the connection is refused.
    QString Refused(const QString& path) const {
        // Uses the https scheme, so the failure is the refused connection and not a scheme check.
        return QStringLiteral("https://localhost:%1/%2").arg(FreePort()).arg(path);
    }
    std::string Seen() const {
        // Joined into failure messages so a failing expectation shows both the fetcher's log and
        // what the provider saw.
        return ("log:\n" + Log->Lines().join(u'\n') + "\nprovider:\n" + Provider.Log()).toStdString();
    }

    ScopedRoot Root;
    TFakeProvider Provider;
    const std::shared_ptr<TRecordingLogger> Log = std::make_shared<TRecordingLogger>();
    THttpFetcher Fetcher{Log, ShortBounds()};
};

// Three URLs, two failing: one wait after each failure gives at least 2s. Each attempt logs an
// Info line, yet the provider records only two paths, since the refused connection never reached
// it.
TEST_F(HttpFetcherTest, TriesTheUrlsInOrderOneSecondApartUntilOneAnswers) {
    Provider.Put("version.txt", "Version=2.1.0\r\n");
    Provider.Answer("broken.txt", "status 500");
    QString response;
    const auto start = Clock::now();
    ASSERT_TRUE(GetText({Refused("version.txt"), Https("broken.txt"), Https("version.txt")}, response))
        << Seen();
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_EQ(response, "Version=2.1.0\r\n");
    EXPECT_EQ(Log->Lines(TLogLevel::Info), QStringList(3, "Getting HTTP response"));
    EXPECT_EQ(Log->Lines(TLogLevel::Error),
              QStringList({"Failed to get HTTP response: Couldn't connect to server",
                           "Failed to get HTTP response: HTTP/1.1 500 Internal Server Error"}));
    EXPECT_EQ(Provider.RequestedPaths(), QStringList({"broken.txt", "version.txt"}));
}

// Two URLs and at least 2s show that a wait follows even the last failing URL. The output is
// emptied even though it held "old" before the call.
TEST_F(HttpFetcherTest, WhenEveryUrlFailsTheResultIsFalseAndEmptyAfterAWaitForEach) {
    Provider.Answer("broken.txt", "status 500");
    QString response = "old";
    const auto start = Clock::now();
    EXPECT_FALSE(GetText({Refused("a.txt"), Https("broken.txt")}, response));
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_TRUE(response.isEmpty());
    EXPECT_EQ(Log->Lines(TLogLevel::Error).size(), 2) << Seen();

    QByteArray stream = "old";
    EXPECT_FALSE(GetStream({Https("broken.txt")}, stream));
    EXPECT_TRUE(stream.isEmpty());
}

// Without Debug the log names only "HTTP response" or "HTTP stream" in place of the URL, and the
// error line carries neither the host name nor its address; with Debug the full URL appears.
TEST_F(HttpFetcherTest, TheLogShowsTheUrlOnlyWithDebug) {
    struct Case {
        bool Debug;
        bool Stream;
        QString Placeholder;
    };
    for (const Case& c : {Case{false, false, "HTTP response"}, Case{false, true, "HTTP stream"},
                          Case{true, false, {}}, Case{true, true, {}}}) {
        SCOPED_TRACE(testing::Message() << "Debug " << c.Debug << " stream " << c.Stream);
        Log->Clear();
        const QString refused = Refused("OpenVPN-Configs.zip");
        QString text;
        QByteArray stream;
        const THttpRequest request{.Debug = c.Debug};
        EXPECT_FALSE(c.Stream ? GetStream({refused}, stream, request) : GetText({refused}, text, request));
        const QString shown = c.Debug ? refused : c.Placeholder;
        EXPECT_EQ(Log->Lines(TLogLevel::Info), QStringList{"Getting " + shown});
        const QStringList errors = Log->Lines(TLogLevel::Error);
        ASSERT_EQ(errors.size(), 1) << Seen();
        EXPECT_TRUE(errors[0].startsWith("Failed to get " + shown + ": ")) << Seen();
        if (!c.Debug) {
            EXPECT_FALSE(errors[0].contains("localhost")) << Seen();
            EXPECT_FALSE(errors[0].contains("127.0.0.1")) << Seen();
        }
    }
}

// Each odd answer fails its URL and the next one is used: an empty 200 answer fails without an
// error line, while 404 and 302 log their status line.
TEST_F(HttpFetcherTest, AnAnswerOtherThanTwoHundredWithABodyFailsItsUrl) {
    Provider.Put("dns.txt", "198.18.0.53\n");
    Provider.Put("target.txt", "redirected\n");
    struct Case {
        QString Action;
        QString Error; // empty: no error line
    };
    const QString target = Https("target.txt");
    for (const Case& c : {Case{"empty", {}}, Case{"status 404", "HTTP/1.1 404 Not Found"},
                          Case{"redirect " + target, "HTTP/1.1 302 Found"}}) {
        SCOPED_TRACE(c.Action.toStdString());
        Log->Clear();
        Provider.Answer("odd.txt", c.Action);
        QString response;
        ASSERT_TRUE(GetText({Https("odd.txt"), Https("dns.txt")}, response)) << Seen();
        EXPECT_EQ(response, "198.18.0.53\n");
        const QStringList expected =
            c.Error.isEmpty() ? QStringList() : QStringList{"Failed to get HTTP response: " + c.Error};
        EXPECT_EQ(Log->Lines(TLogLevel::Error), expected) << Seen();
    }
    // The 302 is not followed: the redirect target is never requested.
    EXPECT_FALSE(Provider.RequestedPaths().contains("target.txt")) << Seen();
}

// Each case starts from a freshly installed CA file in a 0755 folder, then Prepare breaks one
// thing. The file must be a regular file, not a link, owned by the service's user alone, in a
// folder owned by that user alone; once it is removed, the system store does not vouch for the
// test server either.
TEST_F(HttpFetcherTest, OnlyTheProviderCaVouchesForTheServerWhenItsFileIsThere) {
    Provider.Put("dns.txt", "198.18.0.53\n");
    const QString caFile = Paths::ProviderCaFile();
    const QString caFolder = QFileInfo(caFile).path();
    const auto chmod = [](const QString& path, mode_t mode) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    };
    struct Case {
        const char* Name;
        TProviderPort Port;
        std::function<void()> Prepare;
        bool Ok;
        QString Error; // part of the error line
    };
    const std::vector<Case> cases{
        {"test CA", TProviderPort::Https, [] {}, true, {}},
        {"TLS 1.3 only", TProviderPort::Tls13, [] {}, true, {}},
        {"system store", TProviderPort::Https, [&] { QFile::remove(caFile); }, false, "SSL"},
        {"second CA", TProviderPort::SecondCa, [] {}, false, "SSL"},
        {"wrong host name", TProviderPort::WrongHost, [] {}, false, "SSL"},
        {"expired", TProviderPort::Expired, [] {}, false, "SSL"},
        {"link", TProviderPort::Https,
         [&] {
             QFile::remove(caFile);
             QFile::link(Provider.CaFile(), caFile);
         },
         false, "Provider CA file " + caFile + " not trusted: it is a symbolic link"},
        {"group-writable", TProviderPort::Https, [&] { chmod(caFile, 0664); }, false,
         "Provider CA file " + caFile + " not trusted: it is not owned by the service's user alone"},
        {"folder writable by all", TProviderPort::Https, [&] { chmod(caFolder, 0777); }, false,
         "not trusted: its folder is not owned by the service's user alone"},
        {"another owner", TProviderPort::Https,
         [&] {
             // Only root can give the file another owner; run as another user, Prepare does
             // nothing and the case expects success.
             if (::geteuid() == 0) ::chown(QFile::encodeName(caFile).constData(), 65534, 65534);
         },
         ::geteuid() != 0, "not trusted: it is not owned by the service's user alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Log->Clear();
        // Reset before Prepare so that one case's removal, link or modes cannot leak into the
        // next.
        Provider.InstallCa();
        chmod(caFolder, 0755);
        c.Prepare();
        QString response;
        EXPECT_EQ(GetText({Url(c.Port, "dns.txt")}, response), c.Ok) << Seen();
        // A failed fetch leaves the response empty.
        EXPECT_EQ(response, c.Ok ? "198.18.0.53\n" : "");
        const QStringList errors = Log->Lines(TLogLevel::Error);
        if (c.Ok) {
            EXPECT_TRUE(errors.isEmpty()) << Seen();
        } else {
            ASSERT_EQ(errors.size(), 1) << Seen();
            EXPECT_TRUE(errors[0].contains(c.Error)) << Seen();
        }
    }
}

// Each failing first URL must end by its bound or by libcurl's own error, and the fallback URL's
// body must be the only one kept, not joined to a partial one. With a 6s transfer bound plus the
// one-second wait, a case should end well under the 15s checked below.
TEST_F(HttpFetcherTest, AServerThatStallsCrawlsOrOverflowsFailsAndOnlyTheNextBodyIsKept) {
    const QByteArray big(200 * 1024, 'z');
    Provider.Put("dns.txt", "198.18.0.53\n");
    Provider.Put("OpenVPN-Configs.zip", "PK good archive");
    Provider.Put("stall.txt", QByteArray(5000, 's'));
    Provider.Put("slow.txt", QByteArray(5000, 'w'));
    Provider.Put("cut.zip", QByteArray(50000, 'c'));
    Provider.Put("big.txt", big);
    Provider.Put("big-chunked.txt", big);
    Provider.Put("big.zip", big);
    Provider.Answer("stall.txt", "stall");
    Provider.Answer("slow.txt", "slow 100");
    Provider.Answer("cut.zip", "cut");
    Provider.Answer("big-chunked.txt", "chunked");
    struct Case {
        const char* Name;
        QString Url;
        bool Stream;
        QString Error;
    };
    const std::vector<Case> cases{
        {"stalled after the headers", Https("stall.txt"), false, "Timeout was reached"},
        {"below the speed limit", Https("slow.txt"), false, "Timeout was reached"},
        {"handshake never finishes", Url(TProviderPort::Hang, "dns.txt"), false, "Timeout was reached"},
        {"body cut short", Https("cut.zip"), true, "Transferred a partial file"},
        {"text over the limit, announced", Https("big.txt"), false, "Maximum file size exceeded"},
        {"text over the limit, chunked", Https("big-chunked.txt"), false, "Maximum file size exceeded"},
        {"stream over the limit", Https("big.zip"), true, "Maximum file size exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Log->Clear();
        const auto start = Clock::now();
        if (c.Stream) {
            QByteArray stream;
            EXPECT_TRUE(GetStream({c.Url, Https("OpenVPN-Configs.zip")}, stream)) << Seen();
            EXPECT_EQ(stream, "PK good archive");
        } else {
            QString response;
            EXPECT_TRUE(GetText({c.Url, Https("dns.txt")}, response)) << Seen();
            EXPECT_EQ(response, "198.18.0.53\n");
        }
        // A case over 15s means a bound did not act and the transfer ended some other way.
        EXPECT_LT(Clock::now() - start, 15s) << "the short bounds did not end the transfer";
        const QString shown = c.Stream ? "HTTP stream" : "HTTP response";
        EXPECT_EQ(Log->Lines(TLogLevel::Error), QStringList{"Failed to get " + shown + ": " + c.Error})
            << Seen();
    }
}

// The patient fetcher keeps the default bounds, so ending within the test's time shows that the
// cancel callback stopped both a stalled transfer and the wait after a refused connection.
TEST_F(HttpFetcherTest, CancellingEndsAStalledTransferAndTheWaits) {
    Provider.Put("stall.txt", "never sent");
    Provider.Put("dns.txt", "198.18.0.53\n");
    Provider.Answer("stall.txt", "stall");
    THttpFetcher patient(Log); // the default bounds: only the cancellation can end the transfer soon
    struct Case {
        const char* Name;
        QString First;
    };
    for (const Case& c :
         {Case{"during a transfer", Https("stall.txt")}, Case{"during a wait", Refused("a.txt")}}) {
        SCOPED_TRACE(c.Name);
        Log->Clear();
        // Atomic because the fetch thread polls it while the main thread sets it.
        std::atomic<bool> cancelled = false;
        const THttpRequest request{.Cancelled = [&] { return cancelled.load(); }};
        QString response;
        const TDeadlockGuard guard("the cancelled fetch");
        auto task = TTaskEx<bool>::RunEx([&] {
            return patient.HttpGetText({c.First, Https("dns.txt")}, response, request);
        });
        // Gives the fetch time to reach the stall or the wait before the cancel flag is set.
        std::this_thread::sleep_for(300ms);
        cancelled = true;
        EXPECT_FALSE(task->GetValue());
        EXPECT_TRUE(response.isEmpty());
    }
    // In neither case did cancellation move on to the second URL.
    EXPECT_FALSE(Provider.RequestedPaths().contains("dns.txt")) << Seen();
    // Cancellation is not logged as a failed transfer with libcurl's callback error text.
    EXPECT_TRUE(Log->Matching("Failed to get HTTP response: Callback").isEmpty()) << Seen();
}

// Only http and https are fetched: file, ftp and a URL with no scheme fail with "Unsupported
// protocol" and fall back to the second URL, so the secret file's contents never come back. Plain
// HTTP is refused unless the request allows it.
TEST_F(HttpFetcherTest, OnlyHttpAndHttpsAreFetchedAndPlainHttpOnlyWhereAllowed) {
    const QString secret = QDir(Root.Path()).filePath("secret.txt");
    FileHelpers::ReplaceFile(secret, "root's secret");
    Provider.Put("dns.txt", "198.18.0.53\n");
    // Without a file of that name the provider answers the caller's address.
    const QString plain = Url(TProviderPort::Http, "ipdist/ipshow.php");
    struct Case {
        QString Url;
        bool AllowPlainHttp;
        QString Error; // empty: the URL is used
    };
    const std::vector<Case> cases{
        {"file://" + secret, true, "Unsupported protocol"},
        {QStringLiteral("ftp://localhost:%1/dns.txt").arg(Provider.Port(TProviderPort::Http)), true,
         "Unsupported protocol"},
        {"localhost:" + QString::number(Provider.Port(TProviderPort::Http)) + "/dns.txt", true,
         "Unsupported protocol"},
        {plain, false, "Plain HTTP not allowed"},
        {plain, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url.toStdString());
        Log->Clear();
        QString response;
        const THttpRequest request{.AllowPlainHttp = c.AllowPlainHttp};
        EXPECT_TRUE(GetText({c.Url, Https("dns.txt")}, response, request)) << Seen();
        if (c.Error.isEmpty()) {
            EXPECT_EQ(response, "127.0.0.1");
            EXPECT_TRUE(Log->Lines(TLogLevel::Error).isEmpty()) << Seen();
        } else {
            EXPECT_EQ(response, "198.18.0.53\n");
            EXPECT_EQ(Log->Lines(TLogLevel::Error), QStringList{"Failed to get HTTP response: " + c.Error})
                << Seen();
        }
    }
    // Exactly one request for the plain URL: the refused case never reached the provider.
    EXPECT_EQ(Provider.RequestedPaths().count("ipdist/ipshow.php"), 1) << Seen();
}

TEST_F(HttpFetcherTest, ARequestIsAPlainGetWithoutUserAgent) {
    Provider.Put("connections.php", "198.18.0.1:12\n");
    QString response;
    ASSERT_TRUE(GetText({Https("connections.php")}, response));
    const auto requests = Provider.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request line carries just the path, and only Host and Accept are sent: no User-Agent or
    // other header.
    EXPECT_EQ(requests[0].Line, "GET /connections.php HTTP/1.1");
    EXPECT_EQ(requests[0].Headers, QStringList({"Host", "Accept"}));
}

// The body is decoded by the charset in the Content-Type answer; with no type given, the first
// case shows UTF-8 is used. The ISO-8859-1 byte 0xFC gives ü and the windows-1252 byte 0x80 gives
// the euro sign.
TEST_F(HttpFetcherTest, TextIsDecodedByTheCharsetTheAnswerNames) {
    struct Case {
        QString Type;
        QByteArray Body;
        QString Text;
    };
    for (const Case& c :
         {Case{{}, "Zürich", u"Zürich"_qs}, Case{"text/plain; charset=utf-8", "Zürich", u"Zürich"_qs},
          Case{"text/plain; charset=ISO-8859-1", "Z\xfcrich", u"Zürich"_qs},
          Case{"text/plain; charset=windows-1252", "\x80 5", u"€ 5"_qs}}) {
        SCOPED_TRACE(c.Type.toStdString());
        Provider.Put("version.txt", c.Body);
        Provider.Answer("version.txt", c.Type.isEmpty() ? QString() : "type " + c.Type);
        QString response;
        ASSERT_TRUE(GetText({Https("version.txt")}, response)) << Seen();
        EXPECT_EQ(response, c.Text);
    }
}

// Two slow fetches run at once on two tasks and each gets its own body; then the same calls made
// directly on the main thread throw EInvalidOperation for both text and stream.
TEST_F(HttpFetcherTest, TwoThreadsFetchAtOnceAndTheMainThreadMayNot) {
    Provider.Put("dns.txt", "198.18.0.53\n");
    Provider.Put("dns2.txt", "198.18.0.54\n");
    Provider.Answer("dns.txt", "slow 20");
    Provider.Answer("dns2.txt", "slow 20");
    QString first, second;
    const TDeadlockGuard guard("two fetches");
    auto a = TTaskEx<bool>::RunEx([&] { return Fetcher.HttpGetText({Https("dns.txt")}, first); });
    auto b = TTaskEx<bool>::RunEx([&] { return Fetcher.HttpGetText({Https("dns2.txt")}, second); });
    EXPECT_TRUE(a->GetValue()) << Seen();
    EXPECT_TRUE(b->GetValue()) << Seen();
    EXPECT_EQ(first, "198.18.0.53\n");
    EXPECT_EQ(second, "198.18.0.54\n");

    QString response;
    EXPECT_THROW(Fetcher.HttpGetText({Https("dns.txt")}, response), EInvalidOperation);
    QByteArray stream;
    EXPECT_THROW(Fetcher.HttpGetStream({Https("dns.txt")}, stream), EInvalidOperation);
}

// DownloadList tries the URLs given in one text separated by line breaks and splits the answer
// into lines after replacing break tags. Empty text fails at once and sends nothing; a failing
// download empties the list that held "stale".
TEST_F(HttpFetcherTest, DownloadListSplitsTheTextIntoLines) {
    Provider.Put("connections.php", "198.18.0.1:12<br>198.18.0.2:30<br>");
    Provider.Put("dns.txt", "198.18.0.53\r\n198.18.0.54\r\n");
    Provider.Put("version.txt", "Version=2.1.0<");
    struct Case {
        QString UrlText;
        bool Ok;
        QStringList Lines;
    };
    const std::vector<Case> cases{
        {"", false, {}},
        {Https("connections.php"), true, {"198.18.0.1:12  ", "198.18.0.2:30  "}},
        {Refused("dns.txt") + "\r\n" + Https("dns.txt"), true, {"198.18.0.53", "198.18.0.54"}},
        {Https("version.txt"), true, {"Version=2.1.0 "}},
        {Https("missing.txt"), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.UrlText.toStdString());
        const auto before = Provider.Requests().size();
        QStringList list{"stale"};
        const TDeadlockGuard guard("DownloadList");
        EXPECT_EQ(TTaskEx<bool>::RunEx([&] { return Fetcher.DownloadList(c.UrlText, list); })->GetValue(),
                  c.Ok)
            << Seen();
        EXPECT_EQ(list, c.Lines);
        if (c.UrlText.isEmpty()) {
            EXPECT_EQ(Provider.Requests().size(), before);
        }
    }
}

// The cases show the rule: at each "<" the next four characters, counted from it, become two
// spaces, CR and LF, cut short at the end of the text, so the length never changes. "a<br" is four
// characters and gives "a", two spaces and CR; "<<<<x<" gives two spaces, CR LF, "x" and one
// space.
TEST(ReplaceLineBreakTags, EveryTagBecomesALineBreakAndNothingBeyondTheTextChanges) {
    struct Case {
        QString Text;
        QString Expected;
    };
    for (const Case& c : {Case{"", ""}, Case{"a<br>b<br>c", "a  \r\nb  \r\nc"}, Case{"<br>", "  \r\n"},
                          Case{"<<<<x<", "  \r\nx "}, Case{"a<", "a "}, Case{"a<b", "a  "},
                          Case{"a<br", "a  \r"}, Case{"no tags\r\n", "no tags\r\n"}}) {
        QString text = c.Text;
        ReplaceLineBreakTags(text);
        EXPECT_EQ(text, c.Expected) << c.Text.toStdString();
    }
}

TEST(CheckNetwork, RefreshesNeedALocalAddressAndNoKillSwitch) {
    struct Case {
        const char* Name;
        std::vector<std::pair<QString, Variant>> Values;
        COMResultCode Code;
        QString Msg;
    };
    const std::vector<Case> cases{
        {"local address", {{"LocalIP", Variant("198.18.0.2")}}, rcOK, {}},
        {"adapter kill switch",
         {{"LocalIP", Variant("198.18.0.2")}, {"KillSwitchNICActive", Variant(true)}},
         rcStateNetworkError,
         "KillSwitch active"},
        {"firewall kill switch",
         {{"LocalIP", Variant("198.18.0.2")}, {"KillSwitchFWActive", Variant(true)}},
         rcStateNetworkError,
         "KillSwitch active"},
        {"no local address", {}, rcStateNetworkError, "Network unreachable"},
        {"empty local address", {{"LocalIP", Variant("")}}, rcStateNetworkError, "Network unreachable"},
        {"invalid local address",
         {{"LocalIP", Variant("198.18.0.256")}},
         rcStateNetworkError,
         "Network unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh store per case, so a value set by one case cannot satisfy the next.
        TLocalConfig store;
        store.Initialize();
        for (const auto& [key, value] : c.Values)
            store.SetValue(key, value);
        TRecordingLogger log;
        const TIPCResult result = CheckNetwork(store, log);
        EXPECT_EQ(result.Code, c.Code);
        EXPECT_EQ(result.Msg, c.Msg);
        EXPECT_EQ(log.Lines(TLogLevel::Error),
                  c.Code == rcOK ? QStringList() : QStringList{"Network check result: " + c.Msg});
    }
}

} // namespace

int main(int argc, char** argv) {
    // Built before InitGoogleTest removes the test flags from argv, and kept alive for the whole
    // run of the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
