// A client of the service's pipe (Paths::PipeSocket()) for tests that run it as another user: opens <count>
// connections and prints "connected <count>", or "refused <errno>" at the first that fails; then prints
// "closed <i>" when the server closes connection i (numbered from 0), until it is killed.
//   pipe_peer <count>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "Paths.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int count = std::atoi(argv[1]);
    const QByteArray path = QFile::encodeName(Quelmar::Paths::PipeSocket());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return 1;
    std::copy(path.begin(), path.end(), address.sun_path);

    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::printf("refused %d\n", errno);
            return 0;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    std::printf("connected %d\n", count);
    std::fflush(stdout);
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
            std::printf("closed %zu\n", i);
            std::fflush(stdout);
            ::close(fds[i].fd);
            fds[i].fd = -1;
        }
    }
}
