#pragma once
// A small layer over libnftables that speaks its JSON form both ways: every change is one JSON document,
// which nft commits as one transaction, and listings come back as JSON, as may a change's own commands with
// the handles the kernel gave what they added.

#include <QString>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "FileHelpers.h"

struct nft_ctx;

namespace Quelmar {

// A firewall operation failed; the message holds what nft said, cut and with its control characters shown as
// "?", as a log line may show it.
QUELMAR_DECLARE_EXCEPTION(EFirewallError, Exception)
// nft ran the commands but printed what cannot be read.
QUELMAR_DECLARE_EXCEPTION(EFirewallOutputError, EFirewallError)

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
    // not exist; the table object alone, with flags, when nft cannot print it but it may be changed. Raises
    // EFirewallError when nft cannot list at all, or with nft's refusal when the table may not be changed.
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

// What one committed transaction did to a watched table, as nf_tables tells its listeners.
struct TTableNotice {
    // The generation of the ruleset that the transaction left.
    std::uint32_t Generation = 0;
    // Handles of the tables of that name it deleted, and chain and handle of each rule of it.
    std::vector<std::int64_t> DeletedTables;
    std::vector<std::pair<std::string, std::int64_t>> DeletedRules;
};

// The change notifications of the nf_tables of the calling thread's network namespace (netlink group
// NFNLGRP_NFTABLES), read on a socket of its own and kept for one table.
class TNftablesMonitor {
public:
    // Listens for changes of the table Name of Family (NFPROTO_INET, ...) from now on; nothing when the
    // socket cannot be made.
    static std::unique_ptr<TNftablesMonitor> Open(int Family, const std::string& Name);

    int Fd() const { return FSocket.Get(); }
    // Takes, without waiting, the notices of every transaction that touched the table and whose end has
    // arrived; false when the kernel dropped notifications since the last call (its queue was full).
    bool Read(std::vector<TTableNotice>& Notices);

private:
    TNftablesMonitor(int Socket, int Family, std::string Name)
        : FSocket(Socket), FFamily(Family), FName(std::move(Name)) {}
    void Take(const char* Message, std::size_t Length, std::vector<TTableNotice>& Notices);

    FileHelpers::TFd FSocket;
    int FFamily;
    std::string FName;
    // The transaction whose notifications are arriving, until its generation comes.
    TTableNotice FPending;
    bool FTouched = false;
};

} // namespace Quelmar
