#pragma once
// Client of the service's broadcast pipe (Paths::PipeSocket()): receives the service's records, read-only.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>

#include "Quelmar.IPC.Messages.h"

class QSocketNotifier;

namespace Quelmar {

// Lives on its owner's thread, which needs an event loop; every event arrives there, in the order the records
// came. A handler may run a nested event loop (the next records are then delivered inside it, still in order)
// and may disconnect or delete the client.
class TPipeClient : public QObject {
    Q_OBJECT
public:
    explicit TPipeClient(QObject* parent = nullptr);
    ~TPipeClient() override;

    // Connects without waiting: False at once when there is no server or it refuses (callers pace their
    // retries). A peer that is not the service (uid 0, or the owner of QUELMAR_ROOT when that is set) is
    // dropped unread, reported with Error, and gives False.
    bool Connect();
    // Closes the connection; no Disconnected event follows.
    void Disconnect();
    bool IsConnected() const { return FSocket >= 0; }
    // Bytes held of a record that is not whole yet (an oversized record is never held).
    qsizetype Buffered() const { return FBuffer.size(); }

signals:
    // One whole record, decoded.
    void MessageReceived(const Quelmar::TServiceMessage& message);
    // The service closed the pipe or it broke; once per connection.
    void Disconnected();
    void Error(const QString& text);

private:
    void ReadAvailable();
    // Moves the next whole record out of the buffer; False when none is complete.
    bool TakeRecord(QByteArray& record);
    void Drop(const QString& error);

    int FSocket = -1;
    QSocketNotifier* FNotifier = nullptr;
    QByteArray FBuffer;
    // Bytes of an oversized record still to be thrown away as they arrive.
    std::uint64_t FSkip = 0;
};

} // namespace Quelmar

Q_DECLARE_METATYPE(Quelmar::TServiceMessage)
