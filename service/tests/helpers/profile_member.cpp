// Plays a member of the profile folder's group against the profile swap: a folder "Backup.*" in the
// profile folder is renamed away ("stolen.<pid>.<n>") and a link to another folder is put in its place.
// Arguments: profile folder, the link's target, and "once" (does it to every such folder there now; exit 0
// when it replaced one, 1 when none) or "watch" (prints "watching" once it watches, then does it to every
// one that appears, printing "stole <name>", until it is killed). Each refusal is printed as
// "refused <name>: <reason>".

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

bool IsBackup(const char* name) {
    return std::strncmp(name, "Backup.", 7) == 0;
}

bool Steal(int folder, const char* name, const char* target) {
    static int count = 0;
    const std::string away = "stolen." + std::to_string(::getpid()) + "." + std::to_string(++count);
    if (::renameat(folder, name, folder, away.c_str()) != 0 || ::symlinkat(target, folder, name) != 0) {
        std::printf("refused %s: %s\n", name, std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    std::printf("stole %s\n", name);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: profile_member FOLDER TARGET once|watch\n");
        return 2;
    }
    const int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::perror(argv[1]);
        return 2;
    }
    if (std::strcmp(argv[3], "once") == 0) {
        DIR* d = ::fdopendir(::dup(folder));
        if (!d) return 2;
        bool stole = false;
        while (const dirent* e = ::readdir(d))
            if (e->d_type == DT_DIR && IsBackup(e->d_name)) stole = Steal(folder, e->d_name, argv[2]) || stole;
        ::closedir(d);
        return stole ? 0 : 1;
    }
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, argv[1], IN_CREATE | IN_MOVED_TO) < 0) {
        std::perror("inotify");
        return 2;
    }
    std::printf("watching\n");
    std::fflush(stdout);
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) && event->len > 0 && IsBackup(event->name))
                Steal(folder, event->name, argv[2]);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}
