#pragma once
// Window messages between the user's own programs (the manager's main window "FMTfmMain", the tray's
// "TfmTray"): one Unix socket per window class in the user's private folder GetTempPath() + "window/"
// (0700, sockets 0600). A window of a class exists when a connect to its socket succeeds.
//
// A request, little-endian: "QWC1", u32 message, u32 wParam, u32 lParam, u32 n (0 to 65,536), n bytes; the
// reply is one int32. One request per connection.
//
// Reply first, act afterwards: a handler returns its reply at once and queues the rest of its work on its
// GUI thread (QMetaObject::invokeMethod with Qt::QueuedConnection, QTimer::singleShot(0, ...)). It never
// sends a request itself before it has returned: the sender is waiting for the reply, and may be the very
// window that request would go to. Sending is synchronous and does not serve the sender's own channel.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;

namespace Quelmar {

constexpr std::uint32_t WM_CLOSE = 16;
constexpr std::uint32_t WM_COPYDATA = 74;

struct TWindowRequest {
    std::uint32_t Message = 0;
    std::uint32_t WParam = 0;
    // For WM_COPYDATA: its dwData.
    std::uint32_t LParam = 0;
    QByteArray Data;

    // WM_COPYDATA's text: UTF-16LE up to its zero terminator or the end of the data.
    QString Text() const;
};

namespace WindowChannel {

constexpr std::uint32_t MaxData = 65536;
// How long a sender waits for the whole exchange.
constexpr int SendTimeoutMs = 5000;
// How long a receiver waits for a whole request.
constexpr int RequestTimeoutMs = 1000;

// The user's private folder of window sockets, created when missing; empty when it is not the user's own
// folder, is a link, or is open to others.
QString Folder();
// The socket of a window class; empty for an unusable folder or a class name that is not a plain name.
QString SocketPath(const QString& className);

bool WindowExists(const QString& className);
// Sends one request to the window of the class and returns its reply. No window, a refusal, no whole reply
// within SendTimeoutMs, or a close without a reply give 0. Data over MaxData is not sent (0).
std::int32_t SendMessage(const QString& className, std::uint32_t message, std::uint32_t wParam = 0,
                         std::uint32_t lParam = 0, const QByteArray& data = QByteArray());
// WM_COPYDATA: dwData in lParam, the text as UTF-16LE with its zero terminator.
std::int32_t SendCopyData(const QString& className, std::uint32_t dwData, const QString& text);

} // namespace WindowChannel

// Serves the window channel of one class on its thread's event loop (the GUI thread).
class TWindowChannelServer : public QObject {
    Q_OBJECT
public:
    // Returns the reply; see the rule at the top of this file.
    using THandler = std::function<std::int32_t(const TWindowRequest&)>;

    TWindowChannelServer(const QString& className, THandler handler, QObject* parent = nullptr);
    ~TWindowChannelServer() override;

    // Takes the class's socket, replacing a stale one. False, with ErrorString, when a live window of the
    // class exists or the socket cannot be made.
    bool Listen();
    void Close();
    bool IsListening() const { return FSocket >= 0; }
    QString ErrorString() const { return FError; }

private:
    struct TPeer;
    void Accept();
    void Read(int fd);
    void Finish(int fd, std::int32_t reply);
    bool Fail(const QString& error);

    QString FClassName;
    THandler FHandler;
    QString FPath;
    int FSocket = -1;
    // The socket file we made, so that we remove only our own.
    std::uint64_t FDevice = 0;
    std::uint64_t FInode = 0;
    QSocketNotifier* FNotifier = nullptr;
    QString FError;
    std::map<int, std::unique_ptr<TPeer>> FPeers;
};

} // namespace Quelmar
