#pragma once
// A small layer over libnftables that speaks its JSON form both ways: every change is one JSON document,
// which nft commits as one transaction, and listings come back as JSON.

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "Exceptions.h"

struct nft_ctx;

namespace Quelmar {

// A firewall operation failed; the message holds what nft said.
QUELMAR_DECLARE_EXCEPTION(EFirewallError, Exception)

class TNftables {
public:
    // A context for this process's network namespace, or nothing when libnftables cannot make one.
    static std::unique_ptr<TNftables> Open();
    ~TNftables();
    TNftables(const TNftables&) = delete;
    TNftables& operator=(const TNftables&) = delete;

    // Runs a document {"nftables": [commands]} as one transaction: all of it takes effect or none. Returns
    // what nft printed (a listing), null when it printed nothing. Raises EFirewallError with nft's message.
    nlohmann::ordered_json Run(const nlohmann::ordered_json& Document);
    // The objects of the listing of one table (table, chains, rules, ...), or nothing when the table does
    // not exist. Raises EFirewallError when nft cannot list at all.
    std::optional<nlohmann::ordered_json> ListTable(const char* Family, const char* Name);

private:
    explicit TNftables(nft_ctx* Context) : FContext(Context) {}
    nft_ctx* FContext;
};

} // namespace Quelmar
