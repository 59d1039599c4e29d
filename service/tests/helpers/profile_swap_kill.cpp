// Runs one profile swap and kills itself (SIGKILL) at a step of it, as a service killed in the middle of
// a swap would stop. Arguments: profile folder, private profile folder, new set folder, backup folder,
// archive name, step (BeforeFirstMove, MovingOut, PhaseChange, MovingIn, PrivateBack, Done, RemovingBackup;
// "fail:" and a step raises there instead and restores; anything else: the swap runs to its end and deletes
// its backup), and optionally
// "--strict-create": every open that may create a file without O_EXCL is refused with EACCES, as
// fs.protected_regular=2 refuses root such an open of another user's file in a sticky group folder.
// Exit status 0 after a whole swap, 1 when the swap raised, 3 after a raise at "fail:" and a restore.

#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FileHelpers.h"
#include "Quelmar.ProfileSwap.h"

using namespace Quelmar;

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// open(2) and openat(2) with O_CREAT but not O_EXCL fail with EACCES; openat2(2), whose flags lie in
// memory the filter cannot read, fails with ENOSYS, which callers take as "use openat".
bool RefuseCreatingOpens() {
    constexpr unsigned kCreateBits = O_CREAT | O_EXCL;
    const auto flagsOf = [](unsigned arg) -> sock_filter {
        return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, __u32(offsetof(seccomp_data, args) + arg * sizeof(__u64)));
    };
#ifdef SYS_open
    constexpr unsigned kOpen = SYS_open;
#else
    constexpr unsigned kOpen = ~0u; // no such call here
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpen, 3, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        flagsOf(2), // openat
        BPF_STMT(BPF_JMP | BPF_JA, 1),
        flagsOf(1), // open
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kCreateBits),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_CREAT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: profile_swap_kill CONFIG CUSTOM NEW BACKUP ZIP STEP [--strict-create]\n");
        return 2;
    }
    QString at = QString::fromLocal8Bit(argv[6]);
    const bool fail = at.startsWith(QLatin1String("fail:"));
    if (fail) at = at.mid(5);
    const FileHelpers::TFd incoming(FileHelpers::OpenFolder(QString::fromLocal8Bit(argv[3])));
    if (!incoming.Ok()) {
        std::perror("cannot open the new set");
        return 2;
    }
    if (argc == 8 && !RefuseCreatingOpens()) {
        std::perror("cannot install the filter");
        return 2;
    }
    TProfileSwap swap(
        {QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[5])},
        incoming.Get(), QDir(QString::fromLocal8Bit(argv[4])).dirName(), nullptr);
    swap.Step = [&](TSwapStep step) {
        static const char* const steps[] = {"BeforeFirstMove", "MovingOut", "PhaseChange",   "MovingIn",
                                            "PrivateBack",     "Done",      "RemovingBackup"};
        if (at != QLatin1String(steps[int(step)])) return;
        if (fail) throw std::runtime_error("failing as asked");
        ::kill(::getpid(), SIGKILL);
    };
    try {
        swap.Run();
        swap.RemoveBackup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        if (!fail) return 1;
        try {
            swap.Restore();
            return 3;
        } catch (const std::exception& restore) {
            std::fprintf(stderr, "restore: %s\n", restore.what());
            return 1;
        }
    }
    return 0;
}
