#pragma once
// The IPv4 address value used for server, public and local addresses, DNS servers and firewall rules.

#include <QString>
#include <cstdint>

namespace Quelmar {

// A 32-bit address in host order, first octet most significant: a.b.c.d has Raw = a<<24 | b<<16 | c<<8 | d,
// so B0 = a and B3 = d. Every 32-bit value is an address; 0 is 0.0.0.0.
class IPv4 {
public:
    constexpr IPv4() = default;
    // Parses dotted text; EConvertError "'<text>' is not a valid IP address" when TryParse refuses it.
    IPv4(const QString& text);
    IPv4(const char* text) : IPv4(QString::fromUtf8(text)) {}
    constexpr IPv4(std::uint32_t raw) : FRawIP(raw) {}
    constexpr IPv4(std::int32_t raw) : FRawIP(static_cast<std::uint32_t>(raw)) {}

    // Surrounding blanks and control characters are ignored; parts are separated by "." or by blanks,
    // a part may stand in double quotes; exactly four decimal parts of at most 255. Writes result only on
    // success.
    static bool TryParse(const QString& text, IPv4& result);
    static bool IsValid(const QString& text);
    static constexpr IPv4 Zero() { return IPv4(); }
    static constexpr IPv4 LocalHost() { return IPv4(std::uint32_t(0x7F000001)); }
    // The first dotted address in the text whose four groups are 0..255, exactly as written (leading zeros
    // kept); groups run into by other digits do not count. Empty when there is none.
    static QString FindInString(const QString& text);

    // "a.b.c.d" in decimal without leading zeros.
    QString ToString() const;
    // The bytes in reverse order: converts between host and network order.
    constexpr IPv4 Reverse() const {
        return IPv4(std::uint32_t((FRawIP >> 24) | ((FRawIP >> 8) & 0xFF00u) | ((FRawIP << 8) & 0xFF0000u) |
                                  (FRawIP << 24)));
    }

    constexpr std::int32_t Raw() const { return static_cast<std::int32_t>(FRawIP); }
    constexpr std::uint8_t B0() const { return std::uint8_t(FRawIP >> 24); }
    constexpr std::uint8_t B1() const { return std::uint8_t(FRawIP >> 16); }
    constexpr std::uint8_t B2() const { return std::uint8_t(FRawIP >> 8); }
    constexpr std::uint8_t B3() const { return std::uint8_t(FRawIP); }

    friend constexpr bool operator==(IPv4 a, IPv4 b) { return a.FRawIP == b.FRawIP; }

private:
    std::uint32_t FRawIP = 0;
};

} // namespace Quelmar
