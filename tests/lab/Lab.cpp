/*
 * Builds, for tests that run as root, a disposable network of two namespaces joined by a veth
 * pair. The server side runs OpenVPN over UDP and over TCP, stunnel in front of the TCP server, a
 * TCP probe listener, a UDP echo and an nftables packet counter on its end of the wire.
 * Construction runs Build, which clears away labs whose process has ended, makes and locks a
 * private folder under /run, sets up namespaces, test PKI, credentials, configs, listener, echo
 * and counter, then starts all three servers and waits for each. Tests then probe from the client
 * namespace with CanReach, read or reset the wire counter (each read first pushes a flush frame
 * across), kill and restart servers, and run a narrow set of ip, nft and sysctl commands in either
 * namespace. Teardown undoes all of it, also after a failed Build, and gives up the folder lock
 * last.
 */
#include "Lab.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netpacket/packet.h>
#include <nlohmann/json.hpp>
#include <optional>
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
// Where "ip netns add" keeps named namespaces: RemoveLeftovers lists it, DeleteNamespace checks it
// and CreateNamespaces opens the lab's two entries from it.
const QString kNetnsFolder = QStringLiteral("/run/netns");
// Every lab id, and so every lab folder and namespace name, starts with this; RemoveLeftovers
// touches nothing without it.
const QString kIdPrefix = QStringLiteral("qlab-");
// How long the UDP echo, and each server in WaitUntilReady, may take to report that it serves.
constexpr auto kReadyTimeout = 15s;
// How long a flush frame may take across the veth; it normally takes microseconds.
constexpr auto kFlushTimeout = 5s;
// The flush frames' EtherType (IEEE 802 local experimental): neither IPv4 nor IPv6, so never counted.
constexpr quint16 kFlushEtherType = 0x88B5;
// Name of the netdev table that SetUpWireCounter loads and that ResetWireCounter and WireCounter
// address by name.
const QString kWireTable = QStringLiteral("lab_wire");

// Turns an errno value into the C library's text for it, for use in error messages.
QString Reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The returned array is a temporary, so its constData pointer is only good within the call that
// uses it, which is how every caller here passes it.
QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

// Runs args (in the network namespace ns when given) and returns what it printed; raises when it fails.
QString Check(const QStringList& args, const QString& step, const QString& ns = {}) {
    QString output;
    // The namespace argument is passed through to RunCommand, so an empty ns leaves the command
    // where this process runs.
    const int code = RunCommand(args, &output, ns);
    // Any non-zero code is a failure; the message joins the step, the command as one line, the
    // code and the trimmed output.
    if (code != 0)
        throw ELabError(QStringLiteral("%1: \"%2\" ended with %3: %4")
                            .arg(step, args.join(u' '))
                            .arg(code)
                            .arg(output.trimmed()));
    return output;
}

void EnsureBaseFolder() {
    // EEXIST is accepted because an earlier lab, or another process, may have made the folder
    // already.
    if (::mkdir(Local(kBaseFolder).constData(), 0700) != 0 && errno != EEXIST)
        throw ELabError(QStringLiteral("cannot make %1: %2").arg(kBaseFolder, Reason(errno)));
    struct stat st {};
    // lstat rather than stat, so a symbolic link at this path fails the folder test instead of
    // being followed; the folder must also belong to uid 0.
    if (::lstat(Local(kBaseFolder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
        throw ELabError(QStringLiteral("%1 is not a folder of root").arg(kBaseFolder));
}

// Held while labs are made or leftovers removed, so a cleaner never sees a lab between the making of its
// folder and the taking of its lock.
class TGlobalLock {
public:
    // Makes the base folder if needed, then blocks in flock until no other holder of the exclusive
    // lock on ".lock" is left.
    TGlobalLock() {
        EnsureBaseFolder();
        FFd = ::open(Local(kBaseFolder + QStringLiteral("/.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0600);
        if (FFd < 0 || ::flock(FFd, LOCK_EX) != 0)
            throw ELabError(QStringLiteral("cannot lock the lab folder"));
    }
    // Closing the descriptor releases the flock, letting the next lab maker or cleaner in.
    ~TGlobalLock() { ::close(FFd); }
    TGlobalLock(const TGlobalLock&) = delete;
    TGlobalLock& operator=(const TGlobalLock&) = delete;

private:
    int FFd = -1;
};

// A lab runs while its process holds the lock of its folder; the kernel drops it when the process ends.
bool IsRunningLab(const QString& id) {
    // O_NOFOLLOW keeps a link from standing in for the folder; a missing folder reads as no
    // running lab, so only its namespaces are cleared.
    const int fd =
        ::open(Local(kBaseFolder + u'/' + id).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared, non-blocking lock is refused with EWOULDBLOCK only while some open file holds the
    // exclusive lock that Build takes; when the probe's lock succeeds, the close below drops it
    // again, and any other error counts as not running.
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Kills every process whose network namespace is the named one (never this process).
void KillProcessesIn(const QString& ns) {
    QString pids;
    // "ip netns pids" prints one pid per line; when the command itself fails, nothing is killed.
    if (RunCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("pids"), ns}, &pids) != 0)
        return;
    for (const QString& text : pids.split(u'\n', Qt::SkipEmptyParts)) {
        bool ok = false;
        const pid_t pid = text.trimmed().toInt(&ok);
        // Lines that are not a positive number are skipped, and the own process is never
        // signalled, so a cleaner running inside a namespace survives.
        if (ok && pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
}

void DeleteNamespace(const QString& ns) {
    // A name already gone from the netns folder needs no work, which lets Teardown and
    // RemoveLeftovers call this for both halves without checking.
    if (!QFile::exists(kNetnsFolder + u'/' + ns)) return;
    // Processes are killed first, so none is left inside the namespace once its name is removed.
    KillProcessesIn(ns);
    RunCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), ns});
}

// The name serves both as the stem of config and log file names and in error messages.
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

// The order in which Build launches the servers and then waits for them.
constexpr TLabPath kAllPaths[] = {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel};

int Index(TLabPath path) {
    // The enum's value is the slot in FServers, so it must stay within the array's bounds.
    return static_cast<int>(path);
}

// Runs the calling thread in another network namespace for the lifetime of the object: sockets made
// meanwhile belong to that namespace for good.
class TNamespaceSwitch {
public:
    // Saves the calling thread's own namespace through /proc/thread-self, since setns moves only
    // this thread, then enters target; on failure it closes what it opened and throws, as the
    // destructor does not run for a constructor that throws.
    explicit TNamespaceSwitch(int target) {
        FHome = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (FHome < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            // errno is copied first because close may change it.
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
    // Handle of the namespace the thread was in before the switch; the destructor returns to it.
    int FHome = -1;
};

// Two namespace handles name the same namespace when their device and inode numbers match; a
// failed stat on either side gives false.
bool SameNamespace(int fd, const char* path) {
    struct stat a = {};
    struct stat b = {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// What Launch and WaitUntilReady need for one server: WriteServerConfigs fills the OpenVPN entries
// with ReadyText and leaves ListenPort at 0, and fills the stunnel entry the other way round.
struct TLab::TServer {
    QStringList Args;
    QString LogFile;
    QString ReadyText;      // printed once it serves (OpenVPN)
    quint16 ListenPort = 0; // listened on once it serves (stunnel)
    int ReadyBefore = 0;    // times the log held ReadyText before this start: logs are appended to
    // Empty until the first Launch; replaced on each relaunch.
    std::unique_ptr<TLabProcess> Process;
};

// Returns an empty string when the lab can run, otherwise the first reason it cannot: not root, or
// /dev/net/tun not openable for reading and writing.
QString TLab::Unavailable() {
    if (::geteuid() != 0)
        return QStringLiteral("the network lab needs root (it makes network namespaces and tun devices)");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return QStringLiteral("the network lab needs /dev/net/tun: %1").arg(Reason(errno));
    ::close(fd);
    return {};
}

void TLab::RemoveLeftovers() {
    // Holding the global lock keeps a lab from being judged dead while Build is between making its
    // folder and locking it.
    const TGlobalLock lock;
    QSet<QString> ids;
    // Namespace names ending in "-srv" or "-cli" give their id by dropping those four characters,
    // e.g. "qlab-4321-0-srv" becomes "qlab-4321-0"; the set merges them with folder names, so each
    // id is handled once.
    for (const QString& ns : QDir(kNetnsFolder).entryList(QDir::Files | QDir::System))
        if (ns.startsWith(kIdPrefix) &&
            (ns.endsWith(QStringLiteral("-srv")) || ns.endsWith(QStringLiteral("-cli"))))
            ids.insert(ns.chopped(4));
    for (const QString& folder : QDir(kBaseFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (folder.startsWith(kIdPrefix)) ids.insert(folder);

    for (const QString& id : ids) {
        // Any lab whose folder lock is held by a live process, this process's own labs included,
        // is left alone.
        if (IsRunningLab(id)) continue;
        DeleteNamespace(id + QStringLiteral("-srv"));
        DeleteNamespace(id + QStringLiteral("-cli"));
        QDir(kBaseFolder + u'/' + id).removeRecursively();
    }
}

TLab::TLab() : FUser(DefaultUser), FPassword(DefaultPassword) {
    try {
        // Build may fail partway; the catch undoes whatever it already made, because a destructor
        // never runs for a constructor that throws.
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
    // Runs before the new id is made and takes the global lock itself, which is released again
    // before the block below takes it.
    RemoveLeftovers();

    // The pid tells processes apart and this counter tells labs within one process apart: the
    // second lab of pid 4321 is "qlab-4321-1".
    static std::atomic<int> counter{0};
    FId = kIdPrefix + QStringLiteral("%1-%2").arg(::getpid()).arg(counter++);
    FFolder = kBaseFolder + u'/' + FId;
    {
        const TGlobalLock lock;
        // No EEXIST tolerance here: a folder with the same id already present stops the build.
        if (::mkdir(Local(FFolder).constData(), 0700) != 0)
            throw ELabError(QStringLiteral("cannot make %1: %2").arg(FFolder, Reason(errno)));
        FLockFd = ::open(Local(FFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The exclusive lock is held for the lab's whole life through FLockFd; IsRunningLab sees
        // it as a refused shared lock.
        if (FLockFd < 0 || ::flock(FLockFd, LOCK_EX | LOCK_NB) != 0)
            throw ELabError(QStringLiteral("cannot lock %1: %2").arg(FFolder, Reason(errno)));
    }

    // Namespaces come first because every later step either opens sockets through FServerNs or
    // runs commands in them; the servers start last, once their PKI, credentials and config files
    // exist.
    CreateNamespaces();
    CreatePki();
    SetCredentials(FUser, FPassword);
    WriteServerConfigs();
    OpenProbeListener();
    StartEcho();
    SetUpWireCounter();

    // The servers start side by side; then each is waited for.
    for (TLabPath path : kAllPaths)
        Launch(path);
    // Launching all three before waiting lets their start-up times overlap.
    for (TLabPath path : kAllPaths)
        WaitUntilReady(path);
}

void TLab::Teardown() noexcept {
    try {
        // Leaving the client namespace first puts the calling thread back home before the
        // namespaces are deleted.
        LeaveClientNamespace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lab: %s\n", e.what());
    }
    for (auto& server : FServers)
        server.reset();
    FEcho.reset();
    // Each handle is set to -1 after closing, so a second Teardown does nothing more with it.
    for (int* fd : {&FProbeFd, &FFlushFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    for (int* fd : {&FServerNs, &FClientNs}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    try {
        // Namespaces are deleted only once CreateNamespaces has made at least one of them;
        // DeleteNamespace skips a name that does not exist.
        if (FNamespacesMade) {
            DeleteNamespace(ServerNamespace());
            DeleteNamespace(ClientNamespace());
        }
        FNamespacesMade = false;
        // FLockFd is valid only when this lab made and locked its folder, so a folder belonging to
        // another lab with the same id is never removed.
        if (FLockFd >= 0) QDir(FFolder).removeRecursively();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lab: %s\n", e.what());
    }
    // The lock goes last: until then no other lab takes these remains for leftovers.
    if (FLockFd >= 0) ::close(FLockFd);
    // Marks the lab as torn down; RemoveLeftovers may now take anything left behind.
    FLockFd = -1;
}

void TLab::CreateNamespaces() {
    const QString ip = QStringLiteral("ip");
    for (const QString& ns : {ServerNamespace(), ClientNamespace()}) {
        QString output;
        int code;
        try {
            // A RunCommand that throws, such as when ip cannot be started, is turned into
            // ELabUnavailable, as is a failing "netns add" below, rather than a plain lab error.
            code = RunCommand({ip, QStringLiteral("netns"), QStringLiteral("add"), ns}, &output);
        } catch (const ELabError& e) {
            throw ELabUnavailable(
                QStringLiteral("the network lab cannot use \"ip netns\": %1").arg(e.Message()));
        }
        if (code != 0)
            throw ELabUnavailable(
                QStringLiteral("the network lab cannot make network namespaces: %1").arg(output.trimmed()));
        // Set after the first namespace exists, so Teardown removes it even when making the second
        // one fails.
        FNamespacesMade = true;
    }
    // These handles stay open for TNamespaceSwitch and EnterClientNamespace to setns into.
    FServerNs = ::open(Local(kNetnsFolder + u'/' + ServerNamespace()).constData(), O_RDONLY | O_CLOEXEC);
    FClientNs = ::open(Local(kNetnsFolder + u'/' + ClientNamespace()).constData(), O_RDONLY | O_CLOEXEC);
    if (FServerNs < 0 || FClientNs < 0) throw ELabError(QStringLiteral("cannot open the lab's namespaces"));

    // Every command names its namespace: nothing here ever runs against the host's interfaces.
    const auto in = [&](const QString& ns, const QStringList& args) {
        // Each call prefixes "-n ns", and any failure stops the build with the step's name.
        Check(QStringList{ip, QStringLiteral("-n"), ns} + args,
              QStringLiteral("setting up the lab's network"));
    };
    const QString srv = ServerNamespace(), cli = ClientNamespace();
    in(srv, {"link", "set", "lo", "up"});
    in(cli, {"link", "set", "lo", "up"});
    // The veth pair is made in the server namespace and its peer is moved into the client
    // namespace by the same command.
    in(srv, {"link", "add", "lab-srv", "type", "veth", "peer", "name", "lab-cli", "netns", cli});
    in(srv, {"addr", "add", QString(ServerAddress) + QStringLiteral("/24"), "dev", "lab-srv"});
    in(cli, {"addr", "add", QString(ClientAddress) + QStringLiteral("/24"), "dev", "lab-cli"});
    // nodad makes the IPv6 addresses usable at once instead of after duplicate address detection.
    in(srv, {"addr", "add", QString(ServerAddress6) + QStringLiteral("/64"), "dev", "lab-srv", "nodad"});
    in(cli, {"addr", "add", QString(ClientAddress6) + QStringLiteral("/64"), "dev", "lab-cli", "nodad"});
    // The outside addresses sit on the server's loopback, so the server namespace owns them
    // without another link.
    in(srv, {"addr", "add", QString(OutsideAddress) + QStringLiteral("/32"), "dev", "lo"});
    in(srv, {"addr", "add", QString(OutsideAddress6) + QStringLiteral("/128"), "dev", "lo"});
    in(srv, {"link", "set", "lab-srv", "up"});
    in(cli, {"link", "set", "lab-cli", "up"});
    // 198.19.0.0/16 stays unrouted: the tunnel networks are reachable only through a tunnel.
    in(cli, {"route", "add", "198.18.0.0/16", "via", ServerAddress});
    // The client sends the IPv6 range 2001:2::/48 to the server end, the counterpart of the IPv4
    // route above.
    in(cli, {"-6", "route", "add", "2001:2::/48", "via", ServerAddress6});
}

void TLab::CreatePki() {
    const QString step = QStringLiteral("making the lab's test PKI");
    // Shared arguments: an unencrypted P-256 key and a certificate valid for two days; with no -CA
    // option the result is self-signed, which makes the lab CA.
    const QStringList newKey = {
        "openssl", "req",   "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes",  "-days", "2"};
    Check(newKey +
              QStringList{"-subj", "/CN=Quelmar Lab CA", "-keyout", FilePath("ca.key"), "-out", CaFile()},
          step);
    const auto issue = [&](const QString& name, const QString& commonName, const QStringList& extensions) {
        // With -CA and -CAkey added, the same "req -x509" command signs the new certificate with
        // the lab CA instead.
        QStringList args =
            newKey + QStringList{"-subj",  "/CN=" + commonName,     "-keyout", FilePath(name + ".key"),
                                 "-out",   FilePath(name + ".crt"), "-CA",     CaFile(),
                                 "-CAkey", FilePath("ca.key")};
        // Every issued certificate is marked critical non-CA with only digitalSignature key usage,
        // followed by the caller's extensions.
        for (const QString& extension :
             QStringList{"basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature"} +
                 extensions)
            args << QStringLiteral("-addext") << extension;
        Check(args, step);
    };
    // The server certificate carries the name lab-server and ServerAddress; client profiles check
    // the name through verify-x509-name and the stunnel client through checkHost.
    issue("server", "lab-server",
          {"extendedKeyUsage=serverAuth", "subjectAltName=DNS:lab-server,IP:" + QString(ServerAddress)});
    issue("stunnel-client", "lab-stunnel-client", {"extendedKeyUsage=clientAuth"});
    // stunnel takes certificate and key from one file, so the client's certificate is followed by
    // its key in stunnel.pem.
    FileHelpers::ReplaceFile(StunnelClientCertFile(),
                             FileHelpers::ReadFile(FilePath("stunnel-client.crt")) +
                                 FileHelpers::ReadFile(FilePath("stunnel-client.key")));
    // One tls-crypt key serves both OpenVPN servers and is embedded into every profile.
    Check({"openvpn", "--genkey", "tls-crypt", FilePath("tls-crypt.key")}, step);
}

void TLab::WriteServerConfigs() {
    // OpenVPN hands the check a file of two lines, user name and password; it accepts exactly the lab's,
    // after the delay that SetAuthDelay set, if any.
    const QString check = FilePath("check-credentials");
    // cmp compares the whole file OpenVPN wrote with the credentials file, byte for byte, and its
    // exit status is the verdict; the delay file is read on each attempt, so changes take effect
    // on the next login.
    FileHelpers::ReplaceFile(check, QStringLiteral("#!/bin/sh\n"
                                                   "[ -f '%1' ] && sleep \"$(cat '%1')\"\n"
                                                   "exec cmp -s \"$1\" '%2'\n")
                                        .arg(FilePath("auth-delay"), FilePath("credentials"))
                                        .toLocal8Bit());
    // Owner-only read, write and execute: the servers run as root and must be able to run the
    // script.
    QFile::setPermissions(check, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const auto openvpn = [&](TLabPath path, const QString& proto, const QString& dev,
                             const QString& network) {
        // Writes one OpenVPN server config and registers its TServer; with "topology subnet" and a
        // /24, the server takes .1 of the network and the first client .2, as TunnelServerAddress
        // and FirstClientAddress expect.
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
        // Puts a fresh TServer in the path's slot and keeps a reference to it.
        TServer& server = *(FServers[Index(path)] = std::make_unique<TServer>());
        server.Args = QStringList{"openvpn", "--config", config};
        server.LogFile = FilePath(ServerName(path) + ".log");
        // The line OpenVPN logs once it is up; Launch and WaitUntilReady count it.
        server.ReadyText = QStringLiteral("Initialization Sequence Completed");
    };
    openvpn(TLabPath::Udp, "udp4", "tun-udp", "198.19.0.0");
    openvpn(TLabPath::Tcp, "tcp4-server", "tun-tcp", "198.19.1.0");

    // verifyChain makes stunnel demand the client's certificate.
    const QString config = FilePath("stunnel-server.conf");
    // stunnel takes TLS on StunnelPort and forwards the plain stream to the TCP OpenVPN server at
    // the same address; an empty "pid =" keeps it from writing a pid file, and foreground keeps it
    // under its TLabProcess.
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
    // stunnel logs no ready line, so it counts as ready once something listens on this port.
    server.ListenPort = StunnelPort;
}

void TLab::OpenProbeListener() {
    // The socket is made while the thread is in the server namespace, so it belongs there after
    // the switch ends.
    const TNamespaceSwitch in(FServerNs);
    // One socket for IPv4 and IPv6.
    FProbeFd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(ProbePort);
    address.sin6_addr = in6addr_any;
    // IPV6_V6ONLY off makes the socket take IPv4 connections too, as mapped addresses; any failing
    // step throws with errno.
    if (FProbeFd < 0 || ::setsockopt(FProbeFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(FProbeFd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(FProbeFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FProbeFd, 128) != 0)
        throw ELabError(QStringLiteral("cannot open the probe listener: %1").arg(Reason(errno)));
}

void TLab::StartEcho() {
    // Runs the echo program built in as QUELMAR_LAB_ECHO on ProbePort in the server namespace;
    // ProbeUdp accepts only its own token back, so the echo must return each datagram unchanged.
    FEcho = std::make_unique<TLabProcess>(
        QStringList{QStringLiteral(QUELMAR_LAB_ECHO), QString::number(ProbePort)}, FilePath("udp-echo.log"),
        FFolder, ServerNamespace());
    // The echo prints "ready" once it listens; without it the build stops with what it printed.
    if (!FEcho->WaitForOutput(QStringLiteral("ready"), kReadyTimeout))
        throw ELabError(QStringLiteral("the lab's UDP echo did not get ready:\n%1").arg(FEcho->Output()));
}

// Counts at the ingress of the server end, before any routing or filtering of the server namespace. The
// neighbour discovery and multicast listener messages an IPv6 link sends by itself are left out, or no
// IPv6 count could be exact.
void TLab::SetUpWireCounter() {
    // Only "to-server" counts packets for ServerAddress; IPv6 packets for the server's own IPv6
    // address fall to "to-other", as do all other IPv4 and IPv6 packets.
    const QString rules = FilePath("wire-counter.nft");
    FileHelpers::ReplaceFile(
        rules,
        QStringLiteral("table netdev %1 {\n"
                       "    counter to-server { }\n"
                       "    counter to-other { }\n"
                       "    chain wire {\n"
                       "        type filter hook ingress device \"lab-srv\" priority 0; policy accept;\n"
                       "        icmpv6 type { 130-137, 143 } return\n"
                       "        ip daddr %2 counter name \"to-server\" return\n"
                       "        meta protocol { ip, ip6 } counter name \"to-other\"\n"
                       "    }\n"
                       "}\n")
            .arg(kWireTable, ServerAddress)
            .toUtf8());
    // Loaded through RunInServer, so the table lives in the server namespace, where the hook on
    // lab-srv can attach.
    RunInServer({"nft", "-f", rules});

    // Flush frames are taken from the wire behind the counter: once one arrives, every frame sent before
    // it has been counted.
    const TNamespaceSwitch in(FServerNs);
    // A datagram packet socket bound to the flush EtherType delivers only the frame's payload,
    // without the link header, which is what FlushWire compares against its token.
    FFlushFd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(kFlushEtherType));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kFlushEtherType);
    // if_nametoindex runs inside the server namespace, where lab-srv lives; 0 means no such
    // device.
    address.sll_ifindex = static_cast<int>(::if_nametoindex("lab-srv"));
    if (FFlushFd < 0 || address.sll_ifindex == 0 ||
        ::bind(FFlushFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw ELabError(QStringLiteral("cannot open the wire counter's flush socket: %1").arg(Reason(errno)));
}

void TLab::EnterClientNamespace() {
    // Already entered: a second call does nothing.
    if (FHomeNs >= 0) return;
    const qsizetype threads =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    // setns moves only the calling thread, and new threads start in their creator's namespace, so
    // entering while one thread runs puts every later thread in the client namespace too.
    if (threads != 1)
        throw ELabError(
            QStringLiteral("the test process runs %1 threads: enter the lab's client namespace on the "
                           "main thread before any other thread starts")
                .arg(threads));
    // The saved home namespace is what LeaveClientNamespace returns to; FHomeNs at -1 means the
    // thread is not inside.
    FHomeNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (FHomeNs < 0 || ::setns(FClientNs, CLONE_NEWNET) != 0) {
        const int error = errno;
        if (FHomeNs >= 0) ::close(FHomeNs);
        FHomeNs = -1;
        throw ELabError(QStringLiteral("cannot enter the lab's client namespace: %1").arg(Reason(error)));
    }
}

// Returns the thread to the namespace saved by EnterClientNamespace; the handle is closed and
// cleared even when setns fails, so a later call, such as the one in Teardown, does nothing.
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
    // Compares the calling thread's current namespace, not the process's, with the client
    // namespace; false before CreateNamespaces has opened it.
    return FClientNs >= 0 && SameNamespace(FClientNs, "/proc/thread-self/ns/net");
}

void TLab::SetCredentials(const QString& User, const QString& Password) {
    // The credentials file holds the user name and password on two lines, so a line break in
    // either would shift the comparison made by the check script.
    if (User.contains(u'\n') || User.contains(u'\r') || Password.contains(u'\n') || Password.contains(u'\r'))
        throw ELabError(QStringLiteral("the lab's credentials cannot hold line breaks"));
    // Written as UTF-8; the file OpenVPN hands the check script must match these bytes exactly.
    FileHelpers::ReplaceFile(FilePath("credentials"), (User + u'\n' + Password + u'\n').toUtf8());
    FUser = User;
    FPassword = Password;
}

void TLab::SetAuthDelay(std::chrono::milliseconds Delay) {
    // A negative delay is refused; zero removes the delay file, so the script no longer sleeps.
    if (Delay.count() < 0)
        throw ELabError(QStringLiteral("the lab's authentication delay cannot be negative"));
    if (Delay.count() == 0) {
        QFile::remove(FilePath("auth-delay"));
        return;
    }
    // The delay is written in seconds with three decimals for sleep: 1500 ms becomes "1.500".
    FileHelpers::ReplaceFile(FilePath("auth-delay"),
                             QByteArray::number(double(Delay.count()) / 1000, 'f', 3) + '\n');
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
    // The client stunnel listens on StunnelLocalPort and forwards over TLS to the server's
    // stunnel; cert and CAfile are bare names, so copies of StunnelClientCertFile and CaFile must
    // sit where that stunnel resolves relative names.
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
    // Every path but Udp uses the TCP server's network, since stunnel forwards to the TCP server.
    return Path == TLabPath::Udp ? QStringLiteral("198.19.0.1") : QStringLiteral("198.19.1.1");
}

QString TLab::FirstClientAddress(TLabPath Path) const {
    return Path == TLabPath::Udp ? QStringLiteral("198.19.0.2") : QStringLiteral("198.19.1.2");
}

TLab::TServer& TLab::Server(TLabPath Path) const {
    // The slot is filled by WriteServerConfigs during Build, so every path has an entry after
    // construction.
    return *FServers[Index(Path)];
}

void TLab::KillServer(TLabPath Path) {
    // A server never launched has no process, and killing it does nothing.
    if (Server(Path).Process) Server(Path).Process->Kill();
}

void TLab::StartServer(TLabPath Path) {
    Launch(Path);
    // After Launch returns early for a server still running, WaitUntilReady still passes, because
    // its ready line from the earlier start is already in the log.
    WaitUntilReady(Path);
}

void TLab::Launch(TLabPath Path) {
    TServer& server = Server(Path);
    // A running server is left as it is.
    if (server.Process && server.Process->IsRunning()) return;
    server.Process.reset();
    // Logs are appended, so earlier ready lines are counted: a server started twice before finds
    // two, and WaitUntilReady then waits for the third; a missing log counts zero.
    server.ReadyBefore = server.ReadyText.isEmpty() ? 0 : ServerLog(Path).count(server.ReadyText);
    server.Process = std::make_unique<TLabProcess>(server.Args, server.LogFile, FFolder, ServerNamespace());
}

void TLab::WaitUntilReady(TLabPath Path) {
    TServer& server = Server(Path);
    // Waits for one more ready line than the log held before the launch, or, for stunnel, for a
    // listener on its port; Launch must have run first.
    const bool ready =
        server.ReadyText.isEmpty()
            ? server.Process->WaitForListening(server.ListenPort, kReadyTimeout)
            : server.Process->WaitForOutput(server.ReadyText, kReadyTimeout, server.ReadyBefore + 1);
    // The error keeps only the last 4000 characters of the server's output.
    if (!ready)
        throw ELabError(QStringLiteral("the lab's %1 server did not get ready:\n%2")
                            .arg(ServerName(Path), server.Process->Output().right(4000)));
}

bool TLab::ServerRunning(TLabPath Path) {
    // False both for a server never launched and for one that has ended.
    return Server(Path).Process && Server(Path).Process->IsRunning();
}

QString TLab::ServerLog(TLabPath Path) const {
    QFile file(Server(Path).LogFile);
    // An empty string when the log cannot be opened, as before the first launch.
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

namespace {

// Where a probe goes: an address in 198.18.0.0/15 or 2001:2::/48.
struct TProbeTarget {
    sockaddr_storage Address{};
    // Stays 0 unless LabTarget accepted the address; it is the address length handed to connect.
    socklen_t Size = 0;
    int Family() const { return Address.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Address); }
};

TProbeTarget LabTarget(const QString& text, quint16 port) {
    static constexpr quint8 kPrefix6[] = {0x20, 0x01, 0x00, 0x02, 0x00, 0x00};
    const QByteArray bytes = text.toLatin1();
    TProbeTarget target;
    // Both views alias the same storage, which is large enough for either address kind.
    auto& v4 = reinterpret_cast<sockaddr_in&>(target.Address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target.Address);
    // Embedded NULs are rejected so the checked text is the whole string.
    if (bytes.contains('\0')) {
        // inet_pton would read only the part before it
    } else if (::inet_pton(AF_INET, bytes.constData(), &v4.sin_addr) == 1) {
        if ((ntohl(v4.sin_addr.s_addr) & 0xFFFE0000u) == 0xC6120000u) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            target.Size = sizeof v4;
        }
    } else if (::inet_pton(AF_INET6, bytes.constData(), &v6.sin6_addr) == 1 &&
               std::equal(std::begin(kPrefix6), std::end(kPrefix6), v6.sin6_addr.s6_addr)) {
        // The first six bytes, 20 01 00 02 00 00, are the 48-bit prefix 2001:2::.
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        target.Size = sizeof v6;
    }
    if (target.Size == 0)
        throw ELabError(
            QStringLiteral("the lab only reaches addresses in 198.18.0.0/15 and 2001:2::/48, not \"%1\"")
                .arg(text));
    return target;
}

// Reads what arrives on fd until Accept takes it (true), or until the time-out or an error such as
// "connection refused" (false).
template <typename F> bool Await(int fd, std::chrono::milliseconds timeout, F accept) {
    // The deadline is fixed once, so data that accept turns down does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[2048];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        // Once no time is left, poll is skipped and the wait ends as a time-out.
        const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Replies longer than the buffer are cut to 2048 bytes; a connected UDP socket reports an
        // earlier ICMP error here, such as ECONNREFUSED, which ends the wait with false.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Readiness without data, or an interrupted call, goes back to waiting.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) return false;
        if (accept(reinterpret_cast<const quint8*>(buffer), static_cast<size_t>(got))) return true;
    }
}

// A value no other probe of this process sends.
quint64 NextToken() {
    // The pid fills the upper 32 bits and a counter starting at 1 the lower: the third token of
    // pid 4321 is (4321 << 32) | 3.
    static std::atomic<quint32> counter{0};
    return (static_cast<quint64>(::getpid()) << 32) | ++counter;
}

bool ProbeTcp(FileHelpers::TFd& fd, const TProbeTarget& target, std::chrono::milliseconds timeout) {
    // Non-blocking socket: a local connect may finish at once; otherwise EINPROGRESS leads to
    // waiting for writability, and SO_ERROR tells success from refusal.
    bool connected = ::connect(fd.Get(), target.Get(), target.Size) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd.Get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&wait, 1, static_cast<int>(timeout.count())) == 1 &&
                    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    // Closed with a reset: the probe's last packet leaves now, not after the test has read the wire counter.
    const linger reset{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // The descriptor is closed here, which is why fd is taken by non-const reference.
    fd.Reset();
    return connected;
}

bool ProbeUdp(const FileHelpers::TFd& fd, const TProbeTarget& target, std::chrono::milliseconds timeout) {
    const quint64 token = NextToken();
    // Connecting limits what arrives to the target's datagrams and lets ICMP errors surface; the
    // 8-byte token goes out in host byte order.
    if (::connect(fd.Get(), target.Get(), target.Size) != 0 ||
        ::send(fd.Get(), &token, sizeof token, 0) != static_cast<ssize_t>(sizeof token))
        return false;
    return Await(fd.Get(), timeout, [&](const quint8* data, size_t size) {
        // Only a reply of exactly the token's 8 bytes, unchanged, counts as reached.
        return size == sizeof token && std::memcmp(data, &token, sizeof token) == 0;
    });
}

quint16 InternetChecksum(const quint8* data, size_t size) {
    // Ones'-complement sum of big-endian 16-bit words; an odd last byte is padded with a zero low
    // byte, and carries are folded back in. A header of 08 00 00 00 alone sums to 0x0800 and
    // yields 0xF7FF.
    quint32 sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<quint32>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<quint32>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(~sum);
}

// An echo request on a raw socket: the kernel of a new namespace opens datagram ICMP sockets to nobody.
// The socket is connected, so only the target's packets come back on it.
bool ProbeIcmp(const FileHelpers::TFd& fd, const TProbeTarget& target, std::chrono::milliseconds timeout) {
    const bool v4 = target.Family() == AF_INET;
    const quint64 token = NextToken();
    // The id is the low 16 bits of the pid and the sequence the low 16 bits of the counter; the
    // full token follows the 8-byte header.
    const quint16 id = static_cast<quint16>(token >> 32), sequence = static_cast<quint16>(token);
    quint8 request[8 + sizeof token] = {quint8(v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST),
                                        0,
                                        0,
                                        0,
                                        quint8(id >> 8),
                                        quint8(id),
                                        quint8(sequence >> 8),
                                        quint8(sequence)};
    std::memcpy(request + 8, &token, sizeof token);
    // The kernel fills in the ICMPv6 checksum, which covers the addresses too.
    if (v4) {
        // Computed while the checksum bytes are still zero, as the checksum requires.
        const quint16 checksum = InternetChecksum(request, sizeof request);
        request[2] = quint8(checksum >> 8);
        request[3] = quint8(checksum);
    }
    // As in ProbeUdp, connecting limits replies to the target; the request is 16 bytes.
    if (::connect(fd.Get(), target.Get(), target.Size) != 0 ||
        ::send(fd.Get(), request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
        return false;
    return Await(fd.Get(), timeout, [&](const quint8* data, size_t size) {
        // A raw IPv4 socket delivers the IP header too.
        const size_t header = v4 && size > 0 ? (data[0] & 0x0Fu) * 4u : 0;
        // The header length comes from the low nibble of the first byte in 32-bit words: 0x45
        // gives 20 bytes. Anything shorter than a header plus the request is ignored.
        if (size < header + sizeof request) return false;
        const quint8* reply = data + header;
        // A reply counts when its type is echo reply and id, sequence and token match; its
        // checksum is not compared, since the type changes it.
        return reply[0] == (v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY) &&
               std::equal(request + 4, request + sizeof request, reply + 4);
    });
}

} // namespace

bool TLab::CanReach(const QString& Address, quint16 Port, std::chrono::milliseconds Timeout) const {
    // The TCP form of CanReach, with the port placed last.
    return CanReach(Address, TLabProtocol::Tcp, Timeout, Port);
}

bool TLab::CanReach(const QString& Address, TLabProtocol Protocol, std::chrono::milliseconds Timeout,
                    quint16 Port) const {
    // The address is checked before any socket is made; ICMP has no port, so 0 is used.
    const TProbeTarget target = LabTarget(Address, Protocol == TLabProtocol::Icmp ? 0 : Port);
    const int type = Protocol == TLabProtocol::Tcp   ? SOCK_STREAM
                     : Protocol == TLabProtocol::Udp ? SOCK_DGRAM
                                                     : SOCK_RAW;
    int protocol = 0;
    if (Protocol == TLabProtocol::Icmp)
        protocol = target.Family() == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    FileHelpers::TFd fd;
    int error;
    {
        const TNamespaceSwitch in(FClientNs);
        // The socket is made inside the switch so it belongs to the client namespace; errno is
        // saved before the switch's destructor can change it.
        fd.Reset(::socket(target.Family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
        error = errno;
    }
    if (!fd.Ok()) throw ELabError(QStringLiteral("cannot make a socket: %1").arg(Reason(error)));

    switch (Protocol) {
    case TLabProtocol::Udp:
        // UDP and ICMP probes return here; only TCP goes on to drain the listener.
        return ProbeUdp(fd, target, Timeout);
    case TLabProtocol::Icmp:
        return ProbeIcmp(fd, target, Timeout);
    case TLabProtocol::Tcp:
        break;
    }
    const bool connected = ProbeTcp(fd, target, Timeout);
    // The probe never serves anyone: drop what queued up, so its backlog never fills.
    for (int accepted; (accepted = ::accept4(FProbeFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        ::close(accepted);
    // The listener is non-blocking, so the drain above stops at the first accept4 that finds
    // nothing queued.
    return connected;
}

void TLab::FlushWire() const {
    // The token travels as the flush frame's payload; the server side waits for this exact value,
    // so frames from earlier or overlapping flushes are skipped.
    const quint64 token = NextToken();
    FileHelpers::TFd fd;
    sockaddr_ll to{};
    {
        // Socket and interface index are both taken in the client namespace, where lab-cli lives.
        const TNamespaceSwitch in(FClientNs);
        fd.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(kFlushEtherType)));
        to.sll_ifindex = static_cast<int>(::if_nametoindex("lab-cli"));
    }
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(kFlushEtherType);
    to.sll_halen = ETH_ALEN;
    // The frame goes to the broadcast address, so the server end accepts it without knowing its
    // MAC address.
    std::fill(std::begin(to.sll_addr), std::begin(to.sll_addr) + ETH_ALEN, 0xFF);
    if (fd.Ok() && to.sll_ifindex != 0 &&
        ::sendto(fd.Get(), &token, sizeof token, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof token)) {
        // Once the token shows up on FFlushFd, the counters have seen every frame sent before it;
        // after kFlushTimeout the read is given up.
        if (!Await(FFlushFd, kFlushTimeout, [&](const quint8* data, size_t size) {
                return size >= sizeof token && std::memcmp(data, &token, sizeof token) == 0;
            }))
            throw ELabError(QStringLiteral("the wire counter's flush frame did not arrive"));
        return;
    }
    // With the client end down, nothing more can reach the wire.
    if (errno != ENETDOWN)
        throw ELabError(QStringLiteral("cannot send the wire counter's flush frame: %1").arg(Reason(errno)));
}

void TLab::ResetWireCounter() {
    // Frames still on their way are counted before the reset, so none lands in the new count.
    FlushWire();
    RunInServer({"nft", "reset", "counters", "table", "netdev", kWireTable});
}

TWireCount TLab::WireCounter() const {
    FlushWire();
    // The JSON listing holds an "nftables" array; entries with a "counter" key carry its name and
    // packet count.
    const QString output = RunInServer({"nft", "-j", "list", "counters", "table", "netdev", kWireTable});
    std::optional<qint64> toServer, toOther;
    try {
        const auto listing = nlohmann::ordered_json::parse(output.toStdString());
        for (const auto& item : listing.at("nftables")) {
            if (!item.contains("counter")) continue;
            const auto& counter = item.at("counter");
            const auto name = counter.at("name").get<std::string>();
            (name == "to-server" ? toServer : toOther) = counter.at("packets").get<qint64>();
        }
    } catch (const nlohmann::ordered_json::exception&) {
    }
    if (!toServer || !toOther)
        throw ELabError(QStringLiteral("cannot read the wire counter: %1").arg(output));
    // Packets only; byte counts are not read.
    return {*toServer, *toOther};
}

// A command runs in the lab only when it can act on nothing else: ip (naming no namespace but the lab's),
// nft (whose tables belong to the namespace it runs in) and sysctl for the namespace's own "net." keys.
QString TLab::RunIn(const QString& Namespace, const QStringList& Args) const {
    // Throws with the whole command line and the reason, so no refused command ever runs.
    const auto refuse = [&](const QString& why) {
        throw ELabError(QStringLiteral("\"%1\" does not run in the lab: %2").arg(Args.join(u' '), why));
    };
    const QString program = Args.value(0);
    if (program == QLatin1String("sysctl")) {
        // Every argument other than the flags -w, -n, -q and -e must start with "net." or "net/":
        // "sysctl -w net.ipv4.ip_forward=1" runs, while "sysctl -a" or a kernel key is refused.
        for (const QString& arg : Args.mid(1))
            if (!QStringList{"-w", "-n", "-q", "-e"}.contains(arg) &&
                !arg.startsWith(QLatin1String("net.")) && !arg.startsWith(QLatin1String("net/")))
                refuse(QStringLiteral("only the namespace's own \"net.\" keys may be named"));
    } else if (program == QLatin1String("ip")) {
        const QStringList lab = {ServerNamespace(), ClientNamespace()};
        for (qsizetype i = 1; i < Args.size(); ++i) {
            // ip takes options abbreviated: "-n" is "-netns", "-b" and "-ba" are "-batch".
            const QString& arg = Args[i];
            // Catches "netns", "link-netns" and every abbreviation of "-netns" from "-n" up; what
            // follows each must be one of the lab's two namespace names.
            const bool namesNamespace = arg == QLatin1String("netns") || arg == QLatin1String("link-netns") ||
                                        (arg.size() >= 2 && QStringLiteral("-netns").startsWith(arg));
            // A namespace id may stand for any namespace, the host's too.
            if ((namesNamespace && !lab.contains(Args.value(i + 1))) || arg == QLatin1String("link-netnsid"))
                refuse(QStringLiteral("only the lab's namespaces may be named"));
            // "-b" is checked by itself, and "-ba" up to "-batch" through the prefix test.
            if (arg == QLatin1String("-b") || (arg.size() >= 3 && QStringLiteral("-batch").startsWith(arg)))
                refuse(QStringLiteral("no batch files"));
        }
    } else if (program != QLatin1String("nft")) {
        refuse(QStringLiteral("only ip, nft and sysctl run there"));
    }
    // Runs with Namespace passed to RunCommand, so the command acts inside the lab, and fails on a
    // non-zero exit like every Check.
    return Check(Args, QStringLiteral("running a command in %1").arg(Namespace), Namespace);
}

QString TLab::RunInServer(const QStringList& Args) const {
    // The server and client forms differ only in the namespace name they pass.
    return RunIn(ServerNamespace(), Args);
}

QString TLab::RunInClient(const QStringList& Args) const {
    return RunIn(ClientNamespace(), Args);
}

QString TLab::FilePath(const QString& Name) const {
    // Name is joined to the lab folder as given, without checks.
    return FFolder + u'/' + Name;
}

} // namespace Quelmar::Testing
