#pragma once
// A small layer over libnftables that speaks its JSON form both ways: every change is one JSON document,
// which nft commits as one transaction, and listings come back as JSON, as may a change's own commands with
// the handles the kernel gave what they added.

#include <QString>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "Exceptions.h"
#include "FileHelpers.h"

struct nft_ctx;

namespace Quelmar {

// A firewall operation failed; the message holds what nft said.
QUELMAR_DECLARE_EXCEPTION(EFirewallError, Exception)

class TNftables {
public:
    // A context for the calling thread's network namespace, or nothing when libnftables cannot make one.
    static std::unique_ptr<TNftables> Open();
    ~TNftables();
    TNftables(const TNftables&) = delete;
    TNftables& operator=(const TNftables&) = delete;

    // Runs a document {"nftables": [commands]} as one transaction: all of it takes effect or none. Returns
    // what nft printed (a listing; with Echo the document's commands again, with the handles of what they
    // added), null when it printed nothing. Raises EFirewallError with nft's message.
    nlohmann::ordered_json Run(const nlohmann::ordered_json& Document, bool Echo = false);
    // The objects of the listing of one table (table, chains, rules, ...), or nothing when the table does
    // not exist. Raises EFirewallError when nft cannot list at all.
    std::optional<nlohmann::ordered_json> ListTable(const char* Family, const char* Name);

    // Whether the calling thread is in the namespace the context was made for (it stays in that one).
    bool InCurrentNamespace() const;
    // The generation of the namespace's ruleset, which every committed transaction there moves on by one;
    // nothing when the kernel does not tell (no CAP_NET_ADMIN).
    std::optional<std::uint32_t> Generation() const;

private:
    TNftables(nft_ctx* Context, int NetlinkSocket, std::uint64_t Device, std::uint64_t Inode)
        : FContext(Context), FNetlink(NetlinkSocket), FNamespaceDevice(Device), FNamespaceInode(Inode) {}
    nft_ctx* FContext;
    // For the generation: a socket belongs to the namespace it was made in.
    FileHelpers::TFd FNetlink;
    std::uint64_t FNamespaceDevice;
    std::uint64_t FNamespaceInode;
};

} // namespace Quelmar
