#pragma once
// IP2Location type-5 database files made by the tests.

#include <QByteArray>
#include <QtEndian>
#include <bit>
#include <cstdint>
#include <vector>

#include "IPHelpers.h"

namespace Quelmar::Testing {

inline std::uint32_t Addr(const char* text) {
    return static_cast<std::uint32_t>(IPv4(text).Raw());
}

struct TRange {
    std::uint32_t From;
    QByteArray Code;
    float Lat, Long; // degrees
};

inline void Put32(QByteArray& b, qsizetype at, std::uint32_t v) {
    qToLittleEndian(v, b.data() + at);
}

// Where the parts of a generated database lie.
struct TLayout {
    qsizetype Rows = 0, Index = 0, Strings = 0;
};

// A type-5 database of the ranges (ascending; the last ends at 255.255.255.255, which a closing row starts):
// header, IPv4 index (when asked), rows, country strings.
inline QByteArray BuildDatabase(const std::vector<TRange>& ranges, bool withIndex,
                                TLayout* layout = nullptr) {
    const int columns = 6;
    const qsizetype rowSize = columns * 4, rowCount = qsizetype(ranges.size()) + 1;
    TLayout l;
    l.Index = 64;
    l.Rows = withIndex ? l.Index + 65536 * 8 : l.Index;
    l.Strings = l.Rows + rowCount * rowSize;
    QByteArray b(l.Strings, '\0');
    b[0] = 5;
    b[1] = columns;
    b[2] = 24, b[3] = 1, b[4] = 1;
    Put32(b, 5, std::uint32_t(rowCount));
    Put32(b, 9, std::uint32_t(l.Rows + 1));
    Put32(b, 21, withIndex ? std::uint32_t(l.Index + 1) : 0);
    for (qsizetype i = 0; i < rowCount; ++i) {
        const qsizetype row = l.Rows + i * rowSize;
        if (i == rowCount - 1) {
            Put32(b, row, 0xFFFFFFFFu);
            continue;
        }
        const TRange& r = ranges[std::size_t(i)];
        Put32(b, row, r.From);
        Put32(b, row + 4, std::uint32_t(b.size()));
        Put32(b, row + 16, std::bit_cast<std::uint32_t>(r.Lat));
        Put32(b, row + 20, std::bit_cast<std::uint32_t>(r.Long));
        b.append(char(r.Code.size())).append(r.Code);
        b.append(char(7)).append("Country");
    }
    if (withIndex) {
        // Each entry: the rows holding the first and the last address of its block.
        auto rowOf = [&ranges](std::uint32_t a) {
            std::uint32_t row = 0;
            for (std::size_t i = 0; i < ranges.size(); ++i)
                if (ranges[i].From <= a) row = std::uint32_t(i);
            return row;
        };
        for (std::uint32_t key = 0; key < 65536; ++key) {
            Put32(b, l.Index + key * 8, rowOf(key << 16));
            Put32(b, l.Index + key * 8 + 4, rowOf(key << 16 | 0xFFFF));
        }
    }
    if (layout) *layout = l;
    return b;
}

} // namespace Quelmar::Testing
