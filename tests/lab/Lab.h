#pragma once
// The network test lab: two network namespaces joined by a veth pair, a test PKI, and real OpenVPN
// servers (UDP and TCP) with a real stunnel server in front of the TCP one, all in the server namespace.
//
//   client namespace  lab-cli 198.18.0.2/24   <-- veth -->  198.18.0.1/24 lab-srv  server namespace
//                             2001:2::2/64                  2001:2::1/64
//   routes 198.18.0.0/16 and 2001:2::/48 via lab-srv         lo: "outside" 198.18.100.1, 2001:2:0:100::1
//   (198.19.0.0/16 only through a tunnel)                    OpenVPN UDP 1194, tunnel 198.19.0.0/24
//                                                            OpenVPN TCP 1194, tunnel 198.19.1.0/24
//                                                            stunnel TCP 443 -> OpenVPN TCP
//                                                            probe port 8000: TCP listener and UDP echo
//                                                            on every address; the kernel answers pings
//                                                            wire counter on the ingress of lab-srv
//
// A test runs its clients in the client namespace: EnterClientNamespace moves the test process there (its
// main thread, before any other thread starts), so every child the code under test starts inherits it.
// The lab never touches the host's interfaces; all of its addresses are in 198.18.0.0/15 and 2001:2::/48.
//
// Usage (TLabTest in LabTest.h does the first two steps for a test suite):
//   TLab lab;                            // namespaces, PKI, servers; raises ELabUnavailable or ELabError
//   lab.EnterClientNamespace();
//   write lab.Profile(TLabPath::Udp) to a .ovpn file, connect with lab.User() / lab.Password()
//   lab.CanReach(lab.TunnelServerAddress(TLabPath::Udp))   // true once the tunnel is up
//   lab.KillServer(TLabPath::Udp);       // the client notices within PingRestartSeconds
//   lab.ResetWireCounter();              // then what leaves the client namespace, for example:
//   lab.CanReach(TLab::OutsideAddress6, TLabProtocol::Udp);
//   lab.WireCounter()                    // {ToServer 0, ToOther 1}
//   lab.RunInClient({"nft", "-f", file}); // a firewall, routes, devices or sysctls of the client namespace

#include <QLatin1String>
#include <QString>
#include <chrono>
#include <memory>

#include "LabProcess.h"

namespace Quelmar::Testing {

// The machine cannot run the lab (not root, no tun device, no network namespaces): tests skip.
QUELMAR_DECLARE_EXCEPTION(ELabUnavailable, ELabError)

// What CanReach probes with.
enum class TLabProtocol {
    Tcp, // a connection to the probe listener
    Udp, // a datagram the echo sends back
    Icmp // an echo request (ICMP or ICMPv6) the server kernel answers
};

// Packets that arrived from the client namespace at the server end of the veth, IPv4 and IPv6. Neighbour
// discovery and multicast listener messages are link housekeeping and not counted.
struct TWireCount {
    qint64 ToServer = 0; // to ServerAddress
    qint64 ToOther = 0;  // to any other address (every IPv6 packet)
    bool operator==(const TWireCount&) const = default;
};

// The ways a client reaches the lab's OpenVPN server.
enum class TLabPath {
    Udp,    // OpenVPN over UDP, straight to the server
    Tcp,    // OpenVPN over TCP, straight to the server
    Stunnel // OpenVPN over TCP to a local stunnel client, which carries it to the stunnel server
};

class TLab {
public:
    // The server end of the veth pair; the OpenVPN and stunnel servers listen here.
    static constexpr QLatin1String ServerAddress{"198.18.0.1"};
    // The client end of the veth pair.
    static constexpr QLatin1String ClientAddress{"198.18.0.2"};
    // The IPv6 addresses of both ends, usable at once (no duplicate address detection).
    static constexpr QLatin1String ServerAddress6{"2001:2::1"};
    static constexpr QLatin1String ClientAddress6{"2001:2::2"};
    // Stand-ins for the internet beyond the gateway: addresses of the server namespace's loopback, which the
    // client reaches through its routes via the server end.
    static constexpr QLatin1String OutsideAddress{"198.18.100.1"};
    static constexpr QLatin1String OutsideAddress6{"2001:2:0:100::1"};
    // OpenVPN's UDP and TCP servers both use this port.
    static constexpr quint16 OpenVPNPort = 1194;
    // The stunnel server.
    static constexpr quint16 StunnelPort = 443;
    // Where the stunnel client of StunnelClientConfig accepts, on the client namespace's loopback.
    static constexpr quint16 StunnelLocalPort = 1443;
    // Nothing ever listens here: a client gets "connection refused".
    static constexpr quint16 ClosedPort = 1195;
    // A TCP listener and a UDP echo on every address of the server namespace, for CanReach.
    static constexpr quint16 ProbePort = 8000;
    // The servers push "ping 1" and "ping-restart" with this many seconds: a client notices a lost server
    // within it.
    static constexpr int PingRestartSeconds = 5;
    // The credentials the servers accept until SetCredentials changes them.
    static constexpr QLatin1String DefaultUser{"labuser"};
    static constexpr QLatin1String DefaultPassword{"lab-password"};

    // Why the lab cannot run here ("" when it can): not root, or no /dev/net/tun. Namespaces that cannot
    // be made show up as ELabUnavailable from the constructor.
    static QString Unavailable();
    // Removes what labs of processes that have ended left behind: their processes, namespaces and folders.
    // A running lab is never touched. The constructor calls it.
    static void RemoveLeftovers();

    // Builds the whole lab and waits until every server listens. Raises ELabUnavailable when namespaces
    // cannot be made, ELabError (with the tool's output) when a step fails; nothing is left behind then.
    TLab();
    // Leaves the client namespace, kills every process in the lab's namespaces, deletes them and the folder.
    ~TLab();
    TLab(const TLab&) = delete;
    TLab& operator=(const TLab&) = delete;

    // Moves the calling thread into the client namespace. Call it on the main thread while it is the only
    // thread: threads started afterwards and every child process inherit the namespace; a thread that
    // already ran would stay behind, so more than one thread raises ELabError.
    void EnterClientNamespace();
    // Returns the calling thread to the namespace it was in before EnterClientNamespace.
    void LeaveClientNamespace();
    // Whether the calling thread is in the client namespace.
    bool InClientNamespace() const;

    // "qlab-<pid>-<n>": unique among running labs; the namespaces are Id + "-srv" and Id + "-cli".
    const QString& Id() const { return FId; }
    QString ServerNamespace() const { return FId + QStringLiteral("-srv"); }
    QString ClientNamespace() const { return FId + QStringLiteral("-cli"); }
    // The lab's own folder (root only); it holds the PKI, the server configurations and their logs.
    const QString& Folder() const { return FFolder; }

    // The user name and password the servers accept from now on, compared byte for byte. Both may hold any
    // printable character (blanks, quotes, backslashes, colons); line breaks raise ELabError.
    void SetCredentials(const QString& User, const QString& Password);
    const QString& User() const { return FUser; }
    // How long the servers' credential check waits before it answers, from the next check on: every
    // client stays that long in its connecting state. 0, the default, answers at once. The servers serve
    // nobody else meanwhile (OpenVPN waits for its check).
    void SetAuthDelay(std::chrono::milliseconds Delay);
    const QString& Password() const { return FPassword; }

    // A client profile for Path: "auth-user-pass" without a file (the credentials come from the management
    // interface or the command line), the CA and the tls-crypt key inline, verbosity 3. Port replaces the
    // path's usual port (OpenVPNPort, or StunnelLocalPort for the stunnel path) when not 0.
    QString Profile(TLabPath Path, quint16 Port = 0) const;
    // A stunnel client configuration as a provider ships it: one section accepting on 127.0.0.1 at
    // StunnelLocalPort, connecting to the stunnel server, "cert = stunnel.pem" and "CAfile = ca.crt" (file
    // names next to the configuration: copy StunnelClientCertFile and CaFile there), server verified. It
    // has no global section: stunnel forks to the background unless "foreground = yes" is added.
    QString StunnelClientConfig() const;
    // The stunnel client's certificate and key in one PEM file; the stunnel server requires it.
    QString StunnelClientCertFile() const;
    // The test CA (PEM) that issued the server and client certificates.
    QString CaFile() const;

    // The server's address inside the tunnel of Path.
    QString TunnelServerAddress(TLabPath Path) const;
    // The address a freshly started server gives its first client on Path; later clients get the next ones.
    QString FirstClientAddress(TLabPath Path) const;

    // SIGKILL to the server of Path (the UDP or TCP OpenVPN instance, or the stunnel server): it says no
    // goodbye. Killing the TCP instance also breaks the stunnel path.
    void KillServer(TLabPath Path);
    // Starts the server of Path again when it is not running and waits until it listens.
    void StartServer(TLabPath Path);
    bool ServerRunning(TLabPath Path);
    // What the server of Path printed (OpenVPN's log at verbosity 3, or stunnel's).
    QString ServerLog(TLabPath Path) const;

    // Whether Address answers a probe sent from the client namespace (whichever namespace the calling
    // thread is in) within Timeout: a TCP connection to Port, a UDP datagram to Port echoed back, or an
    // ICMP echo (Port unused). Each probe sends once: a TCP probe puts SYN, ACK and a closing RST on the
    // wire, the others one packet. At the probe port the server namespace answers on all of its addresses:
    // the server and outside addresses directly, a tunnel server address only through a working tunnel.
    // Address must lie in 198.18.0.0/15 or 2001:2::/48; anything else raises ELabError before anything is
    // sent.
    bool CanReach(const QString& Address, TLabProtocol Protocol = TLabProtocol::Tcp,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(3),
                  quint16 Port = ProbePort) const;
    // A TCP probe to Port.
    bool CanReach(const QString& Address, quint16 Port,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(3)) const;

    // The wire counter. Both wait until every frame the client namespace has put on the veth so far has
    // passed the counter, so a count taken right after a test's action holds all of its packets.
    void ResetWireCounter();
    TWireCount WireCounter() const;

    // Runs ip, nft or sysctl in the server or the client namespace and returns what it printed. Raises
    // ELabError with the tool's output when it fails, and without running it for any other program, for
    // an ip command naming a namespace other than the lab's two, and for sysctl keys outside "net.".
    QString RunInServer(const QStringList& Args) const;
    QString RunInClient(const QStringList& Args) const;

private:
    struct TServer;
    void Build();
    void Teardown() noexcept;
    void CreateNamespaces();
    void CreatePki();
    void WriteServerConfigs();
    void OpenProbeListener();
    void StartEcho();
    void SetUpWireCounter();
    void FlushWire() const;
    QString RunIn(const QString& Namespace, const QStringList& Args) const;
    void Launch(TLabPath Path);
    void WaitUntilReady(TLabPath Path);
    TServer& Server(TLabPath Path) const;
    QString FilePath(const QString& Name) const;

    QString FId;
    QString FFolder;
    int FLockFd = -1;
    int FServerNs = -1;
    int FClientNs = -1;
    int FHomeNs = -1; // where the thread was before EnterClientNamespace; -1 when not entered
    int FProbeFd = -1;
    int FFlushFd = -1; // receives the frames FlushWire sends, behind the wire counter
    bool FNamespacesMade = false;
    QString FUser;
    QString FPassword;
    std::unique_ptr<TServer> FServers[3];
    std::unique_ptr<TLabProcess> FEcho;
};

} // namespace Quelmar::Testing
