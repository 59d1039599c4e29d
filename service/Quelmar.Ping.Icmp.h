#pragma once
// ICMP echo on Linux: a raw ICMP socket when the process may open one (root, CAP_NET_RAW), otherwise a
// datagram ICMP socket, which net.ipv4.ping_group_range must admit. Requests go out one at a time; what
// comes back is read as echo replies and as ICMP errors about echo requests.

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <vector>

#include "IPHelpers.h"

namespace Quelmar {

// The Internet checksum of ICMP messages.
std::uint16_t IcmpChecksum(const unsigned char* Data, std::size_t Size);

struct TIcmpMessage {
    enum class TKind { EchoReply, Error };
    TKind Kind = TKind::EchoReply;
    // A reply: its source. An error: the destination of the request it reports on.
    IPv4 Peer;
    std::uint16_t Identifier = 0;
    std::uint16_t Sequence = 0;
    // The echoed data of a reply; empty for an error.
    QByteArray Payload;
    // When the kernel received it, nanoseconds of CLOCK_REALTIME.
    std::int64_t ReceivedNs = 0;
};

class TIcmpSocket {
public:
    // The raw socket, else the datagram one; null when neither can be opened.
    static std::unique_ptr<TIcmpSocket> Open();
    // Nanoseconds of CLOCK_REALTIME, the clock of the kernel's receive time stamps.
    static std::int64_t RealtimeNs();

    ~TIcmpSocket();
    TIcmpSocket(const TIcmpSocket&) = delete;
    TIcmpSocket& operator=(const TIcmpSocket&) = delete;

    bool IsRaw() const { return FRaw; }
    // For poll: readable when a message waits (POLLERR for the datagram socket's error queue).
    int Handle() const { return FFd; }
    // The identifier the requests carry (on the datagram socket the kernel's choice, its local port).
    std::uint16_t Identifier() const { return FIdentifier; }

    // False when the kernel refuses the request.
    bool SendEcho(IPv4 Destination, std::uint16_t Sequence, const QByteArray& Payload);
    // Everything that waits now, without blocking: echo replies (the raw socket sees every one that reaches
    // the machine) and errors about echo requests. Anything else is read and dropped.
    std::vector<TIcmpMessage> ReadPending();

private:
    TIcmpSocket(int Fd, bool Raw, std::uint16_t Identifier) : FFd(Fd), FRaw(Raw), FIdentifier(Identifier) {}
    void ReadErrorQueue(std::vector<TIcmpMessage>& Messages);

    int FFd = -1;
    bool FRaw = false;
    std::uint16_t FIdentifier = 0;
};

} // namespace Quelmar
