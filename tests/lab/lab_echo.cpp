// The lab's UDP echo: sends every datagram to the given port back to its sender, on every IPv4 and IPv6
// address of its network namespace, from the address the datagram was sent to (a client that connected
// its socket takes answers from that address only). Prints "ready" once it serves.
//
//   lab_echo <port>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

[[noreturn]] void Fail(const char* step) {
    std::fprintf(stderr, "lab_echo: %s: %s\n", step, std::strerror(errno));
    std::exit(1);
}

int Open(int family, int port) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    const int on = 1;
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        size = sizeof in;
        if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) Fail("IP_PKTINFO");
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        size = sizeof in6;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
            Fail("IPV6_RECVPKTINFO");
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) Fail("bind");
    return fd;
}

// Answers one datagram. The packet information received (destination address and interface) goes back
// as the packet information of the answer, so it leaves from that address.
void Echo(int fd) {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_storage peer{};
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (got < 0) return;

    io.iov_len = static_cast<size_t>(got);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
            info->ipi_spec_dst = info->ipi_addr;
        }
    // Errors are the sender's problem (gone, or filtered on the way back): the echo serves on.
    ::sendmsg(fd, &message, 0);
}

} // namespace

int main(int argc, char** argv) {
    const int port = argc == 2 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: lab_echo <port>\n");
        return 2;
    }
    pollfd fds[2] = {{Open(AF_INET, port), POLLIN, 0}, {Open(AF_INET6, port), POLLIN, 0}};
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) Fail("poll");
        for (const pollfd& p : fds)
            if (p.revents & POLLIN) Echo(p.fd);
    }
}
