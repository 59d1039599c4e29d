#include "Quelmar.Ping.Icmp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quelmar {

namespace {

constexpr std::uint8_t EchoReplyType = 0;
constexpr std::uint8_t UnreachableType = 3;
constexpr std::uint8_t EchoRequestType = 8;
constexpr std::uint8_t TimeExceededType = 11;
constexpr std::size_t IcmpHeaderBytes = 8;
// Room for an IP header with options, the ICMP header and any payload we send.
constexpr std::size_t ReceiveBufferBytes = 1024;
// A long list answers in bursts; the replies must not be dropped while the worker sends.
constexpr int SocketBufferBytes = 1 << 20;

// One datagram with its sender (or, from the error queue, the original destination) and control messages.
ssize_t Receive(int Fd, iovec& Io, sockaddr_in& Peer, msghdr& Message, char* Control, std::size_t ControlSize,
                int Flags) {
    Message = {};
    Message.msg_name = &Peer;
    Message.msg_namelen = sizeof Peer;
    Message.msg_iov = &Io;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = ControlSize;
    ssize_t got;
    do
        got = ::recvmsg(Fd, &Message, Flags);
    while (got < 0 && errno == EINTR);
    return got;
}

std::uint16_t Get16(const unsigned char* p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}

IPv4 FromNetwork(std::uint32_t Address) {
    return IPv4(std::uint32_t(ntohl(Address)));
}

// Raw sockets pick their own identifier; different senders of one process must not share one.
std::uint16_t NextRawIdentifier() {
    static std::atomic<std::uint16_t> next{std::uint16_t(::getpid() * 7919)};
    return next.fetch_add(1);
}

std::int64_t StampOf(msghdr& Message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&Message); c; c = CMSG_NXTHDR(&Message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return std::int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    return TIcmpSocket::RealtimeNs();
}

int OpenSocket(int Type) {
    const int fd = ::socket(AF_INET, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SocketBufferBytes, sizeof SocketBufferBytes);
    return fd;
}

} // namespace

std::uint16_t IcmpChecksum(const unsigned char* Data, std::size_t Size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < Size; i += 2)
        sum += std::uint32_t(Data[i]) << 8 | Data[i + 1];
    if (Size % 2) sum += std::uint32_t(Data[Size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

std::int64_t TIcmpSocket::RealtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::unique_ptr<TIcmpSocket> TIcmpSocket::Open() {
    if (const int fd = OpenSocket(SOCK_RAW); fd >= 0) {
        // Only replies and the errors that can be about a request reach us.
        icmp_filter filter{~((1u << EchoReplyType) | (1u << UnreachableType) | (1u << TimeExceededType))};
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
        return std::unique_ptr<TIcmpSocket>(new TIcmpSocket(fd, true, NextRawIdentifier()));
    }
    const int fd = OpenSocket(SOCK_DGRAM);
    if (fd < 0) return nullptr;
    // Errors about our requests come through the error queue; binding lets the kernel pick the identifier.
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t size = sizeof local;
    if (::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TIcmpSocket>(new TIcmpSocket(fd, false, ntohs(local.sin_port)));
}

TIcmpSocket::~TIcmpSocket() {
    if (FFd >= 0) ::close(FFd);
}

bool TIcmpSocket::SendEcho(IPv4 Destination, std::uint16_t Sequence, const QByteArray& Payload) {
    QByteArray packet(int(IcmpHeaderBytes), '\0');
    auto* header = reinterpret_cast<unsigned char*>(packet.data());
    header[0] = EchoRequestType;
    header[4] = std::uint8_t(FIdentifier >> 8);
    header[5] = std::uint8_t(FIdentifier);
    header[6] = std::uint8_t(Sequence >> 8);
    header[7] = std::uint8_t(Sequence);
    packet += Payload;
    // The datagram socket fills in the checksum itself.
    const std::uint16_t sum =
        IcmpChecksum(reinterpret_cast<const unsigned char*>(packet.constData()), packet.size());
    packet[2] = char(sum >> 8);
    packet[3] = char(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(std::uint32_t(Destination.Raw()));
    // An ICMP error about an earlier request leaves its code pending on the socket, and the next send
    // reports that code instead of sending: the second try tells a real refusal from it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t sent;
        do
            sent = ::sendto(FFd, packet.constData(), std::size_t(packet.size()), 0,
                            reinterpret_cast<sockaddr*>(&to), sizeof to);
        while (sent < 0 && errno == EINTR);
        if (sent == packet.size()) return true;
    }
    return false;
}

std::vector<TIcmpMessage> TIcmpSocket::ReadPending() {
    std::vector<TIcmpMessage> messages;
    if (!FRaw) ReadErrorQueue(messages);
    unsigned char buffer[ReceiveBufferBytes];
    alignas(cmsghdr) char control[256];
    for (;;) {
        sockaddr_in from{};
        iovec io{buffer, sizeof buffer};
        msghdr message;
        const ssize_t got = Receive(FFd, io, from, message, control, sizeof control, 0);
        if (got < 0) break;
        const unsigned char* icmp = buffer;
        std::size_t size = std::size_t(got);
        if (FRaw) {
            // The raw socket hands over the IP header too.
            if (size < sizeof(iphdr)) continue;
            const std::size_t ipBytes = std::size_t(buffer[0] & 0x0F) * 4;
            if (ipBytes < sizeof(iphdr) || size < ipBytes + IcmpHeaderBytes) continue;
            icmp += ipBytes;
            size -= ipBytes;
            if (IcmpChecksum(icmp, size) != 0) continue;
        } else if (size < IcmpHeaderBytes) {
            continue;
        }
        TIcmpMessage m;
        m.ReceivedNs = StampOf(message);
        if (icmp[0] == EchoReplyType) {
            m.Kind = TIcmpMessage::TKind::EchoReply;
            m.Peer = FromNetwork(from.sin_addr.s_addr);
            m.Identifier = Get16(icmp + 4);
            m.Sequence = Get16(icmp + 6);
            m.Payload = QByteArray(reinterpret_cast<const char*>(icmp + IcmpHeaderBytes),
                                   int(size - IcmpHeaderBytes));
            messages.push_back(std::move(m));
            continue;
        }
        if (!FRaw || (icmp[0] != UnreachableType && icmp[0] != TimeExceededType)) continue;
        // An error quotes the IP header and the first 8 bytes of the packet it is about.
        const unsigned char* quoted = icmp + IcmpHeaderBytes;
        const std::size_t quotedSize = size - IcmpHeaderBytes;
        if (quotedSize < sizeof(iphdr)) continue;
        const std::size_t quotedIpBytes = std::size_t(quoted[0] & 0x0F) * 4;
        if (quotedIpBytes < sizeof(iphdr) || quotedSize < quotedIpBytes + IcmpHeaderBytes) continue;
        iphdr quotedIp{};
        std::memcpy(&quotedIp, quoted, sizeof quotedIp);
        const unsigned char* request = quoted + quotedIpBytes;
        if (quotedIp.protocol != IPPROTO_ICMP || request[0] != EchoRequestType) continue;
        m.Kind = TIcmpMessage::TKind::Error;
        m.Peer = FromNetwork(quotedIp.daddr);
        m.Identifier = Get16(request + 4);
        m.Sequence = Get16(request + 6);
        messages.push_back(std::move(m));
    }
    return messages;
}

void TIcmpSocket::ReadErrorQueue(std::vector<TIcmpMessage>& Messages) {
    unsigned char buffer[ReceiveBufferBytes];
    alignas(cmsghdr) char control[512];
    for (;;) {
        sockaddr_in to{};
        iovec io{buffer, sizeof buffer};
        msghdr message;
        const ssize_t got = Receive(FFd, io, to, message, control, sizeof control, MSG_ERRQUEUE);
        if (got < 0) return;
        bool fromIcmp = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
                sock_extended_err error{};
                std::memcpy(&error, CMSG_DATA(c), sizeof error);
                fromIcmp = error.ee_origin == SO_EE_ORIGIN_ICMP;
            }
        // The queue hands back the request the error is about, as we sent it, and its destination.
        if (!fromIcmp || std::size_t(got) < IcmpHeaderBytes || buffer[0] != EchoRequestType) continue;
        TIcmpMessage m;
        m.Kind = TIcmpMessage::TKind::Error;
        m.Peer = FromNetwork(to.sin_addr.s_addr);
        m.Identifier = FIdentifier;
        m.Sequence = Get16(buffer + 6);
        m.ReceivedNs = StampOf(message);
        Messages.push_back(std::move(m));
    }
}

} // namespace Quelmar
