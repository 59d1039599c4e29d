// DNS forcing on the links of the lab's client namespace: the resolver file under the test's own
// QUELMAR_ROOT (read by a real glibc lookup in a mount namespace of its own) and a fake resolved on a private
// bus. The host's resolver file and resolved are never touched.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "LabTest.h"
#include "NetworkTestSupport.h"
#include "PrivateBus.h"
#include "Quelmar.DNS.Resolver.h"
#include "ServiceTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

const QString kAdText =
    QStringLiteral("Sorry, I could not turn on Ad Block and Malware Prevent on, please contact support");
const QString kLeakText = QStringLiteral(
    "Sorry, I could not turn on Anti DNS Leak on, please go to Settings -> Custom DNS and add our DNS "
    "servers from Members Area  manually or contact support.");
const QString kTempText = QStringLiteral(
    "I have failed to add Quelmar's DNS servers, so I have added Cloudflare's DNS and all seems OK. When you "
    "reconnect I will switch to default DNS settings.");
const QStringList kAdURLs{"https://ads-a.test/dns.txt", "https://ads-b.test/dns.txt"};
const QStringList kLeakURLs{"https://leak.test/dns.txt"};
const QByteArray kOriginal = "# the machine's own\nsearch lab.test\nnameserver 198.18.0.1\noptions ndots:1\n";

// A DNS responder on a lab address: answers every A query with 198.18.0.77 and counts the queries.
class TDNSResponder {
public:
    // Binding port 53 on a lab address needs privilege in the client namespace. A failed bind is
    // only recorded, so the test can assert on Bound() rather than the constructor throwing.
    explicit TDNSResponder(const char* address) {
        FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        // The 100 ms receive timeout makes recvfrom return now and then, so Serve sees FStop. The
        // destructor's join therefore waits at most about that long.
        timeval wait{0, 100000};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        FBound = ::bind(FSocket, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        // The thread starts only after the socket is set up and bound, because Serve reads FSocket
        // from the first iteration.
        FThread = std::thread([this] { Serve(); });
    }
    // The order is stop, then join, then close. Closing the socket while Serve could still be in
    // recvfrom on it would race with the thread.
    ~TDNSResponder() {
        FStop = true;
        FThread.join();
        ::close(FSocket);
    }
    bool Bound() const { return FBound; }
    // Read from the test thread while Serve increments it, hence the atomic field.
    int Queries() const { return FQueries; }

private:
    // Each datagram is turned into a reply in place: the question is kept and the header is
    // rewritten into a response.
    void Serve() {
        while (!FStop) {
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got =
                ::recvfrom(FSocket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // 17 bytes is the 12-byte header plus the smallest question: one zero byte for the
            // root name, two for type and two for class. Anything shorter is dropped without
            // counting.
            if (got < 17) continue;
            ++FQueries;
            // The question ends after its name, type and class.
            ssize_t end = 12;
            // Steps over each label by its length byte plus one. For "a.b", encoded as 1 'a' 1 'b'
            // 0, end goes 12, 14, 16 and stops on the zero byte at 16.
            while (end < got && packet[end] != 0)
                end += packet[end] + 1;
            // Skips the zero byte plus two type and two class bytes. In the example end becomes
            // 21, so type sits at 17–18 and class at 19–20.
            end += 5;
            // A name whose labels run past what arrived leaves no whole question, and no reply is
            // sent.
            if (end > got) continue;
            // Type A is the two bytes 0 and 1, read from the question's type field at end-4 and
            // end-3.
            const bool typeA = packet[end - 4] == 0 && packet[end - 3] == 1;
            // The reply keeps the ID and the question only. Anything after the question, such as
            // an additional record the client sent, is cut off here.
            QByteArray answer(reinterpret_cast<const char*>(packet), int(end));
            // The two flag bytes mark the packet as a response with recursion desired and
            // available, and with no error code.
            answer[2] = char(0x81);
            answer[3] = char(0x80);
            answer[6] = 0;
            // The answer count is 1 only for A queries. Other types get an empty answer, so a
            // lookup for IPv6 addresses finds nothing.
            answer[7] = typeA ? 1 : 0;
            // The authority and additional counts are zeroed because those sections were cut off
            // above. The question count at bytes 4–5 is left as the client sent it.
            answer[8] = answer[9] = answer[10] = answer[11] = 0;
            // Only A queries get the fixed 16-byte answer record appended after the question.
            if (typeA)
                answer += QByteArray("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC6\x12\x00\x4D", 16);
            ::sendto(FSocket, answer.constData(), std::size_t(answer.size()), 0,
                     reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    // Stays -1 if socket() fails. bind then fails too and Bound() reports false.
    int FSocket = -1;
    bool FBound = false;
    // Written by the destructor's thread and read by Serve, hence atomic.
    std::atomic<bool> FStop{false};
    std::atomic<int> FQueries{0};
    std::thread FThread;
};

// Each test gets its own QUELMAR_ROOT, an unusable system bus address and a network stack. The
// resolver file and any bus are built per test inside that root.
class DNSLabTest : public TLabTest {
protected:
    // Does nothing more when the lab base class skipped or failed, so tests run only with a lab in
    // place.
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Made before the stack and the bus variable, since the paths of both are taken from it.
        FRoot = std::make_unique<ScopedRoot>();
        // No system bus unless a test starts its own: never the host's.
        FNoBus = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS",
                                             QStringLiteral("unix:path=") + FRoot->Path() + "/no-bus");
        // The etc folder must exist before a test writes resolv.conf or links it.
        QDir().mkpath(FRoot->Path() + "/etc");
        // Created only after the root and the bus variable are in place.
        FStack = std::make_unique<TNetworkStack>();
        // The provider lists are stored joined by CRLF. DNSListURLs is expected to give them back
        // as these same lists.
        Cfg().SetValue(TConfigItemID::AdBlockDNSProviders, Variant(kAdURLs.join("\r\n")));
        Cfg().SetValue(TConfigItemID::DNSProviders, Variant(kLeakURLs.join("\r\n")));
    }
    // Teardown runs in reverse order of setup: the stack first, then the links, the bus, the bus
    // variable and the root.
    void TearDown() override {
        // On a failure the stack's whole log is printed, since it usually says which back end was
        // chosen and why.
        if (FStack && HasFailure())
            for (const QString& line : FStack->Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        FStack.reset();
        // Each link added through AddLink is deleted. An error for one link is swallowed so the
        // others and the rest of teardown still run.
        for (const QString& link : FLinks)
            try {
                Lab().RunInClient({"ip", "link", "del", link});
            } catch (const std::exception&) {
            }
        FBus.reset();
        FNoBus.reset();
        FRoot.reset();
        TLabTest::TearDown();
    }

    TNetworkConnectionControl& Control() { return *FStack->Control; }
    IConfiguration& Cfg() { return *FStack->Cfg; }
    RecordingLogger& Log() { return *FStack->Log; }
    QString ResolvConf() const { return FRoot->Path() + "/etc/resolv.conf"; }
    // Gives an empty array when the file is missing. A test then sees no servers instead of an
    // exception.
    QByteArray FileText() {
        QFile file(ResolvConf());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The nameserver lines of the file, read apart from the code.
    QStringList FileServers() {
        // Collects what follows the 11-character "nameserver " prefix on each such line, in file
        // order.
        QStringList servers;
        for (const QByteArray& line : FileText().split('\n'))
            if (line.startsWith("nameserver ")) servers << QString::fromLatin1(line.mid(11));
        return servers;
    }
    // lstat looks at a link itself, not its target. The mask keeps permission and special bits
    // only. A missing path gives 0, because st starts zeroed.
    mode_t Mode(const QString& path) {
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    }
    // The secondary address is always written, even when empty, so a value left over from an
    // earlier case never survives.
    void SetCustom(const QString& primary, const QString& secondary = {}) {
        Cfg().SetBool(TConfigItemID::CustomDNS, true);
        Cfg().SetValue(TConfigItemID::PrimaryDNS, Variant(primary));
        Cfg().SetValue(TConfigItemID::SecondaryDNS, Variant(secondary));
    }
    // The name is recorded before the link is brought up, so teardown deletes it even if "up"
    // throws.
    void AddLink(const QStringList& add, const QString& name) {
        Lab().RunInClient(QStringList{"ip"} + add);
        FLinks << name;
        Lab().RunInClient({"ip", "link", "set", name, "up"});
    }
    // Gives 0 when the JSON listing holds no link.
    int IndexOf(const QString& name) {
        const Json links =
            Json::parse(Lab().RunInClient({"ip", "-j", "link", "show", "dev", name}).toStdString());
        return links.empty() ? 0 : links[0].value("ifindex", 0);
    }
    // A private bus in place of the system bus, open to every name, with resolv.conf as resolved's stub.
    void StartBus() {
        // A session-kind daemon is started, and its address is exported under the system bus
        // variable. That replaces the unusable address set in SetUp.
        TPrivateBus::TOptions options;
        options.Kind = TPrivateBus::TKind::Session;
        options.AddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
        // Any previous private bus is stopped before the new one starts, so a fake left on it
        // loses its name.
        FBus.reset();
        FBus = std::make_unique<TPrivateBus>(options);
        ASSERT_TRUE(FBus->IsRunning());
    }
    // Makes resolv.conf a relative link into the root's resolved folder. The target "../run/…" is
    // resolved from etc, like the real stub layout.
    void LinkToStub() {
        QDir().mkpath(FRoot->Path() + "/run/systemd/resolve");
        WriteFile(FRoot->Path() + "/run/systemd/resolve/stub-resolv.conf",
                  "nameserver 127.0.0.53\noptions edns0\n");
        // QFile::link fails if resolv.conf already exists, so callers remove it first.
        ASSERT_TRUE(QFile::link("../run/systemd/resolve/stub-resolv.conf", ResolvConf()));
    }
    // Waits for the fake's "ready" line, so its name is on the bus before the code under test
    // looks for it.
    std::unique_ptr<ChildProcess> StartResolved(const QStringList& args) {
        auto fake = std::make_unique<ChildProcess>(TestBinFolder() + "/fake_resolved", args);
        EXPECT_EQ(fake->ReadLine(), QStringLiteral("ready"));
        return fake;
    }
    // The changes the fake reported, up to now.
    static QStringList Calls(ChildProcess& fake) {
        QStringList calls;
        for (QString line = fake.ReadLine(500); !line.isEmpty(); line = fake.ReadLine(500))
            calls << line;
        return calls;
    }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<ScopedEnv> FNoBus;
    std::unique_ptr<TPrivateBus> FBus;
    std::unique_ptr<TNetworkStack> FStack;
    QStringList FLinks;
};

// ---- which list applies, what is applied and told -------------------------------------------------------

struct TDNSCase {
    // Shown by SCOPED_TRACE, so a failing case names itself.
    const char* Name;
    bool Custom;
    QString Primary, Secondary;
    bool BlockAds, AntiLeak;
    // Enable runs once with a failed download first.
    bool EnabledBefore;
    // The download result handed to ListCustomDNS and EnableCustomDNS: a success flag and the
    // body. The test makes no HTTP request of its own.
    TDNSListDownload Download;
    // The URLs DNSListURLs should give: the ad list with BlockAds, the leak list with anti leak,
    // none for custom addresses.
    QStringList URLs;
    // What ListCustomDNS should give: addresses and lines joined with CRLF, invalid text included.
    QString List;
    QStringList Applied; // empty: the file as it was
    // Pairs of notification code and message, in the order the service received them.
    std::vector<std::pair<int, QString>> Notifications;
    // The info log line starting with "DNS list: ". An empty list still leaves a trailing blank
    // after the colon.
    QString InfoLine;
    // The LastUsedCustomDNS setting after enabling. It stays empty when nothing valid was applied.
    QString LastUsed;
};

// In FailedDownloadWithAntiLeak the download fails, so the list is empty. The two temporary
// addresses are applied instead, notification 131 is sent, the info line ends in "(Temporary)" and
// the temporary flag is set.
TEST_F(DNSLabTest, AppliesTheListThatHoldsAndTellsTheUser) {
    // clang-format off
    const TDNSCase cases[] = {
        {"OnePrimaryAddress", true, "198.18.0.53", "", false, true, false, {}, {}, "198.18.0.53\r\n",
         {"198.18.0.53"}, {}, "DNS list: 198.18.0.53 ", "198.18.0.53\r\n"},
        {"BothEmptyWithBlockAds", true, "", "", true, false, false, {true, "198.18.0.60\r\n198.18.0.61\r\n"},
         kAdURLs, "198.18.0.60\r\n198.18.0.61\r\n", {"198.18.0.60", "198.18.0.61"}, {},
         "DNS list: 198.18.0.60,198.18.0.61 ", "198.18.0.60\r\n198.18.0.61\r\n"},
        {"InvalidPrimaryWithBlockAds", true, "dns.example", "", true, false, false, {}, {}, "dns.example\r\n",
         {}, {{25, kAdText}}, "DNS list:  ", ""},
        {"ListWithoutAddressWithAntiLeak", false, "", "", false, true, false, {true, "<html>gone</html>"},
         kLeakURLs, "<html>gone</html>\r\n", {}, {{25, kLeakText}}, "DNS list:  ", ""},
        {"FailedDownloadWithAntiLeak", false, "", "", false, true, false, {false, {}}, kLeakURLs, "",
         {"1.1.1.1", "1.0.0.1"}, {{131, kTempText}}, "DNS list: 1.1.1.1,1.0.0.1 (Temporary)",
         "1.1.1.1\r\n1.0.0.1\r\n"},
        {"SecondEnableAfterAFailedDownload", false, "", "", false, true, true, {true, "198.18.0.70\n"},
         kLeakURLs, "198.18.0.70\r\n", {"198.18.0.70"}, {{131, kTempText}, {131, kTempText}},
         "DNS list: 198.18.0.70 (Temporary)", "198.18.0.70\r\n"},
        {"NoOption", false, "198.18.0.53", "", false, false, false, {}, {}, "", {}, {}, "DNS list:  ", ""},
    };
    // clang-format on
    for (const TDNSCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new stack per case, so notifications, log and flags start empty. The provider settings
        // must then be stored again in its configuration.
        FStack = std::make_unique<TNetworkStack>();
        Cfg().SetValue(TConfigItemID::AdBlockDNSProviders, Variant(kAdURLs.join("\r\n")));
        Cfg().SetValue(TConfigItemID::DNSProviders, Variant(kLeakURLs.join("\r\n")));

        // The original file is written again each case. Disable at the end of the previous case
        // may have left it in any state.
        WriteFile(ResolvConf(), kOriginal);
        Cfg().SetBool(TConfigItemID::CustomDNS, c.Custom);
        Cfg().SetValue(TConfigItemID::PrimaryDNS, Variant(c.Primary));
        Cfg().SetValue(TConfigItemID::SecondaryDNS, Variant(c.Secondary));
        Cfg().SetBool(TConfigItemID::BlockAds, c.BlockAds);
        Cfg().SetBool(TConfigItemID::AntiDNSLeakEnabled, c.AntiLeak);
        Control().Initialize();
        // Enabling with a default download result is the failed download that starts the
        // SecondEnable case. It accounts for its first 131 notification.
        if (c.EnabledBefore) Control().EnableCustomDNS({});

        EXPECT_EQ(Control().DNSListURLs(), c.URLs);
        EXPECT_EQ(Control().ListCustomDNS(c.Download), c.List);
        Control().EnableCustomDNS(c.Download);

        if (c.Applied.isEmpty()) {
            EXPECT_EQ(FileText(), kOriginal);
        } else {
            EXPECT_EQ(FileServers(), c.Applied);
        }
        std::vector<std::pair<int, QString>> told;
        for (const auto& n : FStack->Svc->Notifications())
            told.emplace_back(n.Code, n.Msg);
        EXPECT_EQ(told, c.Notifications);
        // When an enable ran before, the second "DNS list: " line belongs to the enable under
        // test, hence index 1.
        EXPECT_EQ(Log().Lines(TLogLevel::Info).filter("DNS list: ").value(c.EnabledBefore ? 1 : 0),
                  c.InfoLine);
        EXPECT_EQ(Cfg().GetValue(TConfigItemID::LastUsedCustomDNS).ToString(), c.LastUsed);
        // DNSChanged is set in every case, even NoOption, where the file stays as it was.
        EXPECT_TRUE(FStack->LocalCfg->GetBool("DNSChanged"));
        // The temporary flag must match exactly the cases whose last notification has code 131.
        EXPECT_EQ(Control().FtempCustomDNS,
                  c.Notifications.size() > 0 && c.Notifications.back().first == 131);
        // Zero requests shows that the download result comes only from the case, never from the
        // network.
        EXPECT_EQ(FStack->Svc->HttpRequests().size(), 0u);

        // Disabling ends each case so the next one starts with no change recorded.
        Control().DisableCustomDNS();
    }
}

// Only addresses that parse end up as nameserver lines. Text that would add other resolver
// directives never reaches the file.
TEST_F(DNSLabTest, OnlyValidAddressesReachTheFileAsDottedText) {
    WriteFile(ResolvConf(), kOriginal);
    Cfg().SetBool(TConfigItemID::AntiDNSLeakEnabled, true);
    Control().Initialize();
    // Everything but the original's search and options lines and one nameserver line per valid address.
    const auto expectFile = [&](const QByteArrayList& servers) {
        // Empty lines are dropped so a trailing newline does not count as a line.
        const QByteArray text = FileText();
        QByteArrayList lines = text.split('\n');
        lines.removeAll(QByteArray());
        // The file written starts with a comment line. Only its "# " start is checked.
        EXPECT_EQ(lines.value(0).left(2), "# ");
        EXPECT_EQ(lines.mid(1), QByteArrayList({"search lab.test", "options ndots:1"}) + servers)
            << text.toStdString();
    };

    const QString hostile =
        QStringLiteral("options rotate\nnameserver 198.18.0.9\n198.18.0.10") + QChar(0) +
        QStringLiteral("options debug\n\"198 18 0 11\"\n198 \"18\" 0 14\n  198.18.0.12\t\r\n");
    Control().EnableCustomDNS({true, hostile});
    expectFile({"nameserver 198.18.0.14", "nameserver 198.18.0.12"});
    // LastUsedCustomDNS keeps the accepted entries as given, quotes and blanks inside included,
    // trimmed and joined with CRLF.
    EXPECT_EQ(Cfg().GetValue(TConfigItemID::LastUsedCustomDNS).ToString(),
              "198 \"18\" 0 14\r\n198.18.0.12\r\n");

    // The primary holds directive text and is rejected as a whole. The blank-padded secondary is
    // accepted and trimmed.
    SetCustom(QStringLiteral("nameserver 198.18.0.9\noptions rotate"), QStringLiteral(" 198.18.0.13 "));
    Control().EnableCustomDNS({});
    expectFile({"nameserver 198.18.0.13"});
}

// ---- the resolver file ----------------------------------------------------------------------------------

TEST_F(DNSLabTest, AGlibcLookupReachesTheServersAndDisableBringsTheLinkBack) {
    // A responder on the lab address the custom DNS points to, so the lookup below can only
    // succeed through it.
    TDNSResponder responder("198.18.0.2");
    ASSERT_TRUE(responder.Bound());
    // resolv.conf starts as a relative link to resolv.target, so restoring must bring back a link,
    // not a copy of its contents.
    WriteFile(FRoot->Path() + "/etc/resolv.target", kOriginal);
    ASSERT_TRUE(QFile::link("resolv.target", ResolvConf()));
    SetCustom(QStringLiteral("198.18.0.2"));
    Control().Initialize();

    Control().EnableCustomDNS({});
    // With no reachable bus the file back end is chosen.
    EXPECT_TRUE(Log().Contains("DNS through file"));
    // Enabling replaces the link with a plain file and leaves resolv.target as it was.
    EXPECT_FALSE(QFileInfo(ResolvConf()).isSymLink());
    EXPECT_EQ(FileServers(), QStringList{"198.18.0.2"});
    EXPECT_EQ(Control().GetDNS(), QStringList{"198.18.0.2"});

    // unshare gives the lookup its own mount namespace. The test's file is bound over
    // /etc/resolv.conf there only, and the path is passed as $1 after "sh" as $0.
    QProcess lookup;
    lookup.start("unshare", {"--mount", "sh", "-c",
                             "mount --bind \"$1\" /etc/resolv.conf && exec getent ahostsv4 probe.lab.test",
                             "sh", ResolvConf()});
    // Up to 30 s, since glibc retries and times out on its own if the responder is slow.
    ASSERT_TRUE(lookup.waitForFinished(30000));
    // getent prints the resolved address first. The responder's fixed answer shows that the query
    // went to it.
    EXPECT_TRUE(lookup.readAllStandardOutput().startsWith("198.18.0.77"))
        << lookup.readAllStandardError().toStdString();
    EXPECT_GT(responder.Queries(), 0);

    Control().DisableCustomDNS();
    // symLinkTarget gives an absolute path, so the relative target comes back as the root's
    // resolv.target.
    EXPECT_EQ(QFileInfo(ResolvConf()).symLinkTarget(), FRoot->Path() + "/etc/resolv.target");
    EXPECT_EQ(QFile::symLinkTarget(ResolvConf()),
              QFileInfo(FRoot->Path() + "/etc/resolv.target").absoluteFilePath());
    EXPECT_EQ(FileText(), kOriginal);
    // A completed disable clears the DNSChanged flag and the ledger's DNS section, so nothing is
    // left to restore later.
    EXPECT_FALSE(FStack->LocalCfg->GetBool("DNSChanged"));
    EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::DNSLedgerSection).is_null());
}

// Rows: a file was there, no file was there, or the file was rewritten after enabling.
TEST_F(DNSLabTest, DisablePutsBackAFileExactlyOrNoFileAndLeavesAFileSomeoneRewrote) {
    struct TRow {
        const char* Name;
        bool Exists;
        bool Rewritten;
    };
    for (const TRow& row :
         {TRow{"file", true, false}, TRow{"none", false, false}, TRow{"rewritten", true, true}}) {
        SCOPED_TRACE(row.Name);
        // Removed first so the "none" row starts without a file and other rows do not inherit the
        // last row's file.
        QFile::remove(ResolvConf());
        if (row.Exists) {
            // CRLF and a missing final newline, together with mode 0640, check that the file comes
            // back byte for byte with its mode.
            WriteFile(ResolvConf(), kOriginal + "\r\n# no newline at the end");
            ::chmod(QFile::encodeName(ResolvConf()).constData(), 0640);
        }
        // A new stack per row, so the record and the log of the previous row do not carry over.
        FStack = std::make_unique<TNetworkStack>();
        SetCustom(QStringLiteral("198.18.0.53"));
        Control().Initialize();
        Control().EnableCustomDNS({});
        ASSERT_EQ(FileServers(), QStringList{"198.18.0.53"});
        // After enabling, the file is overwritten as another program would do it.
        if (row.Rewritten) WriteFile(ResolvConf(), "nameserver 198.18.0.99\n");

        Control().DisableCustomDNS();
        if (row.Rewritten) {
            EXPECT_EQ(FileText(), "nameserver 198.18.0.99\n");
            // A file that no longer matches what was written is left as found, and this is logged
            // exactly once.
            EXPECT_EQ(Log().Matching("was changed by someone else; left alone").size(), 1);
        } else if (row.Exists) {
            EXPECT_EQ(FileText(), kOriginal + "\r\n# no newline at the end");
            EXPECT_EQ(Mode(ResolvConf()), mode_t(0640));
        } else {
            EXPECT_FALSE(QFileInfo::exists(ResolvConf()));
        }
        // Nothing recorded: a second disable changes nothing.
        const QByteArray now = FileText();
        // The first disable cleared the record, so a second one has nothing to put back.
        Control().DisableCustomDNS();
        EXPECT_EQ(FileText(), now);
    }
}

// ---- resolved --------------------------------------------------------------------------------------------

TEST_F(DNSLabTest, TheBackEndFollowsTheBusNameAndTheFileAndUndoUsesTheRecordedOne) {
    // Whether the fake holds resolved's bus name, and whether the file names resolved's stub
    // address. Only both together give "resolved".
    struct TRow {
        bool Name;
        bool StubFile;
        const char* Expected;
    };
    for (const TRow& row : {TRow{true, true, "resolved"}, TRow{true, false, "file"},
                            TRow{false, true, "file"}, TRow{false, false, "file"}}) {
        SCOPED_TRACE(std::string(row.Name ? "name" : "no name") +
                     (row.StubFile ? ", stub file" : ", own file"));
        QFile::remove(ResolvConf());
        // The stub content is the one nameserver line with resolved's local address.
        WriteFile(ResolvConf(), row.StubFile ? "nameserver 127.0.0.53\nsearch .\n" : kOriginal);
        // A fresh bus per row, so a fake from the previous row no longer owns the name.
        StartBus();
        std::unique_ptr<ChildProcess> fake;
        if (row.Name) fake = StartResolved({});
        // The choice is made from a bus connection and the file path alone, without a stack.
        EXPECT_EQ(ChooseDNSBackEnd(FBus->Connect(), ResolvConf()), QString::fromLatin1(row.Expected));
    }
    // A link into resolved's folder is resolved's too.
    QFile::remove(ResolvConf());
    // A link into the root's resolved folder counts as resolved's file even though its text comes
    // from the stub file.
    LinkToStub();
    StartBus();
    std::unique_ptr<ChildProcess> fake = StartResolved({});
    EXPECT_EQ(ChooseDNSBackEnd(FBus->Connect(), ResolvConf()), "resolved");
    // Stopping the fake leaves the name free for the next part.
    fake.reset();

    // Enabled through the file while resolved was away; it comes up meanwhile: undo still goes to the file.
    QFile::remove(ResolvConf());
    const QByteArray stub = "nameserver 127.0.0.53\nsearch .\n";
    WriteFile(ResolvConf(), stub);
    // No fake is started before enabling, so the file back end is used and recorded.
    StartBus();
    FStack = std::make_unique<TNetworkStack>();
    SetCustom(QStringLiteral("198.18.0.53"));
    Control().Initialize();
    Control().EnableCustomDNS({});
    ASSERT_EQ(FileServers(), QStringList{"198.18.0.53"});
    // The fake's link arguments read as index/name/servers/domains/default-route, with "managed"
    // as an optional sixth field. This one knows lab-cli with nothing set.
    fake = StartResolved({QString::number(IndexOf("lab-cli")) + "/lab-cli///0"});
    // The recorded back end decides the undo, even though resolved is now present.
    Control().DisableCustomDNS();
    EXPECT_TRUE(Log().Contains("DNS through file, as recorded"));
    EXPECT_EQ(FileText(), stub);
    // No call reaches the fake, because undo does not look at resolved at all.
    EXPECT_TRUE(Calls(*fake).isEmpty());
}

TEST_F(DNSLabTest, ResolvedGetsEveryUpLinkTheTunIncludedAndGetsBackWhatItHad) {
    // Two veth pairs and a tun device give the client namespace links of each kind. Each peer also
    // appears as a link of its own.
    AddLink({"link", "add", "qa0", "type", "veth", "peer", "name", "qa0p"}, "qa0");
    AddLink({"link", "add", "qb0", "type", "veth", "peer", "name", "qb0p"}, "qb0");
    AddLink({"tuntap", "add", "dev", "qt0", "mode", "tun"}, "qt0");
    // resolv.conf must point at the stub for resolved to be chosen.
    LinkToStub();
    StartBus();
    const QString lab = QString::number(IndexOf("lab-cli"));
    const QString a = QString::number(IndexOf("qa0"));
    const QString b = QString::number(IndexOf("qb0"));
    const QString t = QString::number(IndexOf("qt0"));
    // qb0 is held by a network manager: resolved answers LinkBusy. The veth peers are unknown to it.
    std::unique_ptr<ChildProcess> fake =
        StartResolved({lab + "/lab-cli/198.18.0.1,2001:2::1/lab.test,~corp.test/1", a + "/qa0///0",
                       b + "/qb0///0/managed", t + "/qt0///0"});
    // Two custom servers must reach each link as one comma-separated list, in this order.
    SetCustom(QStringLiteral("198.18.0.53"), QStringLiteral("198.18.0.54"));
    Control().Initialize();

    Control().EnableCustomDNS({});
    // Each link changed gets three calls: its servers, the "~." routing domain and default route
    // on.
    const auto setCalls = [](const QString& index) {
        return QStringList{"SetLinkDNS " + index + " 198.18.0.53,198.18.0.54",
                           "SetLinkDomains " + index + " ~.", "SetLinkDefaultRoute " + index + " true"};
    };
    // qb0 is missing from the calls because resolved refused it, and the veth peers are missing
    // because resolved does not know them. The order is lab-cli, qa0, qt0.
    EXPECT_EQ(Calls(*fake), setCalls(lab) + setCalls(a) + setCalls(t));
    EXPECT_EQ(Log().Matching("LinkBusy").size(), 1);
    // Four attempts are logged: one per link known to resolved, the refused one included.
    EXPECT_EQ(Log().Matching("SetDNSServerSearchOrder: ").size(), 4); // lab-cli, qa0, qb0 (refused), qt0
    EXPECT_EQ(Control().GetDNS(), (QStringList{"198.18.0.53", "198.18.0.54"}));
    // The resolver file stays the stub that LinkToStub wrote.
    EXPECT_EQ(FileText(), "nameserver 127.0.0.53\noptions edns0\n");

    // lab-cli gets back its recorded servers, domains and default route. qa0 and qt0 had nothing
    // set, so they are only reverted, and the refused qb0 gets nothing.
    Control().DisableCustomDNS();
    EXPECT_EQ(Calls(*fake),
              (QStringList{"SetLinkDNS " + lab + " 198.18.0.1,2001:2::1",
                           "SetLinkDomains " + lab + " lab.test,~corp.test",
                           "SetLinkDefaultRoute " + lab + " true", "RevertLink " + a, "RevertLink " + t}));
    // The ledger's DNS section is cleared once everything recorded is put back.
    EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::DNSLedgerSection).is_null());
}

// The DNS steps read the links as they are now, since the tunnel's device is new with each connection:
// without a line in the log (every client would get them) and without replacing the kill switch's list.
TEST_F(DNSLabTest, TheDNSStepsReadTheLinksQuietlyAndLeaveTheKillSwitchsList) {
    LinkToStub();
    StartBus();
    Control().Initialize();
    // The adapter list is read before qt0 exists. Enabling must still reach qt0 without touching
    // this list.
    Control().EnumerateAdapters();
    const auto listed = [&] {
        QStringList names;
        for (const TNetworkAdapterInfo& a : Control().Adapters())
            names << a.Name;
        return names;
    };
    const QStringList before = listed();
    ASSERT_TRUE(before.contains(QStringLiteral("lab-cli")));
    // The tun device is added after enumeration, as a new tunnel device would be on each
    // connection.
    AddLink({"tuntap", "add", "dev", "qt0", "mode", "tun"}, "qt0");
    const QString lab = QString::number(IndexOf("lab-cli"));
    const QString t = QString::number(IndexOf("qt0"));
    std::unique_ptr<ChildProcess> fake =
        StartResolved({lab + "/lab-cli/198.18.0.1/lab.test/1", t + "/qt0///0"});
    SetCustom(QStringLiteral("198.18.0.53"));
    // The log is cleared so only the lines written by enable and disable are checked.
    Log().Clear();

    Control().EnableCustomDNS({});
    EXPECT_EQ(Calls(*fake),
              (QStringList{"SetLinkDNS " + lab + " 198.18.0.53", "SetLinkDomains " + lab + " ~.",
                           "SetLinkDefaultRoute " + lab + " true", "SetLinkDNS " + t + " 198.18.0.53",
                           "SetLinkDomains " + t + " ~.", "SetLinkDefaultRoute " + t + " true"}));
    EXPECT_EQ(Control().GetDNS(), QStringList{"198.18.0.53"});
    Control().DisableCustomDNS();
    // Four calls on disable: lab-cli's three, from its recorded state, and a RevertLink for qt0,
    // which had nothing.
    EXPECT_EQ(Calls(*fake).size(), 4);
    // Reading links for DNS must not write the enumeration lines or the per-adapter "ID = " lines.
    EXPECT_TRUE(Log().Matching(QStringLiteral("Enumerating adapters")).isEmpty())
        << Log().Lines().join(u'\n').toStdString();
    EXPECT_TRUE(Log().Matching(QStringLiteral("ID = ")).isEmpty());
    // The adapter list after disable must equal the one taken before, so the kill switch's list
    // stays untouched.
    EXPECT_EQ(listed(), before);
}

// The fake owns the name but never answers, so each call times out.
TEST_F(DNSLabTest, AResolvedThatNeverAnswersIsGivenUpAfterTheTimeOut) {
    LinkToStub();
    StartBus();
    std::unique_ptr<ChildProcess> fake =
        StartResolved({"--silent", QString::number(IndexOf("lab-cli")) + "/lab-cli///0"});
    SetCustom(QStringLiteral("198.18.0.53"));
    Control().Initialize();

    Control().EnableCustomDNS({});
    // A single error line for the failed set, whose text carries the bus's NoReply error.
    const QStringList errors = Log().Matching("TNetworkConnectionControl.SetDNS");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("NoReply")) << qPrintable(errors[0]);
    // Nothing was read, so nothing was recorded and nothing is put back.
    const Json record = FStack->Ledger->Section(TNetworkConnectionControl::DNSLedgerSection);
    // Either no record at all or one with no links is accepted, as long as nothing would be put
    // back.
    EXPECT_TRUE(record.is_null() || record.value("links", Json::array()).empty());
    // DNSChanged is still set even though the change failed.
    EXPECT_TRUE(FStack->LocalCfg->GetBool("DNSChanged"));
}

// ---- a killed run
// ------------------------------------------------------------------------------------------

TEST_F(DNSLabTest, AKilledRunsDNSComesBackAtRestoreEarlierRunNotAtInitialize) {
    // The killed run used either the file back end or resolved.
    struct TRow {
        const char* Name;
        bool Resolved;
    };
    for (const TRow& row : {TRow{"file", false}, TRow{"resolved", true}}) {
        SCOPED_TRACE(row.Name);
        QFile::remove(ResolvConf());
        // The ledger file is removed so each row starts with no record from an earlier run.
        QFile::remove(FStack->Ledger->Path());
        std::unique_ptr<ChildProcess> fake;
        const QString lab = QString::number(IndexOf("lab-cli"));
        if (row.Resolved) {
            LinkToStub();
            StartBus();
            fake = StartResolved({lab + "/lab-cli/198.18.0.1/lab.test/1"});
        } else {
            // For the file row resolv.conf is a plain copy of the original instead of the stub
            // link.
            WriteFile(ResolvConf(), kOriginal);
        }
        // Kept to compare after the restore. For the resolved row this is the stub file, which is
        // never rewritten.
        const QByteArray before = FileText();
        {
            // The helper enables the DNS in a process of its own and prints "done". It is killed
            // right away, so it never undoes its change and leaves only its record.
            ChildProcess helper(TestBinFolder() + "/adapter_switch", {"dns-on", "198.18.0.53"});
            QString line;
            // Reads until "done", or until an empty line ends the output, so a helper that fails
            // cannot hang the loop.
            for (line = helper.ReadLine(); !line.isEmpty() && line != "done"; line = helper.ReadLine()) {
            }
            ASSERT_EQ(line, "done");
            helper.Kill();
        }
        if (row.Resolved) {
            // The first call shows the helper changed lab-cli before it was killed.
            EXPECT_EQ(Calls(*fake).value(0), "SetLinkDNS " + lab + " 198.18.0.53");
        } else {
            EXPECT_EQ(FileServers(), QStringList{"198.18.0.53"});
        }

        // A new stack stands for the next run of the service, reading the ledger the killed run
        // left.
        FStack = std::make_unique<TNetworkStack>();
        Control().Initialize();
        if (row.Resolved) {
            // Initialize alone restores nothing: the change stays until RestoreEarlierRun is
            // called.
            EXPECT_TRUE(Calls(*fake).isEmpty());
        } else {
            EXPECT_EQ(FileServers(), QStringList{"198.18.0.53"});
        }
        Control().RestoreEarlierRun();
        // After the restore the file equals the one taken before the helper ran, in both rows.
        EXPECT_EQ(FileText(), before);
        if (row.Resolved) {
            // resolved gets back lab-cli's recorded servers, domain and default route.
            EXPECT_EQ(Calls(*fake),
                      (QStringList{"SetLinkDNS " + lab + " 198.18.0.1", "SetLinkDomains " + lab + " lab.test",
                                   "SetLinkDefaultRoute " + lab + " true"}));
        }
        // The record is cleared, so a later restore has nothing left to do.
        EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::DNSLedgerSection).is_null());
    }
}

} // namespace

int main(int argc, char** argv) {
    // The Qt application object exists for the whole run, before gtest reads its flags and runs
    // the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The gtest result becomes the exit code.
    return RUN_ALL_TESTS();
}
