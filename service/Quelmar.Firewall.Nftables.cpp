#include "Quelmar.Firewall.Nftables.h"

#include <QStringList>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

#include "LogSafeText.h"

namespace Quelmar {

using json = nlohmann::ordered_json;

namespace {

const unsigned Flags = NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE;
// What of nft's words an error keeps: enough for its reason, little enough for a log line.
constexpr qsizetype MaxNftTextChars = 300;
// The notification socket's queue: a flushed ruleset of a busy machine notifies every object it held.
constexpr int MonitorBufferBytes = 4 << 20;

// nft's words for an error: its lines without blanks and repeats (it says the same for each command of a
// refused transaction), cut and made safe for a log line.
QString NftText(const QString& Text) {
    QStringList lines;
    for (const QString& line : Text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !lines.contains(trimmed)) lines << trimmed;
    }
    return LogSafeText(lines.join(QStringLiteral("; ")), MaxNftTextChars);
}

// Calls Visit(type, payload, length) for each attribute of a nf_tables message, its type without flags.
template <class TVisit> void ForEachAttribute(const nlmsghdr* Header, TVisit Visit) {
    const char* const end = reinterpret_cast<const char*>(Header) + Header->nlmsg_len;
    for (const char* at = static_cast<const char*>(NLMSG_DATA(Header)) + NLMSG_ALIGN(sizeof(nfgenmsg));
         at + sizeof(nlattr) <= end;) {
        nlattr attribute;
        std::memcpy(&attribute, at, sizeof attribute);
        if (attribute.nla_len < sizeof(nlattr) || at + attribute.nla_len > end) break;
        Visit(attribute.nla_type & NLA_TYPE_MASK, at + NLA_HDRLEN,
              std::size_t(attribute.nla_len - NLA_HDRLEN));
        at += NLA_ALIGN(attribute.nla_len);
    }
}

template <class T> T BigEndian(const char* Data) {
    T value{};
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = T(value << 8 | T(static_cast<unsigned char>(Data[i])));
    return value;
}

std::string AttributeText(const char* Data, std::size_t Length) {
    return std::string(Data, ::strnlen(Data, Length));
}

// The generation a NFT_MSG_NEWGEN message tells.
std::optional<std::uint32_t> GenerationOf(const nlmsghdr* Header) {
    std::optional<std::uint32_t> generation;
    ForEachAttribute(Header, [&](unsigned type, const char* data, std::size_t length) {
        if (type == NFTA_GEN_ID && length >= 4) generation = BigEndian<std::uint32_t>(data);
    });
    return generation;
}

// The calling thread's network namespace as device and inode; zeros when unknown.
std::pair<std::uint64_t, std::uint64_t> CurrentNamespace() {
    struct stat ns {};
    if (::stat("/proc/thread-self/ns/net", &ns) != 0) return {0, 0};
    return {std::uint64_t(ns.st_dev), std::uint64_t(ns.st_ino)};
}

} // namespace

std::optional<std::uint32_t> TNftables::Generation() const {
    const int fd = FNetlink.Get();
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr Header;
        nfgenmsg Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETGEN;
    request.Header.nlmsg_flags = NLM_F_REQUEST;
    request.Header.nlmsg_seq = 1;
    request.Body.nfgen_family = AF_UNSPEC;
    request.Body.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != ssize_t(sizeof request))
        return std::nullopt;
    alignas(nlmsghdr) char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < ssize_t(NLMSG_LENGTH(sizeof(nfgenmsg)))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    // An error answer (no CAP_NET_ADMIN) or anything else but the generation.
    if (!NLMSG_OK(header, std::size_t(got)) ||
        header->nlmsg_type != (NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWGEN))
        return std::nullopt;
    return GenerationOf(header);
}

std::unique_ptr<TNftables> TNftables::Open() {
    nft_ctx* context = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) return nullptr;
    ::nft_ctx_output_set_flags(context, Flags);
    if (::nft_ctx_buffer_output(context) != 0 || ::nft_ctx_buffer_error(context) != 0) {
        ::nft_ctx_free(context);
        return nullptr;
    }
    const auto [device, inode] = CurrentNamespace();
    const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    return std::unique_ptr<TNftables>(new TNftables(context, netlink, device, inode));
}

bool TNftables::InCurrentNamespace() const {
    return FNamespaceInode != 0 && CurrentNamespace() == std::pair(FNamespaceDevice, FNamespaceInode);
}

TNftables::~TNftables() {
    ::nft_ctx_free(FContext);
}

json TNftables::Run(const json& Document, bool Echo) {
    ::nft_ctx_output_set_flags(FContext, Echo ? Flags | NFT_CTX_OUTPUT_ECHO : Flags);
    const int rc = ::nft_run_cmd_from_buffer(FContext, Document.dump().c_str());
    // Reading a buffer also empties it for the next command.
    const QByteArray output = ::nft_ctx_get_output_buffer(FContext);
    const QString error = QString::fromUtf8(::nft_ctx_get_error_buffer(FContext)).trimmed();
    if (rc != 0)
        throw EFirewallError(error.isEmpty() ? QStringLiteral("nft refused the commands (%1)").arg(rc)
                                             : NftText(error));
    if (output.trimmed().isEmpty()) return nullptr;
    json parsed = json::parse(output.constData(), nullptr, false);
    if (parsed.is_discarded())
        throw EFirewallOutputError(QStringLiteral("nft printed what cannot be read: ") +
                                   NftText(QString::fromUtf8(output)));
    return parsed;
}

std::optional<json> TNftables::ListTable(const char* Family, const char* Name) {
    const json table = {{"family", Family}, {"name", Name}};
    try {
        json listing = Run({{"nftables", json::array({{{"list", {{"table", table}}}}})}});
        return listing.is_object() && listing.contains("nftables") ? listing["nftables"] : json::array();
    } catch (const EFirewallOutputError&) {
        // This nft garbles the flags of a table in JSON. A table that another process owns refuses us every
        // change, which nft's refusal of one that changes nothing says in its words; one of ours (made
        // dormant) is given as the table alone, with flags.
        Run({{"nftables", json::array({{{"add", {{"table", table}}}}})}});
        json flagged = table;
        flagged["flags"] = json::array();
        return json::array({{{"table", std::move(flagged)}}});
    } catch (const EFirewallError&) {
        // A missing table fails the listing as any other fault would: ask which it was.
        const json tables =
            Run({{"nftables", json::array({{{"list", {{"tables", {{"family", Family}}}}}}})}});
        if (tables.is_object())
            for (const json& item : tables.value("nftables", json::array()))
                if (item.contains("table") && item["table"].value("name", "") == Name) throw;
        return std::nullopt;
    }
}

std::unique_ptr<TNftablesMonitor> TNftablesMonitor::Open(int Family, const std::string& Name) {
    FileHelpers::TFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
    if (!fd.Ok()) return nullptr;
    // Root may go past the system's limit; where it may not, the kernel's own size stays.
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &MonitorBufferBytes, sizeof MonitorBufferBytes) !=
        0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &MonitorBufferBytes, sizeof MonitorBufferBytes);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return nullptr;
    return std::unique_ptr<TNftablesMonitor>(new TNftablesMonitor(fd.Release(), Family, Name));
}

bool TNftablesMonitor::Read(std::vector<TTableNotice>& Notices) {
    bool complete = true;
    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = ::recv(FSocket.Get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        // Dropped by the kernel, or cut here: what was pending may have lost its end or its beginning.
        if ((got < 0 && errno == ENOBUFS) || got > ssize_t(sizeof buffer)) {
            complete = false;
            FPending = {};
            FTouched = false;
            continue;
        }
        if (got <= 0) return complete;
        std::size_t left = std::size_t(got);
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left))
            Take(reinterpret_cast<const char*>(header), header->nlmsg_len, Notices);
    }
}

void TNftablesMonitor::Take(const char* Message, std::size_t Length, std::vector<TTableNotice>& Notices) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(Message);
    if (Length < NLMSG_LENGTH(sizeof(nfgenmsg)) || header->nlmsg_type >> 8 != NFNL_SUBSYS_NFTABLES) return;
    const unsigned type = header->nlmsg_type & 0xFF;
    if (type == NFT_MSG_NEWGEN) {
        // The end of a transaction: its notifications came before.
        const std::optional<std::uint32_t> generation = GenerationOf(header);
        if (FTouched && generation) {
            FPending.Generation = *generation;
            Notices.push_back(std::move(FPending));
        }
        FPending = {};
        FTouched = false;
        return;
    }
    nfgenmsg body;
    std::memcpy(&body, NLMSG_DATA(header), sizeof body);
    if (body.nfgen_family != FFamily) return;
    // The table's name has one attribute type in the notification of every kind of object.
    static_assert(int(NFTA_TABLE_NAME) == NFTA_CHAIN_TABLE && int(NFTA_TABLE_NAME) == NFTA_RULE_TABLE &&
                  int(NFTA_TABLE_NAME) == NFTA_SET_TABLE &&
                  int(NFTA_TABLE_NAME) == NFTA_SET_ELEM_LIST_TABLE &&
                  int(NFTA_TABLE_NAME) == NFTA_OBJ_TABLE && int(NFTA_TABLE_NAME) == NFTA_FLOWTABLE_TABLE);
    std::string table;
    std::string chain;
    std::optional<std::int64_t> handle;
    ForEachAttribute(header, [&](unsigned attribute, const char* data, std::size_t length) {
        if (attribute == NFTA_TABLE_NAME)
            table = AttributeText(data, length);
        else if (type == NFT_MSG_DELTABLE && attribute == NFTA_TABLE_HANDLE && length >= 8)
            handle = BigEndian<std::int64_t>(data);
        else if (type == NFT_MSG_DELRULE && attribute == NFTA_RULE_CHAIN)
            chain = AttributeText(data, length);
        else if (type == NFT_MSG_DELRULE && attribute == NFTA_RULE_HANDLE && length >= 8)
            handle = BigEndian<std::int64_t>(data);
    });
    if (table != FName) return;
    FTouched = true;
    if (type == NFT_MSG_DELTABLE && handle) FPending.DeletedTables.push_back(*handle);
    if (type == NFT_MSG_DELRULE && handle) FPending.DeletedRules.emplace_back(chain, *handle);
}

} // namespace Quelmar
