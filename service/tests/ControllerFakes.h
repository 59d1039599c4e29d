#pragma once
// Recording fakes of the firewall rules and the network control, for the controller's tests: every call,
// in order, as "Name(arguments)" in one list shared by both, and chosen operations that raise after they
// are recorded. With the stores set, the network control keeps the run-time keys and the setting the
// real one keeps, so that what the controller reads back is what it would read.

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>

#include "Exceptions.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.FirewallRules.h"
#include "Quelmar.NetworkControl.h"

namespace Quelmar::Testing {

QUELMAR_DECLARE_EXCEPTION(EFakeFailure, Exception)

// The list of calls (and, in the controller stack, log lines). Appended by the controller's threads, the
// pipe thread and pool tasks, read and cleared by the test's thread: every access under its one lock.
class TCalls {
public:
    void Append(const QString& call) {
        std::lock_guard guard(FLock);
        FList << call;
    }
    void Clear() {
        std::lock_guard guard(FLock);
        FList.clear();
    }
    // A copy of the list as it stands.
    QStringList Snapshot() const {
        std::lock_guard guard(FLock);
        return FList;
    }

private:
    mutable std::mutex FLock;
    QStringList FList;
};

class TRecordingFake {
public:
    explicit TRecordingFake(TCalls& calls) : FCalls(calls) {}
    // Operations that raise after they are recorded.
    QStringList Failing;

protected:
    void Record(const QString& name, const QStringList& args = {}) {
        FCalls.Append(name + u'(' + args.join(QStringLiteral(", ")) + u')');
        if (Failing.contains(name)) throw EFakeFailure(name + QStringLiteral(" refused"));
    }

private:
    TCalls& FCalls;
};

class TFakeFirewall : public IFirewallRules, public TRecordingFake {
public:
    using TRecordingFake::TRecordingFake;

    bool Active = true;
    // The tunnel rule the fake holds: its address, empty when there is none.
    QString Rule;

    bool IsActive() const override { return Active; }
    void IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) override {
        Record(QStringLiteral("IPTunnelCreate"), {ATunnelName, AIP.ToString()});
        Rule = AIP.ToString();
    }
    void IPTunnelRemove(const QString& ATunnelName) override {
        Record(QStringLiteral("IPTunnelRemove"), {ATunnelName});
        Rule.clear();
    }
    void PortsLock(const QString& AGroupName, const QString& APorts) override {
        Record(QStringLiteral("PortsLock"), {AGroupName, APorts});
    }
    void PortsUnlock(const QString& AGroupName) override {
        Record(QStringLiteral("PortsUnlock"), {AGroupName});
    }
    // The rule groups HasRuleGroup and KeepRuleGroup find, as an earlier run may have left them.
    QStringList Groups;
    bool HasRuleGroup(const QString& AGroup) override {
        Record(QStringLiteral("HasRuleGroup"), {AGroup});
        return Groups.contains(AGroup);
    }
    bool KeepRuleGroup(const QString& AGroup) override {
        Record(QStringLiteral("KeepRuleGroup"), {AGroup});
        return Groups.contains(AGroup);
    }
};

class TFakeNetworkControl : public INetworkControl, public TRecordingFake {
public:
    using TRecordingFake::TRecordingFake;

    // What DisableAdapters reports held down.
    int Held = 2;
    // What DNSListURLs, ListCustomDNS and GetDNS answer.
    QStringList URLs;
    QString CustomDNS;
    std::optional<QStringList> AdapterDNS;
    // When set: EnableCustomDNS records the servers in LastUsedCustomDNS and sets "DNSChanged", and the
    // IPv6 switch keeps "IPv6Blocked", as the real network control does.
    IConfigurationPtr Cfg;
    IDynamicConfigurationPtr LocalCfg;

    // What SwitchMode answers: ncswDisconnect for adapters an earlier run left down.
    TSwitchMode Mode = ncswNone;

    void EnumerateAdapters() override { Record(QStringLiteral("EnumerateAdapters")); }
    // Run by DisableAdapters before it is recorded.
    std::function<void()> OnDisableAdapters;

    int DisableAdapters() override {
        if (OnDisableAdapters) OnDisableAdapters();
        Record(QStringLiteral("DisableAdapters"));
        return Held;
    }
    void EnableAdapters() override { Record(QStringLiteral("EnableAdapters")); }
    TSwitchMode SwitchMode() override { return Mode; }
    void DisableIPv6() override {
        Record(QStringLiteral("DisableIPv6"));
        if (LocalCfg) LocalCfg->SetBool(QStringLiteral("IPv6Blocked"), true);
    }
    void EnableIPv6() override {
        Record(QStringLiteral("EnableIPv6"));
        if (LocalCfg) LocalCfg->SetBool(QStringLiteral("IPv6Blocked"), false);
    }
    QStringList DNSListURLs() override { return URLs; }
    QString ListCustomDNS(const TDNSListDownload& download) override {
        return download.Succeeded ? download.Text : CustomDNS;
    }
    // Recorded with the list's text, trimmed.
    void EnableCustomDNS(const TDNSListDownload& download) override {
        Record(QStringLiteral("EnableCustomDNS"), {download.Text.trimmed()});
        if (Cfg) Cfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(ListCustomDNS(download).trimmed()));
        if (LocalCfg) LocalCfg->SetBool(QStringLiteral("DNSChanged"), true);
    }
    // The list is recorded at once, as the real network control does; the switch comes later.
    std::function<void()> StageCustomDNS(const TDNSListDownload& download) override {
        if (Cfg) Cfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(ListCustomDNS(download).trimmed()));
        return [this, download] { EnableCustomDNS(download); };
    }
    void DisableCustomDNS() override {
        Record(QStringLiteral("DisableCustomDNS"));
        if (LocalCfg) LocalCfg->SetBool(QStringLiteral("DNSChanged"), false);
    }
    std::optional<QStringList> GetDNS() override {
        Record(QStringLiteral("GetDNS"));
        return AdapterDNS;
    }
    void RestoreEarlierRun() override { Record(QStringLiteral("RestoreEarlierRun")); }
};

} // namespace Quelmar::Testing
