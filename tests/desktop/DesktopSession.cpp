/*
 * Builds isolated desktop sessions for tests. A session has an Xvfb display, a private session
 * bus, a private or given system bus, and programs spawned with a controlled environment,
 * optionally as a per-test unprivileged user. EnterTestUser, run as root, adds that user to a
 * privately bind-mounted /etc/passwd, and TAsTestUser switches effective ids around window-channel
 * calls. TSessionProcess wraps posix_spawn with piped stdout, optional stdin, a stderr log and one
 * extra descriptor, and it ends its child on destruction. TDesktopSession starts the display, then
 * the buses, then the optional fake desktop hosts, and tears them down in reverse order.
 */
#include "DesktopSession.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DesktopHostsNames.h"
#include "Quelmar.Security.h"
#include "RawWindowRequest.h"
#include "ShellTestSupport.h"
#include "WindowChannel.h"

namespace Quelmar::Testing {

namespace {

// How long Terminate waits after SIGTERM before it sends SIGKILL.
constexpr int TerminateGraceMs = 5000;
// Xvfb prints its display number once it listens.
constexpr int XServerStartMs = 20000;

// Retries poll when a signal interrupts it. Returns false on timeout or error, and a timeout of 0
// checks once without waiting.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return rc > 0;
}

// Builds a 44-byte RIFF header followed by the samples. Both channels carry the same value: -4000
// for frames 0–49, then +4000 for frames 50–99, and so on. For the 4410 frames AddSound asks for,
// that is 0.1 s of sound and 17640 data bytes.
QByteArray Wav(int frames) {
    // 16-bit stereo PCM at 44.1 kHz: a short square wave, enough for a play to reach the sink.
    constexpr int channels = 2, rate = 44100, bytesPerFrame = 4;
    QByteArray data(frames * bytesPerFrame, '\0');
    for (int i = 0; i < frames * channels; ++i)
        qToLittleEndian<qint16>(((i / channels) / 50) % 2 ? 4000 : -4000, data.data() + i * 2);
    QByteArray wav("RIFF");
    auto u32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    auto u16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    // The RIFF size counts everything after this field: "WAVE", the 24-byte fmt chunk and the
    // 8-byte data header, which make 36, plus the samples. For 4410 frames this is 36 + 17640 =
    // 17676.
    u32(36 + data.size());
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Byte rate is 44100 × 4 = 176400, followed by a block align of 4 and 16 bits per sample. The
    // format tag written above is 1, which is PCM.
    u32(rate * bytesPerFrame);
    u16(bytesPerFrame);
    u16(16);
    wav += "data";
    u32(data.size());
    return wav + data;
}

// Fixed at compile time from the build's binary folder.
QString BuildProgramFolder() {
    return QStringLiteral(QUELMAR_BINARY_DIR "/bin");
}

// Test users take this uid plus the test's pid: no two tests running at once share one. The range lies
// above every range the system hands out (regular users, dynamic users, containers' ranges).
constexpr uid_t TestUidBase = 0x70000000;

// Set only when EnterTestUser succeeded as root. When it is empty, every user switch below is
// skipped and programs run as the caller.
std::optional<TTestUser> GTestUser;

// Refuses a uid already in the user database, then appends an entry for the user to a copy of
// /etc/passwd. The copy is written to a temporary file and bind-mounted over /etc/passwd inside a
// new mount namespace. Making / recursively private first keeps the bind out of the host's
// namespace. The temporary file can be unlinked afterwards because the mount keeps its inode.
// errno is saved around the unlink so the message reports the step that failed.
bool EnterTestUserOrSay(const TTestUser& user) {
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "desktop tests: no user of the test's own: %s: %s\n", what,
                     std::strerror(errno));
        return false;
    };
    if (::getpwuid(user.Uid)) {
        errno = EEXIST;
        return fail("the uid is in the user database");
    }
    QByteArray passwd = ReadFile(QStringLiteral("/etc/passwd"));
    // Ensures the new entry starts on a line of its own.
    if (!passwd.isEmpty() && !passwd.endsWith('\n')) passwd += '\n';
    passwd += QStringLiteral("quelmar-test-%1:x:%2:%3:Quelmar desktop test:/nonexistent:/usr/sbin/nologin\n")
                  .arg(::getpid())
                  .arg(user.Uid)
                  .arg(user.Gid)
                  .toUtf8();
    char path[] = "/tmp/quelmar-test-passwd-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return fail("mkstemp");
    // A short write counts as failure. Mode 0644 lets the test user's programs look up names.
    const bool written =
        ::fchmod(fd, 0644) == 0 && ::write(fd, passwd.constData(), passwd.size()) == passwd.size();
    ::close(fd);
    // Nothing mounted here reaches the host's namespace; the copy's file goes once it is mounted.
    const bool entered = written && ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(path, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    ::unlink(path);
    errno = error;
    return entered || fail("a private /etc/passwd");
}

} // namespace

// Does nothing unless run as root. The uid is the base plus the pid, so pid 1234 gives 0x700004D2,
// and the gid is the clients' group. On failure GTestUser stays empty and the tests run as root.
void EnterTestUser() {
    if (::geteuid() != 0) return;
    const TTestUser user{TestUidBase + static_cast<uid_t>(::getpid()), Security::ClientsGroup()};
    if (EnterTestUserOrSay(user)) GTestUser = user;
}

std::optional<TTestUser> TestUser() {
    return GTestUser;
}

// The current egid is kept so the destructor can restore it. The group is set first, because once
// the euid is no longer 0 the process could not change it.
TAsTestUser::TAsTestUser() : FGid(::getegid()) {
    if (!GTestUser || ::geteuid() != 0) return;
    FSwitched = ::setegid(GTestUser->Gid) == 0 && ::seteuid(GTestUser->Uid) == 0;
    if (!FSwitched)
        std::fprintf(stderr, "desktop tests: cannot act as the test's user: %s\n", std::strerror(errno));
}

TAsTestUser::~TAsTestUser() {
    // The uid goes back to 0 first, since that is what permits restoring the gid. The process
    // aborts if either fails, so no later code runs with the wrong identity.
    if (FSwitched && (::seteuid(0) != 0 || ::setegid(FGid) != 0)) std::abort();
}

namespace UserWindowChannel {

// Each wrapper holds a TAsTestUser for the length of the call, so the window channel is reached as
// the test user whenever one exists.
bool WindowExists(const QString& className) {
    TAsTestUser user;
    return WindowChannel::WindowExists(className);
}

std::int32_t SendMessage(const QString& className, std::uint32_t message, std::uint32_t wParam,
                         std::uint32_t lParam) {
    TAsTestUser user;
    return WindowChannel::SendMessage(className, message, wParam, lParam);
}

std::int32_t SendCopyData(const QString& className, std::uint32_t dwData, const QString& text) {
    TAsTestUser user;
    return WindowChannel::SendCopyData(className, dwData, text);
}

std::int32_t SendRaw(const QString& className, const QByteArray& bytes) {
    TAsTestUser user;
    return SendRawWindowRequest(WindowChannel::SocketPath(className), bytes);
}

} // namespace UserWindowChannel

// Uses lstat, so a symlink is stamped itself rather than its target. Device, inode and change time
// in nanoseconds let RemoveDisplayFiles tell whether the file now at a path is still the one
// recorded.
std::optional<TFileStamp> FileStamp(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return TFileStamp{st.st_dev, st.st_ino,
                      std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// ---- TSessionProcess ----

TSessionProcess::TSessionProcess(const QStringList& argv, const QStringList& environment,
                                 const QString& errorLog, bool withInput, int extraFd) {
    TArgv args(argv.first(), argv.mid(1));
    // These arrays own the bytes that the envp pointers point into, so they must outlive
    // posix_spawnp.
    std::vector<QByteArray> envBytes;
    for (const QString& e : environment)
        envBytes.push_back(e.toUtf8());
    std::vector<char*> envp;
    for (QByteArray& e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Both pipes are close-on-exec, so only the copies dup2'd into the child survive the exec. If
    // a pipe cannot be made, the constructor returns without spawning.
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (withInput && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is the write end of out. Its stdin is the read end of in, or /dev/null,
    // so a program never reads the test's terminal.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withInput)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // stderr is opened for append, so repeated runs of one program share one log.
    if (!errorLog.isEmpty())
        posix_spawn_file_actions_addopen(&actions, 2, QFile::encodeName(errorLog).constData(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The extra descriptor becomes fd 3 in the child. dup2 clears close-on-exec on the copy, which
    // is how Xvfb receives its -displayfd 3 pipe.
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    // On failure FPid is 0, which Wait and Terminate treat as having no child.
    if (::posix_spawnp(&FPid, args.Get()[0], &actions, nullptr, args.Get(), envp.data()) != 0) FPid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FOut = out[0];
    if (withInput) {
        ::close(in[0]);
        FIn = in[1];
    }
}

TSessionProcess::~TSessionProcess() {
    Terminate();
    if (FOut >= 0) ::close(FOut);
    if (FIn >= 0) ::close(FIn);
}

// Complete buffered lines are returned first, without their newline. Otherwise the method waits
// for the time left before the deadline, reads up to 4 KiB and tries again. It returns a null
// QString on timeout, EOF or a read error, and any partial line stays buffered.
QString TSessionProcess::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (const qsizetype nl = FBuffer.indexOf('\n'); nl >= 0) {
            const QString line = QString::fromUtf8(FBuffer.left(nl));
            FBuffer.remove(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(FOut, static_cast<int>(left.count()))) return QString();
        char chunk[4096];
        const ssize_t n = ::read(FOut, chunk, sizeof chunk);
        if (n <= 0) return QString();
        FBuffer.append(chunk, n);
    }
}

// Loops over partial writes and retries on EINTR. Returns false when there is no input pipe or a
// write fails.
bool TSessionProcess::Write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (FIn >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(FIn, bytes.constData() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return FIn >= 0;
}

// Polls waitpid every 5 ms until the deadline, and always checks at least once. ECHILD counts as
// exited, with status 0. FPid is cleared on exit, so later calls return nullopt. The raw wait
// status is returned.
std::optional<int> TSessionProcess::Wait(int timeoutMs) {
    if (FPid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        int status = 0;
        const pid_t rc = ::waitpid(FPid, &status, WNOHANG);
        if (rc == FPid || (rc < 0 && errno == ECHILD)) {
            FPid = 0;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Returns true when there is no child, or when the child exits within the grace period after
// SIGTERM. Otherwise it sends SIGKILL, waits with the default timeout and returns false, and the
// session destructor takes false to mean the display files need removing.
bool TSessionProcess::Terminate() {
    if (FPid <= 0) return true;
    const pid_t pid = FPid;
    ::kill(pid, SIGTERM);
    if (Wait(TerminateGraceMs)) return true;
    ::kill(pid, SIGKILL);
    Wait();
    return false;
}

// ---- TDesktopSession ----

TDesktopSession::TDesktopSession(const TOptions& options) : FOptions(options) {
    // Without an explicit uid, the session runs its programs as the test user when there is one,
    // with that user's gid as its only group.
    if (!FOptions.Uid && GTestUser) {
        FOptions.Uid = GTestUser->Uid;
        FOptions.Gid = GTestUser->Gid;
        FOptions.Groups = {GTestUser->Gid};
    }
    // A root of the session's own is made only when none was given.
    if (FOptions.Root.isEmpty()) FRoot.emplace();
    MakeFolders();
    StartXServer();
    // Without a display nothing else starts, and FRunning stays false.
    if (FDisplay < 0) return;

    // The buses come after QUELMAR_ROOT: what they activate inherits their environment.
    TPrivateBus::TOptions session;
    session.Kind = TPrivateBus::TKind::Session;
    FSessionBus = std::make_unique<TPrivateBus>(session);
    // A given system bus is used as it is, and no bus of the session's own is made.
    if (!FOptions.SystemBus) {
        // The service's policy names the session user's group, so that its programs may call the service.
        TPrivateBus::TOptions system;
        if (FOptions.Uid) {
            system.PolicyFile = WriteGroupPolicy(Folder(), GroupName(FOptions.Gid));
            if (system.PolicyFile.isEmpty()) {
                std::fprintf(stderr, "desktop session: cannot write the bus policy for group %u\n",
                             FOptions.Gid);
                return;
            }
        }
        FOwnSystemBus = std::make_unique<TPrivateBus>(system);
    }
    // If either bus failed to start, the session stays not running.
    if (!FSessionBus->IsRunning() || !SystemBus().IsRunning()) return;

    if (FOptions.DesktopHosts) {
        // The hosts must print "ready" as their first line within ReadLine's timeout, or the
        // session stays not running.
        TSessionProcess& hosts = Start(QStringLiteral(QUELMAR_BINARY_DIR "/tests/fake_desktop_hosts"));
        if (hosts.ReadLine() != QLatin1String("ready")) {
            std::fprintf(stderr, "desktop session: the fake desktop hosts did not start\n");
            return;
        }
    }
    FRunning = true;
}

TDesktopSession::~TDesktopSession() {
    // Programs first, while their display and buses still run.
    FProcesses.clear();
    // The host connection closes before the session bus it uses is stopped.
    FHostConnection.reset();
    FSessionBus.reset();
    FOwnSystemBus.reset();
    // The socket and lock files are removed only when Xvfb had to be killed, because then it could
    // not remove them itself.
    if (FXServer && !FXServer->Terminate()) RemoveDisplayFiles();
    FXServer.reset();
}

void TDesktopSession::RemoveDisplayFiles() {
    // Once the number is free another server may have taken it: its files are not the ones seen and stay.
    for (const auto& [path, stamp] : FDisplayFiles)
        if (FileStamp(path) == stamp) ::unlink(QFile::encodeName(path).constData());
}

void TDesktopSession::MakeFolders() {
    // Open to the session's user, who owns the folders inside.
    ::chmod(QFile::encodeName(FDir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(Root()).constData(), 0755);
    // The session's user runs the programs of a folder a test made for them.
    if (FOptions.Uid && !FOptions.ProgramFolder.isEmpty())
        ::chmod(QFile::encodeName(FOptions.ProgramFolder).constData(), 0755);
    // Each of these folders is 0700 and is handed to the session's user at the end of this method.
    for (const char* sub : {"runtime", "home", "config", "data", "state", "cache", "sound"}) {
        const QString path = Folder() + QLatin1Char('/') + QLatin1String(sub);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0700);
    }
    // Each play of the file sink makes a new numbered file instead of writing over the last one.
    WriteFile(HomeFolder() + QStringLiteral("/.asoundrc"), "defaults.pcm.file_truncate false\n");
    // Makes the folder a sound theme named freedesktop with a stereo directory, which is where
    // AddSound puts its files. XDG_DATA_DIRS lists this share folder ahead of /usr/share.
    WriteFile(Folder() + QStringLiteral("/share/sounds/freedesktop/index.theme"),
              "[Sound Theme]\nName=freedesktop\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n");
    // Only these paths change owner. The share folder stays root's.
    for (const char* sub : {"runtime", "home", "config", "data", "state", "cache", "sound", "home/.asoundrc"})
        GiveToUser(Folder() + QLatin1Char('/') + QLatin1String(sub));
}

// Does nothing when the session has no uid.
void TDesktopSession::GiveToUser(const QString& path) const {
    if (FOptions.Uid) ::chown(QFile::encodeName(path).constData(), *FOptions.Uid, FOptions.Gid);
}

// Xvfb writes its display number, ended by a newline, to fd 3, which is the pipe's write end
// passed as extraFd. The parent closes its own copy so a read sees EOF if Xvfb exits. Bytes are
// read one at a time until a newline, EOF, or 20 s without data, so "42\n" gives display 42.
void TDesktopSession::StartXServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    QStringList argv = {QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("3"),
                        // No TCP. The abstract socket stays: it is what keeps two servers off one display
                        // number; programs in another network namespace use the path socket.
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")};
    // Several screens are joined with Xinerama. Each one is 1280x800 at 24-bit depth.
    if (FOptions.Screens > 1) argv << QStringLiteral("+xinerama");
    for (int s = 0; s < FOptions.Screens; ++s)
        argv << QStringLiteral("-screen") << QString::number(s) << QStringLiteral("1280x800x24");
    FXServer = std::make_unique<TSessionProcess>(argv, QStringList{QStringLiteral("PATH=/usr/bin:/bin")},
                                                 Folder() + QStringLiteral("/xvfb.log"), false, fds[1]);
    ::close(fds[1]);
    QByteArray number;
    while (WaitReadable(fds[0], XServerStartMs)) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    // Empty or non-numeric output leaves FDisplay unset, and the constructor stops.
    bool ok = false;
    const int display = number.toInt(&ok);
    if (!ok) {
        std::fprintf(stderr, "desktop session: Xvfb did not start: %s\n",
                     ReadFile(Folder() + QStringLiteral("/xvfb.log")).constData());
        return;
    }
    FDisplay = display;
    // Xvfb tells its number once it listens; its lock file it makes only when given a number.
    for (const QString& path :
         {QStringLiteral("/tmp/.X11-unix/X%1").arg(display), QStringLiteral("/tmp/.X%1-lock").arg(display)})
        if (const std::optional<TFileStamp> stamp = FileStamp(path)) FDisplayFiles.emplace_back(path, *stamp);
}

// Lists only the children not yet reaped. Exited or unspawned processes have Pid 0 and are left
// out.
std::vector<pid_t> TDesktopSession::Pids() const {
    std::vector<pid_t> pids;
    if (FXServer && FXServer->Pid() > 0) pids.push_back(FXServer->Pid());
    for (const auto& p : FProcesses)
        if (p->Pid() > 0) pids.push_back(p->Pid());
    return pids;
}

QStringList TDesktopSession::Environment() const {
    QStringList env = {
        QStringLiteral("PATH=/usr/local/bin:/usr/bin:/bin"),
        QStringLiteral("LANG=C.UTF-8"),
        QStringLiteral("HOME=") + HomeFolder(),
        QStringLiteral("XDG_RUNTIME_DIR=") + RuntimeFolder(),
        QStringLiteral("XDG_CONFIG_HOME=") + ConfigHome(),
        QStringLiteral("XDG_DATA_HOME=") + DataHome(),
        QStringLiteral("XDG_STATE_HOME=") + Folder() + QStringLiteral("/state"),
        QStringLiteral("XDG_CACHE_HOME=") + Folder() + QStringLiteral("/cache"),
        QStringLiteral("XDG_DATA_DIRS=") + Folder() + QStringLiteral("/share:/usr/share"),
        QStringLiteral("DISPLAY=") + Display(),
        QStringLiteral("QT_QPA_PLATFORM=xcb"),
        QStringLiteral("QUELMAR_ROOT=") + Root(),
        QStringLiteral("CANBERRA_DRIVER=alsa"),
        QStringLiteral("CANBERRA_DEVICE=file:FILE=") + Folder() +
            QStringLiteral("/sound/sound.raw,FORMAT=raw"),
    };
    // A given system bus takes precedence over the session's own. Sanitizer options are passed
    // through so instrumented programs keep the caller's settings.
    if (FSessionBus) env << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + FSessionBus->Address();
    if (FOptions.SystemBus || FOwnSystemBus)
        env << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") +
                   (FOptions.SystemBus ? FOptions.SystemBus : FOwnSystemBus.get())->Address();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env << QLatin1String(name) + QLatin1Char('=') + QString::fromLocal8Bit(value);
    return env;
}

// Returns argv unchanged when there is no uid. Otherwise it adds a setpriv prefix, for example gid
// 1001 with groups {1001} gives "setpriv --reuid=… --regid=1001 --groups=1001 -- argv". An empty
// group list gives --clear-groups instead. "--" keeps the program's own options from being read by
// setpriv.
QStringList TDesktopSession::AsUser(const QStringList& argv) const {
    if (!FOptions.Uid) return argv;
    QStringList groups;
    for (gid_t g : FOptions.Groups)
        groups << QString::number(g);
    QStringList prefix = {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(*FOptions.Uid),
                          QStringLiteral("--regid=%1").arg(FOptions.Gid)};
    prefix << (groups.isEmpty() ? QStringLiteral("--clear-groups")
                                : QStringLiteral("--groups=") + groups.join(','));
    return prefix + QStringList{QStringLiteral("--")} + argv;
}

// A name without '/' is looked up in the program folder, or in the build's bin folder. A probe
// gets a socket path unique within the session: probe-1, probe-2, and so on.
TSessionProcess& TDesktopSession::Start(const QString& program, const QStringList& args, bool probe,
                                        const QStringList& extraEnvironment) {
    const QString folder = FOptions.ProgramFolder.isEmpty() ? BuildProgramFolder() : FOptions.ProgramFolder;
    const QString path = program.contains(QLatin1Char('/')) ? program : folder + QLatin1Char('/') + program;
    QStringList env = Environment();
    QString socket;
    if (probe) {
        socket = RuntimeFolder() + QStringLiteral("/probe-%1").arg(++FProbeCount);
        env << QStringLiteral("QUELMAR_PROBE_SOCKET=") + socket;
    }
    // An extra entry replaces the session's own of that name: a program reads the first of two.
    for (const QString& extra : extraEnvironment) {
        const qsizetype equals = extra.indexOf(QLatin1Char('='));
        if (equals < 1) continue;
        // The name keeps its '=', so "PATH=" does not remove "PATHX=…". Entries with no '=' or a
        // leading '=' remove nothing but are still appended.
        const QString name = extra.left(equals + 1);
        env.removeIf([&](const QString& entry) { return entry.startsWith(name); });
    }
    env << extraEnvironment;
    const QString log = Folder() + QStringLiteral("/%1.log").arg(QFileInfo(path).fileName());
    // The process is owned by the session. The returned reference stays valid until the session is
    // destroyed, because the vector holds pointers.
    FProcesses.push_back(std::make_unique<TSessionProcess>(AsUser(QStringList{path} + args), env, log));
    FProcesses.back()->SetProbeSocket(socket);
    return *FProcesses.back();
}

// Reads the stderr log Start wrote for that program's file name, or gives an empty string when
// there is none.
QString TDesktopSession::ErrorLog(const QString& programName) const {
    return QString::fromUtf8(ReadFile(Folder() + QLatin1Char('/') + programName + QStringLiteral(".log")));
}

// Runs the tool with the session's environment but without AsUser, so it keeps the caller's
// identity. Output is collected until ReadLine returns a null string, and then the tool is reaped.
QString TDesktopSession::Run(const QString& tool, const QStringList& args) {
    TSessionProcess process(QStringList{tool} + args, Environment(), Folder() + QStringLiteral("/tools.log"));
    QString output;
    for (QString line = process.ReadLine(); !line.isNull(); line = process.ReadLine())
        output += line + QLatin1Char('\n');
    process.Wait();
    return output;
}

// Connects to the session bus on first use and makes a blocking call limited by Guard. Returns the
// first reply argument, or an empty QVariant when the reply has none, as an error reply does.
QVariant TDesktopSession::HostControl(const QString& method, const QVariantList& args) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(DesktopHostsNames::ControlName, DesktopHostsNames::ControlPath,
                                       DesktopHostsNames::ControlInterface, method);
    call.setArguments(args);
    if (!FHostConnection) FHostConnection = FSessionBus->Connect();
    const QDBusMessage reply = FHostConnection->call(call, QDBus::Block, Guard);
    return reply.arguments().isEmpty() ? QVariant() : reply.arguments().first();
}

nlohmann::ordered_json TDesktopSession::HostCalls() {
    const std::string text = HostControl(QStringLiteral("Calls")).toString().toStdString();
    // Parses with exceptions turned off, so text that is not JSON gives a discarded value instead
    // of throwing.
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

// Writes 0.1 s of sound as eventId.wav in the theme's stereo folder. Mode 0644 lets the session's
// user read it.
void TDesktopSession::AddSound(const QString& eventId) {
    const QString path =
        Folder() + QStringLiteral("/share/sounds/freedesktop/stereo/") + eventId + QStringLiteral(".wav");
    WriteFile(path, Wav(4410));
    ::chmod(QFile::encodeName(path).constData(), 0644);
}

QStringList TDesktopSession::SoundFiles() const {
    // Returns only file names, sorted by name, from the folder the sound sink writes to.
    return QDir(Folder() + QStringLiteral("/sound")).entryList(QDir::Files, QDir::Name);
}

} // namespace Quelmar::Testing
