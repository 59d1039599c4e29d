// Answers ICMP echo requests in place of the kernel (which a test turns off with icmp_echo_ignore_all), for
// the addresses on its command line, each after its own delay:
//   icmp_responder ADDRESS=DELAY_MS[/payload|/id] ...
// "/payload" answers with other data, "/id" with another identifier. Requests to other local addresses are
// seen but not answered. Prints "ready" once it listens, then one line per request in arrival order:
//   request <destination> id <identifier> seq <sequence> us <kernel receive time, microseconds>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/icmp.h>
#include <map>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <queue>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Quelmar.Ping.Icmp.h"

using Quelmar::IcmpChecksum;

namespace {

// How one destination address is answered, taken from its argument.
struct TAnswer {
    std::int64_t DelayNs = 0;
    bool OtherPayload = false;
    bool OtherIdentifier = false;
};

// A reply waiting for its due time; operator> lets std::greater turn the priority queue into a
// min-heap, so top() is the earliest reply.
struct TReply {
    std::int64_t DueNs = 0;
    in_addr From{};
    in_addr To{};
    std::vector<unsigned char> Packet;
    bool operator>(const TReply& other) const { return DueNs > other.DueNs; }
};

// Uses the realtime clock because SO_TIMESTAMPNS receive stamps are on that clock, so due times
// and stamps can be compared.
std::int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// IP_PKTINFO with ipi_spec_dst makes the kernel send from the address the request was sent to, so
// a host with several local addresses answers each from the one that was asked.
void Send(int fd, const TReply& reply) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = reply.To;
    iovec io{const_cast<unsigned char*>(reply.Packet.data()), reply.Packet.size()};
    // The answer leaves from the address that was asked.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reply.From;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (sendmsg(fd, &message, 0) < 0) std::perror("sendmsg");
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::uint32_t, TAnswer> answers;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        TAnswer answer;
        if (const auto slash = arg.find('/'); slash != std::string::npos) {
            answer.OtherPayload = arg.substr(slash + 1) == "payload";
            answer.OtherIdentifier = arg.substr(slash + 1) == "id";
            arg.resize(slash);
        }
        const auto equals = arg.find('=');
        in_addr address{};
        if (equals == std::string::npos || inet_pton(AF_INET, arg.substr(0, equals).c_str(), &address) != 1) {
            std::fprintf(stderr, "usage: icmp_responder ADDRESS=DELAY_MS[/payload|/id] ...\n");
            return 2;
        }
        answer.DelayNs = std::stoll(arg.substr(equals + 1)) * 1000000;
        // Keyed by s_addr in network order, the same form as ip.daddr in received headers.
        answers[address.s_addr] = answer;
    }

    // A raw ICMP socket receives each packet with its IP header in front of the ICMP message.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    const int on = 1;
    // Asks the kernel to attach each packet's receive time in nanoseconds.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Set bits in the filter drop those ICMP types, so every type except echo request is filtered
    // out.
    icmp_filter filter{~(1u << ICMP_ECHO)};
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    // Line buffering makes each request line reach the test as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ready\n");

    std::priority_queue<TReply, std::vector<TReply>, std::greater<>> due;
    for (;;) {
        const std::int64_t now = RealtimeNs();
        // All replies already due are sent before waiting again.
        while (!due.empty() && due.top().DueNs <= now) {
            Send(fd, due.top());
            due.pop();
        }
        int waitMs = -1;
        // Rounds up to whole milliseconds so poll does not wake early and spin, e.g. 1.2 ms left
        // waits 2 ms; with nothing queued it waits for a packet indefinitely.
        if (!due.empty()) waitMs = int((due.top().DueNs - now + 999999) / 1000000);
        pollfd p{fd, POLLIN, 0};
        // A timeout or interrupted poll loops back to send what has become due.
        if (poll(&p, 1, waitMs) <= 0) continue;

        unsigned char buffer[2048];
        alignas(cmsghdr) char control[256];
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &message, 0);
        if (got < ssize_t(sizeof(iphdr))) continue;
        // The current time stands in when the kernel attached no timestamp.
        std::int64_t stampNs = RealtimeNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                stampNs = std::int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            }
        iphdr ip{};
        std::memcpy(&ip, buffer, sizeof ip);
        // ihl counts 32-bit words, so 5 means 20 bytes; the 8-byte echo header must follow it.
        const std::size_t ipBytes = std::size_t(ip.ihl) * 4;
        if (std::size_t(got) < ipBytes + 8) continue;
        const unsigned char* icmp = buffer + ipBytes;
        const std::size_t icmpBytes = std::size_t(got) - ipBytes;
        char destination[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip.daddr, destination, sizeof destination);
        // Identifier and sequence are read big-endian from bytes 4 to 7; every request is printed,
        // including those to addresses that get no answer.
        std::printf("request %s id %u seq %u us %lld\n", destination, unsigned(icmp[4] << 8 | icmp[5]),
                    unsigned(icmp[6] << 8 | icmp[7]), static_cast<long long>(stampNs / 1000));

        const auto answer = answers.find(ip.daddr);
        if (answer == answers.end()) continue;
        TReply reply;
        // The delay runs from the kernel's receive time, not from when this loop handled the
        // packet.
        reply.DueNs = stampNs + answer->second.DelayNs;
        reply.From.s_addr = ip.daddr;
        reply.To.s_addr = ip.saddr;
        reply.Packet.assign(icmp, icmp + icmpBytes);
        // The reply copies the whole echo message, identifier, sequence and payload, changing only
        // the type.
        reply.Packet[0] = ICMP_ECHOREPLY;
        // Flipping bits in the identifier or the first payload byte gives a reply a client
        // matching replies to its requests should reject.
        if (answer->second.OtherIdentifier) reply.Packet[4] ^= 0x5A;
        if (answer->second.OtherPayload && icmpBytes > 8) reply.Packet[8] ^= 0x20;
        // The checksum field is zeroed before summing the whole ICMP message, then stored high
        // byte at offset 2 and low byte at offset 3.
        reply.Packet[2] = reply.Packet[3] = 0;
        const std::uint16_t sum = IcmpChecksum(reply.Packet.data(), reply.Packet.size());
        reply.Packet[2] = std::uint8_t(sum >> 8);
        reply.Packet[3] = std::uint8_t(sum);
        due.push(std::move(reply));
    }
}
