// Runs one profile swap and kills itself (SIGKILL) at a step of it, as a service killed in the middle of
// a swap would stop. Arguments: profile folder, private profile folder, new set folder, backup folder,
// archive name, step (BeforeFirstMove, MovingOut, PhaseChange, MovingIn, PrivateBack, Done; anything else:
// the swap runs to its end). Exit status 0 after a whole swap, 1 when the swap raised.

#include <QString>
#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

#include "Quelmar.ProfileSwap.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: profile_swap_kill CONFIG CUSTOM NEW BACKUP ZIP STEP\n");
        return 2;
    }
    const QString at = QString::fromLocal8Bit(argv[6]);
    TProfileSwap swap(
        {QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[5])},
        QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), nullptr);
    swap.Step = [&](TSwapStep step) {
        static const char* const steps[] = {"BeforeFirstMove", "MovingOut",   "PhaseChange",
                                            "MovingIn",        "PrivateBack", "Done"};
        if (at == QLatin1String(steps[int(step)])) ::kill(::getpid(), SIGKILL);
    };
    try {
        swap.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
