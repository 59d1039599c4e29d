// Plays a sound event of the desktop's sound theme through libcanberra, for the tests of the sound sink.
// Prints "played <result>" per play, once it has ended.
//   sound_demo <event id> <times>

#include <atomic>
#include <canberra.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr auto PlayBound = std::chrono::seconds(10);

struct TPlay {
    std::atomic<bool> Done{false};
    std::atomic<int> Result{0};
};

void Finished(ca_context*, uint32_t, int error, void* data) {
    auto* play = static_cast<TPlay*>(data);
    play->Result = error;
    play->Done = true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) return 1;
    for (int i = 0; i < std::atoi(argv[2]); ++i) {
        ca_proplist* properties = nullptr;
        ca_proplist_create(&properties);
        ca_proplist_sets(properties, CA_PROP_EVENT_ID, argv[1]);
        TPlay play;
        int rc = ca_context_play_full(context, 1, properties, Finished, &play);
        const auto deadline = std::chrono::steady_clock::now() + PlayBound;
        while (rc == CA_SUCCESS && !play.Done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (rc == CA_SUCCESS) rc = play.Done ? play.Result.load() : CA_ERROR_IO;
        ca_proplist_destroy(properties);
        std::printf("played %s\n", ca_strerror(rc));
        std::fflush(stdout);
    }
    ca_context_destroy(context);
    return 0;
}
