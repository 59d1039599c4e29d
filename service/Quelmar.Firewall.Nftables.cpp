#include "Quelmar.Firewall.Nftables.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

namespace Quelmar {

using json = nlohmann::ordered_json;

namespace {

const unsigned Flags = NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE;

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
    const char* const end = buffer + header->nlmsg_len;
    for (const char* at = static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(nfgenmsg));
         at + sizeof(nlattr) <= end;) {
        nlattr attribute;
        std::memcpy(&attribute, at, sizeof attribute);
        if (attribute.nla_len < sizeof(nlattr) || at + attribute.nla_len > end) break;
        if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attribute.nla_len >= NLA_HDRLEN + 4) {
            std::uint32_t generation = 0;
            std::memcpy(&generation, at + NLA_HDRLEN, sizeof generation);
            return ntohl(generation);
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return std::nullopt;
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
                                             : error);
    if (output.trimmed().isEmpty()) return nullptr;
    json parsed = json::parse(output.constData(), nullptr, false);
    if (parsed.is_discarded()) throw EFirewallError(QStringLiteral("nft printed what is not JSON"));
    return parsed;
}

std::optional<json> TNftables::ListTable(const char* Family, const char* Name) {
    const json table = {{"family", Family}, {"name", Name}};
    try {
        json listing = Run({{"nftables", json::array({{{"list", {{"table", table}}}}})}});
        return listing.is_object() && listing.contains("nftables") ? listing["nftables"] : json::array();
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

} // namespace Quelmar
