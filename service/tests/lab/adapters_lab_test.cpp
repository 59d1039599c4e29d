// The network control and the adapter kill switch on real links of the lab's client namespace. Every state
// is read back with ip, never with the code under test. Most tests keep lab-cli out through the ignore list;
// those that take it down bring it back in their tear-down whatever happened.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>

#include "FileHelpers.h"
#include "LabTest.h"
#include "NetworkTestSupport.h"
#include "Paths.h"
#include "ServiceTestSupport.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

// The lab's own link in the client namespace. Tests that change it set FTookLabLink so that
// TearDown restores it.
const QString kLabLink = QStringLiteral("lab-cli");
// AdapterGUID("lab-cli"), worked out apart from the code: uuid5(GUIDNamespace, "lab-cli").
const QUuid kLabLinkGUID(QStringLiteral("{25042AEA-5479-55B0-9EC4-0167C55F82D0}"));
// Extra IPv6 address that AddStaticSetUp adds to lab-cli and RestoreLabLink removes.
const QString kStaticAddress6 = QStringLiteral("2001:2::5");

class AdaptersLabTest : public TLabTest {
protected:
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Held for the whole test and released last in TearDown, after the links are restored.
        FRoot = std::make_unique<ScopedRoot>();
        // lab-cli by its GUID in lower case: the ignore list forgives letter case.
        FStack =
            std::make_unique<TNetworkStack>(QStringList{kLabLinkGUID.toString(QUuid::WithBraces).toLower()});
    }
    // The order matters: the stack goes before the links are deleted, IPv6 is switched back on
    // before lab-cli's addresses are restored, and root is dropped last.
    void TearDown() override {
        if (FStack && HasFailure())
            for (const QString& line : FStack->Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        FStack.reset();
        // Deletes every link the test added; deleting one end of a veth pair also removes its
        // peer.
        for (const QString& link : FLinks)
            Try({"link", "del", link});
        if (FTouchedIPv6) {
            // Before the lab's addresses go back: they need IPv6 on.
            Try({"link", "set", kLabLink, "up"});
            // Switches IPv6 back on for lab-cli and for the default of new links. Failures are
            // ignored so that the restore below still runs.
            for (const QString& conf : {kLabLink, QStringLiteral("default")})
                try {
                    SetDisableIPv6(conf, 0);
                } catch (const std::exception&) {
                }
        }
        if (FTookLabLink || FTouchedIPv6) RestoreLabLink();
        FRoot.reset();
        TLabTest::TearDown();
    }

    TNetworkConnectionControl& Control() { return *FStack->Control; }
    RecordingLogger& Log() { return *FStack->Log; }

    // Runs ip in the client namespace. Try runs the same command but ignores any exception it
    // throws, for clean-up steps that may have nothing left to undo.
    QString Ip(const QStringList& args) { return Lab().RunInClient(QStringList{"ip"} + args); }
    void Try(const QStringList& args) {
        try {
            Ip(args);
        } catch (const std::exception&) {
        }
    }
    // With -j, ip prints JSON, which is parsed here.
    Json IpJson(const QStringList& args) { return Json::parse(Ip(QStringList{"-j"} + args).toStdString()); }

    void AddVeth(const QString& name, bool up) {
        // The peer gets the name plus "p" (qa0p for qa0) and is left down, so it is listed as a
        // disconnected adapter.
        Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
        // Recorded as soon as it exists, so TearDown deletes it even if bringing it up throws.
        FLinks << name;
        if (up) Ip({"link", "set", name, "up"});
    }
    void AddTun(const QString& name) {
        // A tun device, brought up; the kill switch and the IPv6 switching are expected to leave
        // it alone.
        Ip({"tuntap", "add", "dev", name, "mode", "tun"});
        FLinks << name;
        Ip({"link", "set", name, "up"});
    }
    // Whether ip reports the link administratively up; nothing when there is no such link.
    std::optional<bool> IsUp(const QString& name) {
        // Looks at the administrative UP flag only, not at carrier.
        for (const Json& link : IpJson({"link", "show"}))
            if (link.value("ifname", "") == name.toStdString()) {
                const Json flags = link.value("flags", Json::array());
                return std::find(flags.begin(), flags.end(), "UP") != flags.end();
            }
        return std::nullopt;
    }
    int IndexOf(const QString& name) {
        for (const Json& link : IpJson({"link", "show"}))
            if (link.value("ifname", "") == name.toStdString()) return link.value("ifindex", 0);
        return 0;
    }
    // The gateway of the default route of the family ("-4" or "-6"), "" when there is none.
    QString DefaultGateway(const char* family) {
        // Only the first default route counts; one without a gateway gives an empty string.
        for (const Json& route : IpJson({family, "route", "show", "default"}))
            return QString::fromStdString(route.value("gateway", ""));
        return {};
    }
    bool HasRoute(const QString& prefix) {
        // Searches every routing table, not only the main one.
        for (const Json& route : IpJson({"route", "show", "table", "all"}))
            if (route.value("dst", "") == prefix.toStdString()) return true;
        return false;
    }
    bool HasAddress(const QString& address) {
        // Looks on lab-cli only, and compares the address without its prefix length.
        for (const Json& link : IpJson({"-6", "addr", "show", "dev", kLabLink}))
            for (const Json& info : link.value("addr_info", Json::array()))
                if (info.value("local", "") == address.toStdString()) return true;
        return false;
    }

    // Static routes and a static IPv6 address on lab-cli, which the kernel drops when it goes down.
    void AddStaticSetUp() {
        // Set first, so TearDown restores lab-cli even if one of the steps below fails.
        FTookLabLink = true;
        Ip({"route", "add", "default", "via", QString(TLab::ServerAddress)});
        Ip({"-6", "route", "add", "default", "via", QString(TLab::ServerAddress6)});
        // nodad skips duplicate address detection, so the address is usable at once.
        Ip({"-6", "addr", "add", kStaticAddress6 + "/64", "dev", kLabLink, "nodad"});
    }
    void ExpectStaticSetUpBack() {
        EXPECT_EQ(IsUp(kLabLink), true);
        EXPECT_EQ(DefaultGateway("-4"), QString(TLab::ServerAddress));
        EXPECT_EQ(DefaultGateway("-6"), QString(TLab::ServerAddress6));
        EXPECT_TRUE(HasAddress(kStaticAddress6));
        EXPECT_TRUE(HasAddress(QString(TLab::ClientAddress6)));
        EXPECT_TRUE(Lab().CanReach(QString(TLab::OutsideAddress)));
        EXPECT_TRUE(Lab().CanReach(QString(TLab::OutsideAddress6)));
    }
    // The lab's own set-up of lab-cli, whatever the test did to it, without what the test added.
    void RestoreLabLink() {
        // replace rather than add, so each step works whether or not the entry survived the test.
        // The defaults and the static address are then deleted, because the lab's own set-up has
        // none of them.
        Try({"link", "set", kLabLink, "up"});
        Try({"-6", "addr", "replace", QString(TLab::ClientAddress6) + "/64", "dev", kLabLink, "nodad"});
        Try({"route", "replace", "198.18.0.0/16", "via", QString(TLab::ServerAddress)});
        Try({"-6", "route", "replace", "2001:2::/48", "via", QString(TLab::ServerAddress6)});
        Try({"route", "del", "default"});
        Try({"-6", "route", "del", "default"});
        Try({"-6", "addr", "del", kStaticAddress6 + "/64", "dev", kLabLink});
    }

    // Starts a helper program and waits for its line starting with prefix; returns that line without it.
    QByteArray StartHelper(QProcess& helper, const QString& program, const QStringList& args,
                           const QByteArray& prefix) {
        // Merged channels, so readAll sees both stdout and stderr.
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(TestBinFolder() + QLatin1Char('/') + program, args);
        QByteArray output;
        // A matching line only counts once the output ends with a newline, so a half-read line is
        // never returned cut short.
        const auto wanted = [&]() -> std::optional<QByteArray> {
            for (const QByteArray& line : output.split('\n'))
                if (line.startsWith(prefix) && output.endsWith('\n')) return line.mid(prefix.size());
            return std::nullopt;
        };
        // Keeps reading until the wanted line appears or the helper exits.
        ProcessEventsUntil([&] {
            helper.waitForReadyRead(100);
            output += helper.readAll();
            return wanted().has_value() || helper.state() == QProcess::NotRunning;
        });
        EXPECT_TRUE(wanted().has_value()) << output.toStdString();
        // Gives an empty result on failure, after the EXPECT above has recorded the whole output.
        return wanted().value_or(QByteArray());
    }
    // Starts the helper program that takes the adapters down and waits to be killed; returns how many it
    // holds down.
    int StartHoldingHelper(QProcess& helper) {
        const QByteArray held = StartHelper(helper, QStringLiteral("adapter_switch"), {"hold"}, "held ");
        // "held 3" gives 3; no "held " line at all gives -1.
        return held.isEmpty() ? -1 : held.toInt();
    }

    // disable_ipv6 of an interface ("default" for new links), read with sysctl.
    int DisableIPv6Value(const QString& conf) {
        // A value that does not parse reads as 0.
        return Lab().RunInClient({"sysctl", "-n", SysctlKey(conf)}).trimmed().toInt();
    }
    void SetDisableIPv6(const QString& conf, int value) {
        // Marked before the write, so TearDown switches IPv6 back on even if the write fails.
        FTouchedIPv6 = true;
        Lab().RunInClient({"sysctl", "-w", SysctlKey(conf) + QLatin1Char('=') + QString::number(value)});
    }
    static QString SysctlKey(const QString& conf) {
        return QStringLiteral("net.ipv6.conf.%1.disable_ipv6").arg(conf);
    }
    // The switch's stored IPv6Blocked flag, read from the local configuration rather than from the
    // kernel.
    bool Blocked() { return FStack->LocalCfg->GetBool(QStringLiteral("IPv6Blocked")); }
    bool HasAddressOn(const QString& link, const QString& address) {
        for (const Json& entry : IpJson({"-6", "addr", "show", "dev", link}))
            for (const Json& info : entry.value("addr_info", Json::array()))
                if (info.value("local", "") == address.toStdString()) return true;
        return false;
    }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<TNetworkStack> FStack;
    // Every link the test added, for TearDown to delete; it may list a name more than once.
    QStringList FLinks;
    // Set when lab-cli's own state was changed, so that TearDown restores it.
    bool FTookLabLink = false;
    // Set when any disable_ipv6 value was written, so that TearDown switches IPv6 back on.
    bool FTouchedIPv6 = false;
};

TEST_F(AdaptersLabTest, EnumerationListsEveryLinkButLoopbackAsIpSeesIt) {
    AddVeth("qa0", true);
    Ip({"link", "set", "qa0", "alias", "Office uplink"});
    AddVeth("qb0", false);
    AddTun("qt0");
    Control().Initialize();

    // A second listing after a fresh enumeration must give the same adapters, in the same order,
    // with the same GUIDs.
    const std::vector<TNetworkAdapterInfo> first = Control().Adapters();
    Control().EnumerateAdapters();
    const std::vector<TNetworkAdapterInfo> second = Control().Adapters();
    ASSERT_EQ(first.size(), second.size());
    std::map<QString, TNetworkAdapterInfo> byName;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].GUID, second[i].GUID) << qPrintable(first[i].Name);
        if (i > 0) {
            // Adapters come in strictly increasing interface index.
            EXPECT_LT(first[i - 1].Index, first[i].Index);
        }
        byName[first[i].Name] = first[i];
    }
    // Loopback is never listed.
    EXPECT_EQ(byName.count("lo"), 0u);

    struct TCase {
        const char* Name;
        bool Connected;
        bool IsTAP;
        const char* Description;
    };
    // Connected follows the link being up: qb0 and the down peer qa0p are not connected, while the
    // up tun is. Description is the link's alias when it has one, and its name otherwise.
    const TCase cases[] = {
        {"lab-cli", true, false, "lab-cli"}, {"qa0", true, false, "Office uplink"},
        {"qa0p", false, false, "qa0p"},      {"qb0", false, false, "qb0"},
        {"qt0", true, true, "qt0"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(byName.count(c.Name), 1u);
        const TNetworkAdapterInfo& a = byName[c.Name];
        EXPECT_EQ(a.Index, IndexOf(c.Name));
        EXPECT_EQ(a.NetConnectionID, QString::fromLatin1(c.Name));
        EXPECT_EQ(a.Connected, c.Connected);
        EXPECT_EQ(a.IsTAP, c.IsTAP);
        EXPECT_EQ(a.Description, QString::fromLatin1(c.Description));
        EXPECT_EQ(a.Adapter, (TAdapterLink{IndexOf(c.Name), c.Name}));
        EXPECT_EQ(a.GUID, TNetworkConnectionControl::AdapterGUID(c.Name));
    }
    EXPECT_EQ(byName[kLabLink].GUID, kLabLinkGUID);
    // The enumeration log pairs the index with the description.
    EXPECT_TRUE(Log().Contains(QStringLiteral("ID = %1: Office uplink").arg(IndexOf("qa0"))));
}

TEST_F(AdaptersLabTest, TheKillSwitchTakesDownEveryUpLinkButTunAndIgnoredOnesAndBringsBackTheSame) {
    // lab-cli by its lower-case GUID, and qc0 written in upper case; qc0 staying up below shows
    // that names also match regardless of letter case.
    FStack->SetIgnored({kLabLinkGUID.toString(QUuid::WithBraces).toLower(), QStringLiteral("QC0")});
    AddVeth("qa0", true);
    AddVeth("qb0", false);
    AddVeth("qc0", true);
    AddTun("qt0");
    Control().Initialize();
    Control().Adapters();
    AddVeth("qd0", true); // after the last listing

    // 2 means qa0 and qd0: the up links that are neither tun nor ignored. qd0 is found even though
    // it appeared after the last listing, and qb0 was already down.
    EXPECT_EQ(Control().DisableAdapters(), 2);
    EXPECT_EQ(Control().SwitchMode(), ncswDisconnect);
    const std::map<QString, bool> down = {{"qa0", false}, {"qb0", false}, {"qc0", true},
                                          {"qd0", false}, {"qt0", true},  {kLabLink, true}};
    for (const auto& [name, up] : down)
        EXPECT_EQ(IsUp(name), up) << qPrintable(name);
    EXPECT_TRUE(Log().Contains(QStringLiteral("Setting kill switch: ncswDisconnect")));

    Log().Clear();
    // A second call while already disconnected gives the same count and logs nothing.
    EXPECT_EQ(Control().DisableAdapters(), 2);
    EXPECT_EQ(Log().Lines(), QStringList());

    Control().EnableAdapters();
    EXPECT_EQ(Control().SwitchMode(), ncswConnect);
    // Only the links the switch took down come back: qb0, which was down before, stays down.
    const std::map<QString, bool> up = {{"qa0", true}, {"qb0", false}, {"qc0", true},
                                        {"qd0", true}, {"qt0", true},  {kLabLink, true}};
    for (const auto& [name, state] : up)
        EXPECT_EQ(IsUp(name), state) << qPrintable(name);
    EXPECT_EQ(Log().Matching(QStringLiteral("Enable: ")), QStringList({"Enable: qa0", "Enable: qd0"}));
    // Once everything is brought back, the ledger section is empty.
    EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::LedgerSection).is_null());
}

TEST_F(AdaptersLabTest, ALinkDeletedBetweenListingAndSwitchIsAnErrorAndTheOthersAreStillSwitched) {
    AddVeth("qa0", true);
    AddVeth("qb0", true);
    AddVeth("qc0", true);
    Control().Initialize();
    Control().Adapters();
    Ip({"link", "del", "qb0"});
    // Taken off FLinks, since the link is already gone.
    FLinks.removeAll("qb0");

    // Switching through the mode takes down the links that are still there.
    Control().SetSwitchMode(ncswDisconnect);
    EXPECT_EQ(Control().SwitchMode(), ncswDisconnect);
    EXPECT_EQ(IsUp("qa0"), false);
    EXPECT_EQ(IsUp("qc0"), false);
    // Exactly one error, for the missing qb0; it does not stop qa0 and qc0 from being switched.
    EXPECT_EQ(Log().Matching(QStringLiteral("KillSwitch error")).size(), 1);
    EXPECT_EQ(Log().Lines(TLogLevel::Error).size(), 1);

    Control().EnableAdapters();
    EXPECT_EQ(IsUp("qa0"), true);
    EXPECT_EQ(IsUp("qc0"), true);
}

TEST_F(AdaptersLabTest, RoutesAndAddressesTheKernelDropsComeBackWithTheLink) {
    AddStaticSetUp();
    // An empty ignore list, so lab-cli itself goes down too.
    FStack->SetIgnored({});
    Control().Initialize();

    // At least lab-cli is taken down.
    EXPECT_GE(Control().DisableAdapters(), 1);
    EXPECT_EQ(IsUp(kLabLink), false);
    // What the kernel took with the link; the ledger holds it now.
    EXPECT_EQ(DefaultGateway("-4"), QString());
    EXPECT_EQ(DefaultGateway("-6"), QString());
    EXPECT_FALSE(HasAddress(kStaticAddress6));

    Control().EnableAdapters();
    ExpectStaticSetUpBack();
    EXPECT_EQ(Log().Lines(TLogLevel::Error), QStringList());
}

TEST_F(AdaptersLabTest, ANewInstanceTakesOverAKillSwitchAKilledOneLeftAndReleasesIt) {
    AddStaticSetUp();
    AddVeth("qa0", true);
    AddVeth("qb0", true);
    // A route through qb0, which the kernel drops when qb0 goes down.
    Ip({"route", "add", "198.18.50.0/24", "dev", "qb0"});
    FStack->SetIgnored({});

    QProcess helper;
    EXPECT_EQ(StartHoldingHelper(helper), 3); // lab-cli, qa0, qb0
    // Killed, so it never brings the links back, and its ledger stays behind.
    helper.kill();
    helper.waitForFinished();
    for (const QString& name : {kLabLink, QStringLiteral("qa0"), QStringLiteral("qb0")})
        EXPECT_EQ(IsUp(name), false) << qPrintable(name);
    Ip({"link", "set", "qb0", "up"}); // by hand, before the restart

    // Initialize finds the ledger left behind and takes over the disconnect.
    Control().Initialize();
    EXPECT_EQ(Control().SwitchMode(), ncswDisconnect);
    // 2 means lab-cli and qa0, which are still down. qb0, brought up by hand, is dropped from what
    // is held and mentioned once in the log.
    EXPECT_EQ(Control().DisableAdapters(), 2); // taken over, nothing more done
    EXPECT_EQ(Log().Matching(QStringLiteral("Disable: ")), QStringList());
    EXPECT_EQ(Log().Matching(QStringLiteral("qb0")).size(), 1) << qPrintable(Log().Lines().join('\n'));

    Control().EnableAdapters();
    ExpectStaticSetUpBack();
    EXPECT_EQ(IsUp("qa0"), true);
    EXPECT_FALSE(HasRoute("198.18.50.0/24")); // qb0 was no longer ours: left as it was
    EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::LedgerSection).is_null());
}

TEST_F(AdaptersLabTest, ARecordedNumberOutOfItsFieldsRangeKeepsThatRouteOrAddressOutAndTheRestComesBack) {
    // A valid recorded route and address. Each case copies one of them, gives the copy its own
    // destination, and then puts one field out of range or gives it the wrong type.
    const Json route = {{"family", "inet"}, {"table", 254},  {"type", 1}, {"protocol", 4},
                        {"scope", 253},     {"priority", 0}, {"tos", 0},  {"dst", "198.18.51.0/24"}};
    const Json address = {{"family", "inet6"}, {"local", "2001:2:51::1/64"}, {"flags", 2}};
    struct TCase {
        const char* List;
        const char* Key;
        Json Value;
        const char* Refused; // the name the error gives
    };
    // The refused values: 1e10 and 4294967296 (2^32) for 32-bit-looking fields, 256 for type,
    // negatives, a string where a number is wanted, and a fraction. For metrics, the error names
    // the metric's key.
    const TCase cases[] = {
        {"routes", "table", 1e10, "table"},  {"routes", "table", 4294967296, "table"},
        {"routes", "type", 256, "type"},     {"routes", "protocol", -1, "protocol"},
        {"routes", "scope", "253", "scope"}, {"routes", "priority", 420.5, "priority"},
        {"routes", "tos", 1e10, "tos"},      {"routes", "metrics", {{"4", 1e10}}, "4"},
        {"addresses", "flags", -1, "flags"}, {"addresses", "flags", 1e10, "flags"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Key) + " " + c.Value.dump());
        // A fresh stack for each case, ignoring only lab-cli, so each case starts with an empty
        // log.
        FStack = std::make_unique<TNetworkStack>(QStringList{kLabLink});
        AddVeth("qa0", false);
        const bool isRoute = std::string(c.List) == "routes";
        // What a killed run left: the link down, a good and a damaged entry of the same kind.
        Json damaged = isRoute ? route : address;
        damaged[isRoute ? "dst" : "local"] = isRoute ? "198.18.52.0/24" : "2001:2:52::1/64";
        damaged[c.Key] = c.Value;
        Json entry = {{"index", IndexOf("qa0")}, {"name", "qa0"}};
        entry[c.List] = Json::array({isRoute ? route : address, damaged});
        // Writes the ledger as a killed run would have left it, before Initialize reads it.
        FStack->Ledger->SetSection(TNetworkConnectionControl::LedgerSection, {{"adapters", {entry}}});

        Control().Initialize();
        Control().EnableAdapters();
        EXPECT_EQ(IsUp("qa0"), true);
        if (isRoute) {
            EXPECT_TRUE(HasRoute("198.18.51.0/24"));
            EXPECT_FALSE(HasRoute("198.18.52.0/24"));
        } else {
            EXPECT_TRUE(HasAddressOn("qa0", "2001:2:51::1"));
            EXPECT_FALSE(HasAddressOn("qa0", "2001:2:52::1"));
        }
        const QStringList errors = Log().Lines(TLogLevel::Error);
        ASSERT_EQ(errors.size(), 1) << qPrintable(errors.join('\n'));
        // The one error names the link and its index, and it ends with the name of the refused
        // field.
        EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Not restored on qa0 (%1): ").arg(IndexOf("qa0"))));
        EXPECT_TRUE(errors[0].endsWith(QStringLiteral(": Invalid value of \"%1\"").arg(c.Refused)))
            << qPrintable(errors[0]);
        // Deleted at the end of each round; TearDown's later attempts for the repeated qa0 entries
        // fail quietly.
        Ip({"link", "del", "qa0"});
    }
}

TEST_F(AdaptersLabTest, WithOnlyLoopbackNothingIsFoundAndNothingHeld) {
    QProcess helper;
    helper.setProcessChannelMode(QProcess::MergedChannels);
    // In its alone mode the helper must find no adapter, take none down, and end with "held 0";
    // lab-cli staying up shows that nothing here was touched.
    helper.start(TestBinFolder() + QStringLiteral("/adapter_switch"), {QStringLiteral("alone")});
    ASSERT_TRUE(helper.waitForFinished(Guard));
    const QString output = QString::fromUtf8(helper.readAll());
    EXPECT_EQ(helper.exitCode(), 0) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral("log: No suitable network adapters found\n")))
        << qPrintable(output);
    EXPECT_FALSE(output.contains(QStringLiteral("Disable: "))) << qPrintable(output);
    EXPECT_TRUE(output.endsWith(QStringLiteral("held 0\n"))) << qPrintable(output);
    EXPECT_EQ(IsUp(kLabLink), true);
}

} // namespace

int main(int argc, char** argv) {
    // TEST_F definitions after main are still registered by static initialization, before
    // RUN_ALL_TESTS runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST_F(AdaptersLabTest, IPv6GoesOffOnEveryUpLinkButTunAndComesBackAsItWas) {
    AddStaticSetUp();
    AddVeth("qa0", true);
    AddTun("qt0");
    // qt0 is set to 0 explicitly, so the check below shows that the tun was skipped.
    SetDisableIPv6("qt0", 0);
    Control().Initialize();

    Control().DisableIPv6();
    EXPECT_EQ(DisableIPv6Value(kLabLink), 1);
    EXPECT_EQ(DisableIPv6Value("qa0"), 1);
    EXPECT_EQ(DisableIPv6Value("qt0"), 0);
    // The default for new links is switched off as well.
    EXPECT_EQ(DisableIPv6Value("default"), 1);
    EXPECT_EQ(Control().IPv6Mode(), IPv6Disabled);
    EXPECT_TRUE(Blocked());
    // Switching IPv6 off drops lab-cli's static IPv6 address, so EnableIPv6 has to bring it back.
    EXPECT_FALSE(HasAddress(kStaticAddress6));
    EXPECT_FALSE(Lab().CanReach(QString(TLab::OutsideAddress6)));
    EXPECT_TRUE(Lab().CanReach(QString(TLab::OutsideAddress)));

    Control().EnableIPv6();
    for (const QString& conf :
         {kLabLink, QStringLiteral("qa0"), QStringLiteral("qt0"), QStringLiteral("default")})
        EXPECT_EQ(DisableIPv6Value(conf), 0) << qPrintable(conf);
    EXPECT_FALSE(Blocked());
    ExpectStaticSetUpBack();
    // Once IPv6 is back, its ledger section is empty.
    EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::IPv6LedgerSection).is_null());
    EXPECT_EQ(Log().Lines(TLogLevel::Error), QStringList());
}

// A drop in adapter mode takes the links down while IPv6 is off, and IPv6 goes back on before the kill
// switch lets them up: the IPv6 routes cannot be added to a link that is down, so they come back with it.
TEST_F(AdaptersLabTest, IPv6PutBackWhileTheKillSwitchHoldsTheLinkDownComesBackWithTheLink) {
    AddStaticSetUp();
    FStack->SetIgnored({});
    Control().Initialize();

    Control().DisableIPv6();
    // The kill switch now holds lab-cli down while IPv6 is still off.
    EXPECT_GE(Control().DisableAdapters(), 1);
    Control().EnableIPv6();
    EXPECT_EQ(IsUp(kLabLink), false);
    EXPECT_EQ(DisableIPv6Value(kLabLink), 0);

    Control().EnableAdapters();
    ExpectStaticSetUpBack();
    EXPECT_EQ(Log().Lines(TLogLevel::Error), QStringList());
}

TEST_F(AdaptersLabTest, IPv6SwitchingKeepsWhatTheUserHad) {
    AddVeth("qa0", true);
    AddVeth("qb0", false);
    // Settings the user had before: qa0 and the default for new links are already off.
    SetDisableIPv6("qa0", 1);
    SetDisableIPv6("default", 1);
    Control().Initialize();

    Control().DisableIPv6();
    EXPECT_EQ(DisableIPv6Value(kLabLink), 1);
    EXPECT_EQ(DisableIPv6Value("qb0"), 0); // down when listed: not touched

    Control().EnableIPv6();
    EXPECT_EQ(DisableIPv6Value(kLabLink), 0);
    // Values the user had set stay at 1 after IPv6 comes back.
    EXPECT_EQ(DisableIPv6Value("qa0"), 1);
    EXPECT_EQ(DisableIPv6Value("qb0"), 0);
    EXPECT_EQ(DisableIPv6Value("default"), 1);
    EXPECT_TRUE(Lab().CanReach(QString(TLab::OutsideAddress6)));
}

TEST_F(AdaptersLabTest, WithOnlyATunUpIPv6GoesOffForNewLinksOnly) {
    // lab-cli is taken down, so only the tun is up.
    FTookLabLink = true;
    Ip({"link", "set", kLabLink, "down"});
    AddTun("qt0");
    Control().Initialize();

    Control().DisableIPv6();
    EXPECT_EQ(DisableIPv6Value(kLabLink), 0);
    EXPECT_EQ(DisableIPv6Value("qt0"), 0);
    EXPECT_EQ(DisableIPv6Value("default"), 1);
    EXPECT_TRUE(Blocked());
    // The only disable_ipv6 write logged is the one for the default of new links.
    EXPECT_EQ(Log().Matching(QStringLiteral(".disable_ipv6 = 1")),
              QStringList{QStringLiteral("net.ipv6.conf.default.disable_ipv6 = 1")});
}

TEST_F(AdaptersLabTest, IPv6ModeReadsAndWritesTheDefaultForNewLinks) {
    Control().Initialize();
    struct TCase {
        int Before;
        TIPv6ControlMode Write;
        bool Writes;
        int After;
        TIPv6ControlMode Read;
    };
    // Each case first sets the default, so no case depends on the one before. Cases without Writes
    // only read the mode; writing 7, which is neither named mode, ends as disabled.
    const TCase cases[] = {
        {0, 0, false, 0, IPv6Enabled},
        {1, 0, false, 1, IPv6Disabled},
        {0, IPv6Disabled, true, 1, IPv6Disabled},
        {1, IPv6Enabled, true, 0, IPv6Enabled},
        {0, 7, true, 1, IPv6Disabled},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Before << " then " << int(c.Write));
        SetDisableIPv6("default", c.Before);
        if (c.Writes) Control().SetIPv6Mode(c.Write);
        EXPECT_EQ(DisableIPv6Value("default"), c.After);
        EXPECT_EQ(Control().IPv6Mode(), c.Read);
    }
}

TEST_F(AdaptersLabTest, WithoutIPv6InTheKernelTheModeReadsEnabledAndIsNeverWritten) {
    SetDisableIPv6("default", 0);
    QProcess helper;
    // In its masked mode the helper prints its mode as "0", which the test name calls enabled; the
    // default staying 0 shows that nothing was written.
    EXPECT_EQ(StartHelper(helper, QStringLiteral("adapter_switch"), {"masked", "255"}, "mode "), "0");
    helper.waitForFinished();
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_EQ(DisableIPv6Value("default"), 0);
}

TEST_F(AdaptersLabTest, ANewInstancePutsBackTheIPv6AKilledOneSwitchedOff) {
    AddStaticSetUp();
    AddVeth("qa0", true);
    const QString handAddress = QStringLiteral("2001:2:1::5");
    // An address added by hand on qa0. Switching IPv6 off drops it, and the restore must not add
    // it back.
    Ip({"-6", "addr", "add", handAddress + "/64", "dev", "qa0", "nodad"});

    QProcess helper;
    // Killed after it prints "done", so its IPv6 ledger stays behind.
    StartHelper(helper, QStringLiteral("adapter_switch"), {"ipv6-off"}, "done");
    helper.kill();
    helper.waitForFinished();
    EXPECT_EQ(DisableIPv6Value(kLabLink), 1);
    EXPECT_EQ(DisableIPv6Value("qa0"), 1);
    SetDisableIPv6("qa0", 0); // by hand, before the restart

    Control().Initialize();
    // Initialize alone does not restore the earlier run; RestoreEarlierRun does.
    EXPECT_EQ(DisableIPv6Value(kLabLink), 1);
    EXPECT_EQ(DisableIPv6Value("default"), 1);

    Control().RestoreEarlierRun();
    EXPECT_EQ(DisableIPv6Value(kLabLink), 0);
    EXPECT_EQ(DisableIPv6Value("default"), 0);
    EXPECT_EQ(DisableIPv6Value("qa0"), 0);
    EXPECT_FALSE(HasAddressOn("qa0", handAddress)); // no longer ours
    ExpectStaticSetUpBack();
    EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::IPv6LedgerSection).is_null());
}

// A connect's IPv6 records reach the disk with the DNS step's, and the resolver file's "written" record
// not at all: a run killed after that write, before or after the IPv6 switches, is put back whole.
TEST_F(AdaptersLabTest, ARunKilledAfterTheRecordDNSAndIPv6ShareIsPutBackWhole) {
    // Set before anything else, so TearDown switches IPv6 back on even if a round stops early.
    FTouchedIPv6 = true;
    const QByteArray original = "search lab.test\nnameserver 198.18.0.1\n";
    struct TCase {
        const char* Stop;
        int IPv6Killed;
    };
    // Two stop points for the helper: after recording only, with IPv6 still on (0), and after
    // switching it off (1).
    for (const TCase& c : {TCase{"recorded", 0}, TCase{"switched", 1}}) {
        SCOPED_TRACE(c.Stop);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(Paths::ResolvConf()).path()));
        // Each round starts from the same resolver file.
        FileHelpers::ReplaceFile(Paths::ResolvConf(), original);
        {
            // Scoped, so the helper object is gone before the checks below.
            ChildProcess helper(TestBinFolder() + "/adapter_switch", {"protect", "198.18.0.53", c.Stop});
            QString line;
            // Reads until "done" or an empty line, which ends the loop either way.
            for (line = helper.ReadLine(); !line.isEmpty() && line != "done"; line = helper.ReadLine()) {
            }
            ASSERT_EQ(line, "done");
            helper.Kill();
        }
        // The helper's DNS change is on disk when it is killed.
        EXPECT_TRUE(FileHelpers::ReadFile(Paths::ResolvConf()).contains("nameserver 198.18.0.53\n"));
        EXPECT_EQ(DisableIPv6Value(kLabLink), c.IPv6Killed);
        EXPECT_EQ(DisableIPv6Value("default"), c.IPv6Killed);

        // A new stack, as after a restart, must put back both the file and IPv6, and empty both
        // ledger sections.
        FStack = std::make_unique<TNetworkStack>();
        Control().Initialize();
        Control().RestoreEarlierRun();
        EXPECT_EQ(FileHelpers::ReadFile(Paths::ResolvConf()), original);
        EXPECT_EQ(DisableIPv6Value(kLabLink), 0);
        EXPECT_EQ(DisableIPv6Value("default"), 0);
        EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::IPv6LedgerSection).is_null());
        EXPECT_TRUE(FStack->Ledger->Section(TNetworkConnectionControl::DNSLedgerSection).is_null());
        EXPECT_EQ(Log().Lines(TLogLevel::Error), QStringList());
        // A switch recorded but never made is not mistaken for someone else's change.
        EXPECT_EQ(Log().Matching(QStringLiteral("changed by someone else")), QStringList());
    }
}

TEST_F(AdaptersLabTest, ALinkDeletedBeforeIPv6GoesOffIsAnErrorAndTheOthersAreStillDone) {
    FTouchedIPv6 = true;
    AddVeth("qa0", true);
    AddVeth("qb0", true);
    Control().Initialize();
    // Listed while qa0 still exists, so DisableIPv6 still expects to find it.
    Control().Adapters();
    Ip({"link", "del", "qa0"});
    FLinks.removeAll("qa0");

    Control().DisableIPv6();
    EXPECT_EQ(Log().Lines(TLogLevel::Error).size(), 1);
    // The one error names qa0 and IPv6, and the other links are still switched off.
    EXPECT_EQ(Log().Matching(QStringLiteral("qa0")).filter(QStringLiteral("IPv6")).size(), 1)
        << qPrintable(Log().Lines().join('\n'));
    EXPECT_EQ(DisableIPv6Value(kLabLink), 1);
    EXPECT_EQ(DisableIPv6Value("qb0"), 1);
    EXPECT_TRUE(Blocked());
}
