#include "Lab.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileHelpers.h"

namespace Quelmar::Testing {

namespace {

using namespace std::chrono_literals;

// Root-only, so no other user can place anything where the lab runs its servers as root.
const QString kBaseFolder = QStringLiteral("/run/quelmar-lab");
const QString kNetnsFolder = QStringLiteral("/run/netns");
const QString kIdPrefix = QStringLiteral("qlab-");
constexpr auto kReadyTimeout = 15s;

QString Reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

void Check(const QStringList& args, const QString& step) {
    QString output;
    const int code = RunCommand(args, &output);
    if (code != 0)
        throw ELabError(QStringLiteral("%1: \"%2\" ended with %3: %4")
                            .arg(step, args.join(u' '))
                            .arg(code)
                            .arg(output.trimmed()));
}

void EnsureBaseFolder() {
    if (::mkdir(Local(kBaseFolder).constData(), 0700) != 0 && errno != EEXIST)
        throw ELabError(QStringLiteral("cannot make %1: %2").arg(kBaseFolder, Reason(errno)));
    struct stat st {};
    if (::lstat(Local(kBaseFolder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
        throw ELabError(QStringLiteral("%1 is not a folder of root").arg(kBaseFolder));
}

// Held while labs are made or leftovers removed, so a cleaner never sees a lab between the making of its
// folder and the taking of its lock.
class TGlobalLock {
public:
    TGlobalLock() {
        EnsureBaseFolder();
        FFd = ::open(Local(kBaseFolder + QStringLiteral("/.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0600);
        if (FFd < 0 || ::flock(FFd, LOCK_EX) != 0)
            throw ELabError(QStringLiteral("cannot lock the lab folder"));
    }
    ~TGlobalLock() { ::close(FFd); }
    TGlobalLock(const TGlobalLock&) = delete;
    TGlobalLock& operator=(const TGlobalLock&) = delete;

private:
    int FFd = -1;
};

// A lab runs while its process holds the lock of its folder; the kernel drops it when the process ends.
bool IsRunningLab(const QString& id) {
    const int fd =
        ::open(Local(kBaseFolder + u'/' + id).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Kills every process whose network namespace is the named one (never this process).
void KillProcessesIn(const QString& ns) {
    QString pids;
    if (RunCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("pids"), ns}, &pids) != 0)
        return;
    for (const QString& text : pids.split(u'\n', Qt::SkipEmptyParts)) {
        bool ok = false;
        const pid_t pid = text.trimmed().toInt(&ok);
        if (ok && pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
}

void DeleteNamespace(const QString& ns) {
    if (!QFile::exists(kNetnsFolder + u'/' + ns)) return;
    KillProcessesIn(ns);
    RunCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), ns});
}

QString ServerName(TLabPath path) {
    switch (path) {
    case TLabPath::Udp:
        return QStringLiteral("openvpn-udp");
    case TLabPath::Tcp:
        return QStringLiteral("openvpn-tcp");
    case TLabPath::Stunnel:
        return QStringLiteral("stunnel");
    }
    return {};
}

constexpr TLabPath kAllPaths[] = {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel};

int Index(TLabPath path) {
    return static_cast<int>(path);
}

// Runs the calling thread in another network namespace for the lifetime of the object: sockets made
// meanwhile belong to that namespace for good.
class TNamespaceSwitch {
public:
    explicit TNamespaceSwitch(int target) {
        FHome = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (FHome < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            const int error = errno;
            if (FHome >= 0) ::close(FHome);
            throw ELabError(QStringLiteral("cannot switch network namespaces: %1").arg(Reason(error)));
        }
    }
    ~TNamespaceSwitch() {
        // A thread left in the wrong namespace would send the test's traffic to the wrong place.
        if (::setns(FHome, CLONE_NEWNET) != 0) std::abort();
        ::close(FHome);
    }
    TNamespaceSwitch(const TNamespaceSwitch&) = delete;
    TNamespaceSwitch& operator=(const TNamespaceSwitch&) = delete;

private:
    int FHome = -1;
};

bool SameNamespace(int fd, const char* path) {
    struct stat a = {};
    struct stat b = {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

struct TLab::TServer {
    QStringList Args;
    QString LogFile;
    QString ReadyText;      // printed once it serves (OpenVPN)
    quint16 ListenPort = 0; // listened on once it serves (stunnel)
    int ReadyBefore = 0;    // times the log held ReadyText before this start: logs are appended to
    std::unique_ptr<TLabProcess> Process;
};

QString TLab::Unavailable() {
    if (::geteuid() != 0)
        return QStringLiteral("the network lab needs root (it makes network namespaces and tun devices)");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return QStringLiteral("the network lab needs /dev/net/tun: %1").arg(Reason(errno));
    ::close(fd);
    return {};
}

void TLab::RemoveLeftovers() {
    const TGlobalLock lock;
    QSet<QString> ids;
    for (const QString& ns : QDir(kNetnsFolder).entryList(QDir::Files | QDir::System))
        if (ns.startsWith(kIdPrefix) &&
            (ns.endsWith(QStringLiteral("-srv")) || ns.endsWith(QStringLiteral("-cli"))))
            ids.insert(ns.chopped(4));
    for (const QString& folder : QDir(kBaseFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (folder.startsWith(kIdPrefix)) ids.insert(folder);

    for (const QString& id : ids) {
        if (IsRunningLab(id)) continue;
        DeleteNamespace(id + QStringLiteral("-srv"));
        DeleteNamespace(id + QStringLiteral("-cli"));
        QDir(kBaseFolder + u'/' + id).removeRecursively();
    }
}

TLab::TLab() : FUser(DefaultUser), FPassword(DefaultPassword) {
    try {
        Build();
    } catch (...) {
        Teardown();
        throw;
    }
}

TLab::~TLab() {
    Teardown();
}

void TLab::Build() {
    RemoveLeftovers();

    static std::atomic<int> counter{0};
    FId = kIdPrefix + QStringLiteral("%1-%2").arg(::getpid()).arg(counter++);
    FFolder = kBaseFolder + u'/' + FId;
    {
        const TGlobalLock lock;
        if (::mkdir(Local(FFolder).constData(), 0700) != 0)
            throw ELabError(QStringLiteral("cannot make %1: %2").arg(FFolder, Reason(errno)));
        FLockFd = ::open(Local(FFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (FLockFd < 0 || ::flock(FLockFd, LOCK_EX | LOCK_NB) != 0)
            throw ELabError(QStringLiteral("cannot lock %1: %2").arg(FFolder, Reason(errno)));
    }

    CreateNamespaces();
    CreatePki();
    SetCredentials(FUser, FPassword);
    WriteServerConfigs();
    OpenProbeListener();

    // The servers start side by side; then each is waited for.
    for (TLabPath path : kAllPaths)
        Launch(path);
    for (TLabPath path : kAllPaths)
        WaitUntilReady(path);
}

void TLab::Teardown() noexcept {
    try {
        LeaveClientNamespace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lab: %s\n", e.what());
    }
    for (auto& server : FServers)
        server.reset();
    if (FProbeFd >= 0) ::close(FProbeFd);
    FProbeFd = -1;
    for (int* fd : {&FServerNs, &FClientNs}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    try {
        if (FNamespacesMade) {
            DeleteNamespace(ServerNamespace());
            DeleteNamespace(ClientNamespace());
        }
        FNamespacesMade = false;
        if (FLockFd >= 0) QDir(FFolder).removeRecursively();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lab: %s\n", e.what());
    }
    // The lock goes last: until then no other lab takes these remains for leftovers.
    if (FLockFd >= 0) ::close(FLockFd);
    FLockFd = -1;
}

void TLab::CreateNamespaces() {
    const QString ip = QStringLiteral("ip");
    for (const QString& ns : {ServerNamespace(), ClientNamespace()}) {
        QString output;
        int code;
        try {
            code = RunCommand({ip, QStringLiteral("netns"), QStringLiteral("add"), ns}, &output);
        } catch (const ELabError& e) {
            throw ELabUnavailable(
                QStringLiteral("the network lab cannot use \"ip netns\": %1").arg(e.Message()));
        }
        if (code != 0)
            throw ELabUnavailable(
                QStringLiteral("the network lab cannot make network namespaces: %1").arg(output.trimmed()));
        FNamespacesMade = true;
    }
    FServerNs = ::open(Local(kNetnsFolder + u'/' + ServerNamespace()).constData(), O_RDONLY | O_CLOEXEC);
    FClientNs = ::open(Local(kNetnsFolder + u'/' + ClientNamespace()).constData(), O_RDONLY | O_CLOEXEC);
    if (FServerNs < 0 || FClientNs < 0) throw ELabError(QStringLiteral("cannot open the lab's namespaces"));

    // Every command names its namespace: nothing here ever runs against the host's interfaces.
    const auto in = [&](const QString& ns, const QStringList& args) {
        Check(QStringList{ip, QStringLiteral("-n"), ns} + args,
              QStringLiteral("setting up the lab's network"));
    };
    const QString srv = ServerNamespace(), cli = ClientNamespace();
    in(srv, {"link", "set", "lo", "up"});
    in(cli, {"link", "set", "lo", "up"});
    in(srv, {"link", "add", "lab-srv", "type", "veth", "peer", "name", "lab-cli", "netns", cli});
    in(srv, {"addr", "add", QString(ServerAddress) + QStringLiteral("/24"), "dev", "lab-srv"});
    in(cli, {"addr", "add", QString(ClientAddress) + QStringLiteral("/24"), "dev", "lab-cli"});
    in(srv, {"link", "set", "lab-srv", "up"});
    in(cli, {"link", "set", "lab-cli", "up"});
}

void TLab::CreatePki() {
    const QString step = QStringLiteral("making the lab's test PKI");
    const QStringList newKey = {
        "openssl", "req",   "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes",  "-days", "2"};
    Check(newKey +
              QStringList{"-subj", "/CN=Quelmar Lab CA", "-keyout", FilePath("ca.key"), "-out", CaFile()},
          step);
    const auto issue = [&](const QString& name, const QString& commonName, const QStringList& extensions) {
        QStringList args =
            newKey + QStringList{"-subj",  "/CN=" + commonName,     "-keyout", FilePath(name + ".key"),
                                 "-out",   FilePath(name + ".crt"), "-CA",     CaFile(),
                                 "-CAkey", FilePath("ca.key")};
        for (const QString& extension :
             QStringList{"basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature"} +
                 extensions)
            args << QStringLiteral("-addext") << extension;
        Check(args, step);
    };
    issue("server", "lab-server",
          {"extendedKeyUsage=serverAuth", "subjectAltName=DNS:lab-server,IP:" + QString(ServerAddress)});
    issue("stunnel-client", "lab-stunnel-client", {"extendedKeyUsage=clientAuth"});
    FileHelpers::ReplaceFile(StunnelClientCertFile(),
                             FileHelpers::ReadFile(FilePath("stunnel-client.crt")) +
                                 FileHelpers::ReadFile(FilePath("stunnel-client.key")));
    Check({"openvpn", "--genkey", "tls-crypt", FilePath("tls-crypt.key")}, step);
}

void TLab::WriteServerConfigs() {
    // OpenVPN hands the check a file of two lines, user name and password; it accepts exactly the lab's.
    const QString check = FilePath("check-credentials");
    FileHelpers::ReplaceFile(
        check,
        QStringLiteral("#!/bin/sh\nexec cmp -s \"$1\" '%1'\n").arg(FilePath("credentials")).toLocal8Bit());
    QFile::setPermissions(check, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const auto openvpn = [&](TLabPath path, const QString& proto, const QString& dev,
                             const QString& network) {
        const QString config = FilePath(ServerName(path) + ".conf");
        FileHelpers::ReplaceFile(config,
                                 QStringLiteral("dev %1\n"
                                                "dev-type tun\n"
                                                "proto %2\n"
                                                "local %3\n"
                                                "port %4\n"
                                                "topology subnet\n"
                                                "server %5 255.255.255.0\n"
                                                "ca %6\n"
                                                "cert %7\n"
                                                "key %8\n"
                                                "dh none\n"
                                                "tls-crypt %9\n"
                                                "verify-client-cert none\n"
                                                "username-as-common-name\n"
                                                "duplicate-cn\n"
                                                "script-security 2\n"
                                                "auth-user-pass-verify %10 via-file\n"
                                                "tmp-dir %11\n"
                                                "keepalive 1 %12\n"
                                                "verb 3\n")
                                     .arg(dev, proto, ServerAddress)
                                     .arg(OpenVPNPort)
                                     .arg(network, CaFile(), FilePath("server.crt"), FilePath("server.key"),
                                          FilePath("tls-crypt.key"), check, FFolder)
                                     .arg(PingRestartSeconds)
                                     .toLocal8Bit());
        TServer& server = *(FServers[Index(path)] = std::make_unique<TServer>());
        server.Args = QStringList{"openvpn", "--config", config};
        server.LogFile = FilePath(ServerName(path) + ".log");
        server.ReadyText = QStringLiteral("Initialization Sequence Completed");
    };
    openvpn(TLabPath::Udp, "udp4", "tun-udp", "198.19.0.0");
    openvpn(TLabPath::Tcp, "tcp4-server", "tun-tcp", "198.19.1.0");

    // verifyChain makes stunnel demand the client's certificate.
    const QString config = FilePath("stunnel-server.conf");
    FileHelpers::ReplaceFile(config, QStringLiteral("foreground = yes\n"
                                                    "syslog = no\n"
                                                    "pid =\n"
                                                    "[openvpn]\n"
                                                    "accept = %1:%2\n"
                                                    "connect = %1:%3\n"
                                                    "cert = %4\n"
                                                    "key = %5\n"
                                                    "CAfile = %6\n"
                                                    "verifyChain = yes\n")
                                         .arg(ServerAddress)
                                         .arg(StunnelPort)
                                         .arg(OpenVPNPort)
                                         .arg(FilePath("server.crt"), FilePath("server.key"), CaFile())
                                         .toLocal8Bit());
    TServer& server = *(FServers[Index(TLabPath::Stunnel)] = std::make_unique<TServer>());
    server.Args = QStringList{"stunnel4", config};
    server.LogFile = FilePath("stunnel.log");
    server.ListenPort = StunnelPort;
}

void TLab::OpenProbeListener() {
    const TNamespaceSwitch in(FServerNs);
    FProbeFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ProbePort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (FProbeFd < 0 || ::setsockopt(FProbeFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(FProbeFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FProbeFd, 128) != 0)
        throw ELabError(QStringLiteral("cannot open the probe listener: %1").arg(Reason(errno)));
}

void TLab::EnterClientNamespace() {
    if (FHomeNs >= 0) return;
    const qsizetype threads =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    if (threads != 1)
        throw ELabError(
            QStringLiteral("the test process runs %1 threads: enter the lab's client namespace on the "
                           "main thread before any other thread starts")
                .arg(threads));
    FHomeNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (FHomeNs < 0 || ::setns(FClientNs, CLONE_NEWNET) != 0) {
        const int error = errno;
        if (FHomeNs >= 0) ::close(FHomeNs);
        FHomeNs = -1;
        throw ELabError(QStringLiteral("cannot enter the lab's client namespace: %1").arg(Reason(error)));
    }
}

void TLab::LeaveClientNamespace() {
    if (FHomeNs < 0) return;
    const int result = ::setns(FHomeNs, CLONE_NEWNET);
    const int error = errno;
    ::close(FHomeNs);
    FHomeNs = -1;
    if (result != 0)
        throw ELabError(QStringLiteral("cannot leave the lab's client namespace: %1").arg(Reason(error)));
}

bool TLab::InClientNamespace() const {
    return FClientNs >= 0 && SameNamespace(FClientNs, "/proc/thread-self/ns/net");
}

void TLab::SetCredentials(const QString& User, const QString& Password) {
    if (User.contains(u'\n') || User.contains(u'\r') || Password.contains(u'\n') || Password.contains(u'\r'))
        throw ELabError(QStringLiteral("the lab's credentials cannot hold line breaks"));
    FileHelpers::ReplaceFile(FilePath("credentials"), (User + u'\n' + Password + u'\n').toUtf8());
    FUser = User;
    FPassword = Password;
}

QString TLab::Profile(TLabPath Path, quint16 Port) const {
    const bool stunnel = Path == TLabPath::Stunnel;
    return QStringLiteral("client\n"
                          "dev tun\n"
                          "proto %1\n"
                          "remote %2 %3\n"
                          "nobind\n"
                          "remote-cert-tls server\n"
                          "verify-x509-name lab-server name\n"
                          "auth-user-pass\n"
                          "verb 3\n"
                          "<ca>\n%4</ca>\n"
                          "<tls-crypt>\n%5</tls-crypt>\n")
        .arg(Path == TLabPath::Udp ? QStringLiteral("udp") : QStringLiteral("tcp"),
             stunnel ? QStringLiteral("127.0.0.1") : QString(ServerAddress))
        .arg(Port      ? Port
             : stunnel ? StunnelLocalPort
                       : OpenVPNPort)
        .arg(QString::fromLatin1(FileHelpers::ReadFile(CaFile())),
             QString::fromLatin1(FileHelpers::ReadFile(FilePath("tls-crypt.key"))));
}

QString TLab::StunnelClientConfig() const {
    return QStringLiteral("[openvpn]\n"
                          "client = yes\n"
                          "accept = 127.0.0.1:%1\n"
                          "connect = %2:%3\n"
                          "cert = stunnel.pem\n"
                          "CAfile = ca.crt\n"
                          "verifyChain = yes\n"
                          "checkHost = lab-server\n")
        .arg(StunnelLocalPort)
        .arg(ServerAddress)
        .arg(StunnelPort);
}

QString TLab::StunnelClientCertFile() const {
    return FilePath("stunnel.pem");
}

QString TLab::CaFile() const {
    return FilePath("ca.crt");
}

QString TLab::TunnelServerAddress(TLabPath Path) const {
    return Path == TLabPath::Udp ? QStringLiteral("198.19.0.1") : QStringLiteral("198.19.1.1");
}

QString TLab::FirstClientAddress(TLabPath Path) const {
    return Path == TLabPath::Udp ? QStringLiteral("198.19.0.2") : QStringLiteral("198.19.1.2");
}

TLab::TServer& TLab::Server(TLabPath Path) const {
    return *FServers[Index(Path)];
}

void TLab::KillServer(TLabPath Path) {
    if (Server(Path).Process) Server(Path).Process->Kill();
}

void TLab::StartServer(TLabPath Path) {
    Launch(Path);
    WaitUntilReady(Path);
}

void TLab::Launch(TLabPath Path) {
    TServer& server = Server(Path);
    if (server.Process && server.Process->IsRunning()) return;
    server.Process.reset();
    server.ReadyBefore = server.ReadyText.isEmpty() ? 0 : ServerLog(Path).count(server.ReadyText);
    server.Process = std::make_unique<TLabProcess>(server.Args, server.LogFile, FFolder, ServerNamespace());
}

void TLab::WaitUntilReady(TLabPath Path) {
    TServer& server = Server(Path);
    const bool ready =
        server.ReadyText.isEmpty()
            ? server.Process->WaitForListening(server.ListenPort, kReadyTimeout)
            : server.Process->WaitForOutput(server.ReadyText, kReadyTimeout, server.ReadyBefore + 1);
    if (!ready)
        throw ELabError(QStringLiteral("the lab's %1 server did not get ready:\n%2")
                            .arg(ServerName(Path), server.Process->Output().right(4000)));
}

bool TLab::ServerRunning(TLabPath Path) {
    return Server(Path).Process && Server(Path).Process->IsRunning();
}

QString TLab::ServerLog(TLabPath Path) const {
    QFile file(Server(Path).LogFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool TLab::CanReach(const QString& Address, quint16 Port, std::chrono::milliseconds Timeout) const {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(Port);
    if (::inet_pton(AF_INET, Address.toLatin1().constData(), &target.sin_addr) != 1 ||
        (ntohl(target.sin_addr.s_addr) & 0xFFFE0000u) != 0xC6120000u)
        throw ELabError(
            QStringLiteral("the lab only reaches addresses in 198.18.0.0/15, not \"%1\"").arg(Address));

    int fd, error;
    {
        const TNamespaceSwitch in(FClientNs);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        error = errno;
    }
    if (fd < 0) throw ELabError(QStringLiteral("cannot make a socket: %1").arg(Reason(error)));
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&wait, 1, static_cast<int>(Timeout.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);

    // The probe never serves anyone: drop what queued up, so its backlog never fills.
    for (int accepted; (accepted = ::accept4(FProbeFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        ::close(accepted);
    return connected;
}

QString TLab::FilePath(const QString& Name) const {
    return FFolder + u'/' + Name;
}

} // namespace Quelmar::Testing
