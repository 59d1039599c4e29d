// A process the soak's checks are tried on: each line on standard input is one cycle, answered with
// "cycle <n>" once it is done. "leak" keeps what a faulty service would keep: one open descriptor, one child
// (every other one a zombie never reaped), one file in the folder and 1 MiB of touched memory a cycle.
// "clean" does the same work and gives everything back.
//   soak_cycler leak|clean <folder>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

constexpr size_t kBlock = 1 << 20;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: soak_cycler leak|clean <folder>\n");
        return 2;
    }
    const bool leak = std::strcmp(argv[1], "leak") == 0;
    const std::string folder = argv[2];
    std::vector<pid_t> sleepers;
    std::vector<void*> blocks;
    std::string line;
    for (int n = 1; std::getline(std::cin, line); ++n) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t child = ::fork();
        if (child == 0) {
            if (n % 2 == 0) ::pause(); // a living child; odd cycles end at once and stay zombies
            ::_exit(0);
        }
        const std::string file = folder + "/cycle-" + std::to_string(n);
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out >= 0) ::close(out);
        // Mapped, not allocated: a sanitiser's quarantine would keep freed heap memory resident.
        void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED) std::memset(block, n, kBlock);
        if (leak) {
            if (n % 2 == 0) sleepers.push_back(child);
            if (block != MAP_FAILED) blocks.push_back(block);
        } else {
            ::close(fd);
            if (n % 2 == 0) ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::unlink(file.c_str());
            if (block != MAP_FAILED) ::munmap(block, kBlock);
        }
        std::printf("cycle %d\n", n);
        std::fflush(stdout);
    }
    for (const pid_t child : sleepers)
        ::kill(child, SIGKILL);
    for (void* block : blocks)
        ::munmap(block, kBlock);
    return 0;
}
