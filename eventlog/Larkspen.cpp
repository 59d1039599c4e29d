/*
 * Holds the service's two event-log entries in a constant table and derives everything else from
 * it: lookups by id, insertion-point substitution and the journald catalogue text.
 * JournalCatalogue runs each entry's text through ReplaceInsertions with @QUELMAR_ARGn@
 * placeholders and then through WithLineFeeds. The catalogue and the service's own expansion
 * therefore read the same insertion syntax.
 */
#include "Larkspen.h"

#include <algorithm>
#include <array>

namespace Quelmar::Larkspen {

namespace {

// The MESSAGE_IDs were made once with "systemd-id128 new"; journald and every catalogue key on them.
constexpr std::array<TMessage, 2> Table{{
    {0x00000000, "5d42336e60ca48388ccca33cd4e5bbc4", "Quelmar Service event", "%1\r\n"},
    {0xC0000001, "e5217264f6f749bebe2c504e476522da", "Exception in the Quelmar Service",
     "There was an exception \"%1\" in the service.\r\nSee %2 file for more information.\r\n"},
}};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Drops a CR only when an LF follows it, so CR LF becomes LF while a lone CR is kept: "a\r\nb\r"
// becomes "a\nb\r".
std::string WithLineFeeds(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

} // namespace

std::span<const TMessage> MessageTable() {
    return Table;
}

const TMessage* FindMessage(std::uint32_t id) {
    const auto it = std::find_if(Table.begin(), Table.end(), [id](const TMessage& m) { return m.Id == id; });
    return it == Table.end() ? nullptr : &*it;
}

std::string ReplaceInsertions(std::string_view text, const std::function<std::string(int n)>& insert) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' at the very end has nothing after it to inspect, so it is copied as text.
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (IsDigit(text[i + 1]) && text[i + 1] != '0') {
            // One or two digits are read, never more: "%123" takes n = 12 and leaves '3' as text,
            // and "%0" falls to the last branch and stays as written.
            int n = text[++i] - '0';
            if (i + 1 < text.size() && IsDigit(text[i + 1])) n = n * 10 + (text[++i] - '0');
            out += insert(n);
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string JournalCatalogue() {
    std::string out = "# Quelmar Service event-log messages, made from the message table of Larkspen.\n";
    for (const TMessage& m : Table) {
        // Each entry opens with a line feed, which, together with the text's own final line end,
        // leaves an empty line between entries.
        out += "\n-- ";
        out += m.MessageId;
        out += "\nSubject: ";
        out += m.Subject;
        out += "\nDefined-By: Quelmar\n\n";
        out += WithLineFeeds(
            ReplaceInsertions(m.Text, [](int n) { return "@QUELMAR_ARG" + std::to_string(n) + "@"; }));
    }
    return out;
}

} // namespace Quelmar::Larkspen
