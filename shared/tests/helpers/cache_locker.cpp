// Holds the properties cache from another process, for the tests of its locks.
// cache_locker <file> write|read <hold ms> [<name> <ping>]
// Opens the file for writing or reading and prints "locked" (or "refused"); holds it for the given time
// (0: until killed); a writer given a name then writes one record for it, in place of the content, before
// it closes.

#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Quelmar.ServerCollection.Properties.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: cache_locker <file> write|read <hold ms> [<name> <ping>]\n");
        return 2;
    }
    TCacheFile file(QString::fromUtf8(argv[1]));
    const bool write = std::strcmp(argv[2], "write") == 0;
    const long hold = std::atol(argv[3]);
    TCacheFile::THandle handle = write ? file.OpenForWrite() : file.OpenForRead();
    std::printf(handle ? "locked\n" : "refused\n");
    std::fflush(stdout);
    if (!handle) return 1;
    if (hold == 0)
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    if (write && argc >= 6) {
        TServerProperties p = TServerProperties::Empty();
        p.Name = QString::fromUtf8(argv[4]);
        p.Ping = std::atoi(argv[5]);
        const auto buf = static_cast<TServerPropertiesBuf>(p);
        if (handle.Write(buf.Bytes.data(), TServerPropertiesBuf::Size) != TServerPropertiesBuf::Size)
            return 1;
    }
    handle.Close();
    return 0;
}
