// Serves the service's pipe (Paths::PipeSocket()) for the tests: prints "listening", then writes one record
// with <code> and <text> to its first client and waits until that client goes.
//   pipe_writer <code> <text>

#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Paths.h"
#include "Quelmar.IPC.Messages.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const QByteArray record = TPipeMessage::Encode(std::atoi(argv[1]), QString::fromLocal8Bit(argv[2]));
    const QByteArray path = QFile::encodeName(Paths::PipeSocket());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return 1;
    std::copy(path.begin(), path.end(), address.sun_path);
    ::unlink(path.constData());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4) != 0) {
        std::perror("pipe_writer");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    const int client = ::accept(server, nullptr, nullptr);
    if (client < 0) return 1;
    if (::send(client, record.constData(), record.size(), MSG_NOSIGNAL) != record.size()) return 1;
    char byte;
    while (::recv(client, &byte, 1, 0) > 0) {
    }
    return 0;
}
