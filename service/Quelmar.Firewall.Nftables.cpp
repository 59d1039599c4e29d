#include "Quelmar.Firewall.Nftables.h"

#include <nftables/libnftables.h>

namespace Quelmar {

using json = nlohmann::ordered_json;

std::unique_ptr<TNftables> TNftables::Open() {
    nft_ctx* context = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) return nullptr;
    ::nft_ctx_output_set_flags(context, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    if (::nft_ctx_buffer_output(context) != 0 || ::nft_ctx_buffer_error(context) != 0) {
        ::nft_ctx_free(context);
        return nullptr;
    }
    return std::unique_ptr<TNftables>(new TNftables(context));
}

TNftables::~TNftables() {
    ::nft_ctx_free(FContext);
}

json TNftables::Run(const json& Document) {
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
