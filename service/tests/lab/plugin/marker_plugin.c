/* A library that leaves a file "plugin-loaded" beside itself the moment a program loads it: the proof
 * that a profile got OpenVPN to load a plugin. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

static void leave_mark(void) __attribute__((constructor));

static void leave_mark(void) {
    static const char mark[] = "plugin-loaded";
    Dl_info info;
    if (!dladdr((void*)&leave_mark, &info) || !info.dli_fname) return;
    const char* slash = strrchr(info.dli_fname, '/');
    const size_t folder = slash ? (size_t)(slash - info.dli_fname + 1) : 0;
    char path[PATH_MAX];
    if (folder + sizeof mark > sizeof path) return;
    memcpy(path, info.dli_fname, folder);
    memcpy(path + folder, mark, sizeof mark);
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}
