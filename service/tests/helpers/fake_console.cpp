// A console program for the launcher's tests. Each argument is one step, run in order:
//   out:<text>       writes the text to stdout in one write (\r, \n, \\ and \xHH are escapes)
//   err:<text>       the same on stderr
//   sleep:<ms>       waits
//   pid              writes "pid=<its process id>"
//   describe         writes "cwd=", "stdin=" (what descriptor 0 is), "fds=" (the open descriptors) and
//                    "joined=" (yes when stdout and stderr are one pipe), one line each
//   grandchild:<ms>  starts a process that keeps stdout open for that long; writes "grandchild=<pid>"
//   hold             waits until killed

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        ++p;
        if (*p == 'r')
            out += '\r';
        else if (*p == 'n')
            out += '\n';
        else if (*p == 'x' && p[1] && p[2]) {
            out += static_cast<char>(std::strtol(std::string(p + 1, 2).c_str(), nullptr, 16));
            p += 2;
        } else
            out += *p;
    }
    return out;
}

void WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(3);
        done += std::size_t(n);
    }
}

void Sleep(long ms) {
    ::usleep(useconds_t(ms) * 1000);
}

std::string OpenDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return "?";
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        list += (list.empty() ? "" : ",") + std::string(e->d_name);
    }
    ::closedir(dir);
    return list;
}

void Describe() {
    char cwd[PATH_MAX] = {};
    char in[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    if (::readlink("/proc/self/fd/0", in, sizeof in - 1) < 0) in[0] = 0;
    struct stat out {
    }, err{};
    const bool joined = ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && S_ISFIFO(out.st_mode) &&
                        out.st_ino == err.st_ino && out.st_dev == err.st_dev;
    WriteAll(1, "cwd=" + std::string(cwd) + "\nstdin=" + in + "\nfds=" + OpenDescriptors() +
                    "\njoined=" + (joined ? "yes" : "no") + "\n");
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const auto value = [&](std::size_t prefix) { return argv[i] + prefix; };
        if (step.rfind("out:", 0) == 0)
            WriteAll(1, Unescape(value(4)));
        else if (step.rfind("err:", 0) == 0)
            WriteAll(2, Unescape(value(4)));
        else if (step.rfind("sleep:", 0) == 0)
            Sleep(std::atol(value(6)));
        else if (step == "pid")
            WriteAll(1, "pid=" + std::to_string(::getpid()) + "\n");
        else if (step == "describe")
            Describe();
        else if (step.rfind("grandchild:", 0) == 0) {
            const long ms = std::atol(value(11));
            const pid_t pid = ::fork();
            if (pid == 0) {
                Sleep(ms);
                ::_exit(0);
            }
            WriteAll(1, "grandchild=" + std::to_string(pid) + "\n");
        } else if (step == "hold")
            for (;;)
                ::pause();
        else
            return 2;
    }
    return 0;
}
