#pragma once
// Larkspen: the service's event-log message table, and its journald catalogue. The table is data only; the
// service's journald writer takes each entry's text and MESSAGE_ID from here, and the install writes the
// catalogue so that "journalctl -x" explains the entries.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace Quelmar::Larkspen {

// The table's language (US English).
inline constexpr std::uint16_t MessageLanguage = 0x409;

struct TMessage {
    std::uint32_t Id;
    std::string_view MessageId; // journald MESSAGE_ID: 32 lower-case hex digits, fixed for good
    std::string_view Subject;   // the catalogue's Subject line
    std::string_view Text; // UTF-8; %1 to %99 are insertion points, "%%" a percent sign, CR LF ends lines
};

// Every entry, in the order of their ids.
std::span<const TMessage> MessageTable();
// The entry with the id, or null.
const TMessage* FindMessage(std::uint32_t id);

// The text with each insertion point %n replaced by insert(n) and "%%" by "%". Inserted text is not scanned
// again, so an insertion string that holds "%1" stays as it is.
std::string ReplaceInsertions(std::string_view text, const std::function<std::string(int n)>& insert);

// The table in journald's catalogue format: per entry "-- <MESSAGE_ID>", the Subject line,
// "Defined-By: Quelmar", an empty line and the text with LF line ends, each %n written as @QUELMAR_ARGn@.
std::string JournalCatalogue();

} // namespace Quelmar::Larkspen
