/*
 * Talks to a program's probe over a Unix socket with one JSON object per line each way, either
 * directly or through a probe_relay process that runs as the session's user and passes the bytes
 * on its standard input and output. Every client registers itself in a process-wide list while it
 * lives. The gtest listener walks that list after a failed test to save a screen PNG, one PNG per
 * window and the widget tree of each client's program.
 */
#include "ProbeClient.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DesktopSession.h"
#include "ShellTestSupport.h"

namespace Quelmar::Testing {

namespace {

constexpr int ConnectMs = 20000;
constexpr int PollMs = 20;

// A function-local static, so the list exists before any client registers.
std::vector<TProbeClient*>& LiveClients() {
    static std::vector<TProbeClient*> clients;
    return clients;
}

int ConnectUntil(const QString& path, int deadlineMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The path must leave room for the terminating NUL that the zeroed address supplies; a longer
    // path gives -1 at once.
    if (bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return -1;
    std::memcpy(address.sun_path, bytes.constData(), bytes.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    // The probe's socket appears only once the program has started. So each failed connect closes
    // the fresh socket and retries every 20 ms until the deadline.
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
}

class TArtifactsListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result()->Failed())
            StoreArtifacts(QString::fromLatin1(info.test_suite_name()) + QLatin1Char('.') +
                           QString::fromLatin1(info.name()));
    }
};

} // namespace

TProbeClient::TProbeClient(const QString& socket, const QStringList& relayPrefix, const QString& label)
    : FLabel(label) {
    if (relayPrefix.isEmpty()) {
        FFd = ConnectUntil(socket, ConnectMs);
    } else {
        // The relay connects on its own with the same 20 s limit and prints "connected" when it
        // succeeds. Waiting an extra Guard lets its own limit expire first.
        const QStringList argv = relayPrefix + QStringList{TestBinFolder() + QStringLiteral("/probe_relay"),
                                                           socket, QString::number(ConnectMs)};
        FRelay = std::make_unique<TSessionProcess>(argv, QStringList{QStringLiteral("PATH=/usr/bin:/bin")},
                                                   QString(), true);
        // Without the "connected" line the relay is dropped, so IsConnected reports false.
        if (FRelay->ReadLine(ConnectMs + Guard) != QLatin1String("connected")) FRelay.reset();
    }
    LiveClients().push_back(this);
}

TProbeClient::TProbeClient(TDesktopSession& session, const TSessionProcess& program, const QString& label)
    : TProbeClient(program.ProbeSocket(), session.Uid() ? session.AsUser({}) : QStringList(), label) {}

TProbeClient::~TProbeClient() {
    auto& live = LiveClients();
    // Unregisters first so the artifacts listener never reaches a destroyed client.
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    if (FFd >= 0) ::close(FFd);
}

bool TProbeClient::Send(const QByteArray& bytes) {
    if (FRelay) return FRelay->Write(bytes);
    qsizetype done = 0;
    while (FFd >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
        // process. The loop resends what a partial send left.
        const ssize_t n = ::send(FFd, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return FFd >= 0;
}

QByteArray TProbeClient::ReadLine(int timeoutMs) {
    if (FRelay) return FRelay->ReadLine(timeoutMs).toUtf8();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Bytes after the newline stay in FBuffer for the next call. One deadline covers all the
        // reads a line needs.
        if (const qsizetype nl = FBuffer.indexOf('\n'); nl >= 0) {
            const QByteArray line = FBuffer.left(nl);
            FBuffer.remove(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{FFd, POLLIN, 0};
        // A timeout, a closed socket or an error all return an empty line, the same as an empty
        // line sent by the probe.
        if (FFd < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char chunk[65536];
        const ssize_t n = ::read(FFd, chunk, sizeof chunk);
        if (n <= 0) return {};
        FBuffer.append(chunk, n);
    }
}

TProbeClient::json TProbeClient::RawRequest(const QByteArray& line) {
    if (!IsConnected() || !Send(line + '\n')) return {{"ok", false}, {"error", "not connected"}};
    const QByteArray reply = ReadLine(Guard);
    // The non-throwing parse yields a discarded value for bad or empty input. That is not an
    // object and so becomes "no reply".
    json parsed = json::parse(reply.constData(), reply.constData() + reply.size(), nullptr, false);
    return parsed.is_object() ? parsed : json{{"ok", false}, {"error", "no reply"}};
}

TProbeClient::json TProbeClient::Act(const char* action, const QString& name, json extra) {
    extra["action"] = action;
    // "name" is left out for an empty name, which the probe takes as the whole screen for "png".
    if (!name.isEmpty()) extra["name"] = name.toStdString();
    return Request(extra);
}

QByteArray TProbeClient::Png(const QString& name) {
    const json reply = Act("png", name);
    // The probe sends the PNG base64-encoded in the "png" field.
    return reply.value("ok", false)
               ? QByteArray::fromBase64(QByteArray::fromStdString(reply.value("png", "")))
               : QByteArray();
}

bool WaitFor(const std::function<bool()>& condition, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    // The condition is asked before the deadline is checked, so a condition that already holds
    // returns true even with a zero deadline.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    return true;
}

QString StoreArtifacts(const QString& name) {
    const QString folder = QStringLiteral(QUELMAR_BINARY_DIR "/test-artifacts/") + name;
    QDir().mkpath(folder);
    int n = 0;
    for (TProbeClient* client : LiveClients()) {
        const QString prefix =
            folder + QLatin1Char('/') +
            (client->Label().isEmpty() ? QStringLiteral("probe%1").arg(++n) : client->Label());
        WriteFile(prefix + QStringLiteral("-screen.png"), client->Png());
        const auto windows = client->Act("windows", QString()).value("windows", TProbeClient::json::array());
        for (const auto& window : windows) {
            const QString title = QString::fromStdString(window.get<std::string>());
            // Each window's PNG is named after its title as the probe gives it.
            WriteFile(prefix + QLatin1Char('-') + title + QStringLiteral(".png"), client->Png(title));
        }
        WriteFile(prefix + QStringLiteral("-tree.json"),
                  QByteArray::fromStdString(client->Act("tree", QString()).dump(2)));
    }
    std::fprintf(stderr, "test artifacts: %s\n", QFile::encodeName(folder).constData());
    return folder;
}

// gtest's listener list takes ownership of the listener.
void InstallArtifactsListener() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TArtifactsListener);
}

} // namespace Quelmar::Testing
