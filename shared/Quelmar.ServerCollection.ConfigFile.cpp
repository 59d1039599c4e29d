#include "Quelmar.ServerCollection.ConfigFile.h"

#include <QFile>
#include <QHashFunctions>
#include <QScopedValueRollback>
#include <QStringConverter>
#include <QVarLengthArray>
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "AnsiCodePage.h"
#include "FileHelpers.h"
#include "Quelmar.Limits.h"
#include "RTLHelpers.h"

namespace Quelmar {

namespace {

struct TMarkedEncoding {
    TTextFileEncoding Encoding;
    QByteArrayView Mark;
    QStringConverter::Encoding Converter;
};

const TMarkedEncoding kMarkedEncodings[] = {
    {TTextFileEncoding::Utf16LE, "\xFF\xFE", QStringConverter::Utf16LE},
    {TTextFileEncoding::Utf16BE, "\xFE\xFF", QStringConverter::Utf16BE},
    {TTextFileEncoding::Utf8, "\xEF\xBB\xBF", QStringConverter::Utf8},
};

const TMarkedEncoding* MarkOf(const QByteArray& bytes) {
    // Every mark begins with a byte of 0xEF or above: nearly every file is judged by its first byte.
    if (bytes.isEmpty() || static_cast<unsigned char>(bytes.front()) < 0xEF) return nullptr;
    for (const TMarkedEncoding& e : kMarkedEncodings)
        if (bytes.startsWith(e.Mark)) return &e;
    return nullptr;
}

// Valid, and not starting with a second mark, which decoding a line alone would drop.
bool IsPackableUtf8(QByteArrayView body) {
    return body.isValidUtf8() && !body.startsWith("\xEF\xBB\xBF");
}

QString DecodeText(const QByteArray& bytes, TTextFileEncoding& encoding) {
    const TMarkedEncoding* e = MarkOf(bytes);
    encoding = e ? e->Encoding : TTextFileEncoding::Ansi;
    if (!e) return FromAnsi(bytes);
    // A second mark after the first is text and must survive a rewrite.
    QStringDecoder decoder(e->Converter, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(bytes).sliced(e->Mark.size()));
}

} // namespace

QByteArray TTextConfigFile::Encode(const QStringList& lines, TTextFileEncoding encoding) {
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    for (const TMarkedEncoding& e : kMarkedEncodings)
        if (e.Encoding == encoding) {
            QStringEncoder encoder(e.Converter);
            const QByteArray bytes = encoder.encode(text);
            return e.Mark.toByteArray() + bytes;
        }
    return ToAnsi(text);
}

void TTextConfigFile::Load() {
    LoadFrom(FFileName);
}

namespace {

thread_local const TTextConfigFile::TFolderScope* tFolderScope = nullptr;

// Without following links the file lies in a folder that other users write: it is read through the
// folder, by ReadFileAt, which also refuses a second name of the file.
QByteArray ReadConfigBytes(const QString& fileName, bool followLinks) {
    if (followLinks) return FileHelpers::ReadFile(fileName, true, Limits::MaxProfileBytes);
    if (tFolderScope)
        if (const QStringView name = tFolderScope->NameIn(fileName); !name.isEmpty())
            return FileHelpers::ReadFileAt(tFolderScope->Folder(), name, Limits::MaxProfileBytes, fileName);
    return FileHelpers::ReadFileAt(fileName, Limits::MaxProfileBytes);
}

} // namespace

QString TTextConfigFile::ReadText(const QString& fileName, bool followLinks, TTextFileEncoding& encoding) {
    return DecodeText(ReadConfigBytes(fileName, followLinks), encoding);
}

TTextConfigFile::TFolderScope::TFolderScope(const QString& folder)
    : FFolder(FileHelpers::OpenFolder(folder)),
      FPrefix(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')), FOuter(tFolderScope) {
    tFolderScope = this;
}

TTextConfigFile::TFolderScope::~TFolderScope() {
    tFolderScope = FOuter;
    if (FFolder >= 0) ::close(FFolder);
}

QStringView TTextConfigFile::TFolderScope::NameIn(const QString& path) const {
    if (FFolder < 0 || path.size() <= FPrefix.size() || !path.startsWith(FPrefix)) return {};
    const QStringView name = QStringView(path).sliced(FPrefix.size());
    return name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..")
               ? QStringView()
               : name;
}

void TTextConfigFile::LoadFrom(const QString& fileName) {
    QByteArray bytes = ReadConfigBytes(fileName, FFollowLinks);
    const TMarkedEncoding* mark = MarkOf(bytes);
    const TTextFileEncoding encoding = mark ? mark->Encoding : TTextFileEncoding::Ansi;
    const qsizetype markSize = mark ? mark->Mark.size() : 0;
    // Both packed encodings keep CR, LF and every other ASCII character as one byte of its own, so lines
    // split on the bytes as on the decoded text. UTF-8 only when valid, so that no broken sequence reads
    // differently once cut at a line end.
    if (FKeepPacked &&
        (encoding == TTextFileEncoding::Ansi ||
         (encoding == TTextFileEncoding::Utf8 && IsPackableUtf8(QByteArrayView(bytes).sliced(markSize))))) {
        SetPacked(QByteArrayView(bytes).sliced(markSize), encoding);
    } else {
        TTextFileEncoding decoded;
        FProperties = MultiLineToArray(DecodeText(bytes, decoded));
        DropPacked();
    }
    FEncoding = encoding;
    FChanged = false;
}

namespace {

// Runs of lines that files share, by their bytes. The table holds them weakly: a run is freed with the
// last file that uses it, and takes its entry with it.
class TSharedRuns {
public:
    static TSharedRuns& Instance() {
        // Never destroyed: files that outlive the program's statics still give their runs back here.
        static auto* const runs = new TSharedRuns;
        return *runs;
    }

    std::shared_ptr<const TPackedRun> Get(QByteArrayView bytes, const std::uint32_t* starts,
                                          std::size_t count) {
        const std::string_view key(bytes.data(), std::size_t(bytes.size()));
        std::lock_guard lock(FLock);
        if (const auto found = FRuns.find(key); found != FRuns.end())
            if (auto run = found->second.Weak.lock()) return run;
        // The lines' starts counted from the first.
        auto* const made =
            new TPackedRun{bytes.toByteArray(), std::vector<std::uint32_t>(starts, starts + count)};
        for (std::uint32_t& start : made->Starts)
            start -= starts[0];
        std::shared_ptr<const TPackedRun> run(made, [](const TPackedRun* gone) {
            Instance().Forget(gone);
            delete gone;
        });
        // An entry whose run is on its way out is replaced; its deleter then leaves this one alone.
        FRuns.erase(key);
        FRuns.emplace(std::string_view(made->Bytes.constData(), std::size_t(made->Bytes.size())),
                      TEntry{made, run});
        return run;
    }

private:
    void Forget(const TPackedRun* run) {
        std::lock_guard lock(FLock);
        const auto found =
            FRuns.find(std::string_view(run->Bytes.constData(), std::size_t(run->Bytes.size())));
        if (found != FRuns.end() && found->second.Run == run) FRuns.erase(found);
    }

    struct TEntry {
        const TPackedRun* Run;
        std::weak_ptr<const TPackedRun> Weak;
    };
    // Qt's hash of bytes runs on the processor's AES unit where it has one: a block of a few kilobytes
    // is hashed at every load, in a fraction of the time the standard library's hash takes.
    struct THash {
        std::size_t operator()(std::string_view bytes) const {
            return qHashBits(bytes.data(), bytes.size(), QHashSeed::globalSeed());
        }
    };
    std::mutex FLock;
    // Keyed by the run's own bytes, which live as long as its entry.
    std::unordered_map<std::string_view, TEntry, THash> FRuns;
};

// Inline blocks shorter than this stay with the file's other lines: sharing them would save less than
// it costs.
constexpr qsizetype MinSharedBlockBytes = 256;

// The bytes of a line without its break and the blanks at either end.
QByteArrayView TrimmedLine(QByteArrayView line) {
    qsizetype b = 0, e = line.size();
    while (e > b && (line[e - 1] == '\r' || line[e - 1] == '\n'))
        --e;
    while (b < e && (line[b] == ' ' || line[b] == '\t'))
        ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t'))
        --e;
    return line.sliced(b, e - b);
}

// The tag of a line that opens an inline block ("<ca>" gives "ca"), else an empty view.
QByteArrayView OpeningTag(QByteArrayView line) {
    const QByteArrayView t = TrimmedLine(line);
    if (t.size() < 3 || t.front() != '<' || t.back() != '>') return {};
    const QByteArrayView tag = t.sliced(1, t.size() - 2);
    for (const char c : tag)
        if (c == '/' || c == '<' || c == '>' || c == ' ' || c == '\t') return {};
    return tag;
}

bool ClosesBlock(QByteArrayView line, QByteArrayView tag) {
    const QByteArrayView t = TrimmedLine(line);
    return t.size() >= tag.size() + 3 && t.startsWith("</") && t.sliced(2, tag.size()) == tag &&
           t[tag.size() + 2] == '>';
}

} // namespace

void TTextConfigFile::SetPacked(QByteArrayView bytes, TTextFileEncoding encoding) {
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    // Gathered in a buffer that this thread keeps from file to file (room for a line at every byte),
    // then copied once at their count.
    thread_local std::vector<std::uint32_t> buffer;
    std::vector<std::uint32_t>& kept = buffer;
    if (kept.size() <= std::size_t(size)) kept.resize(std::size_t(size) + 1);
    std::uint32_t* const starts = kept.data();
    std::size_t count = 0;
    if (size > 0) starts[count++] = 0;
    // A line ends at every LF, and at every CR that no LF follows; the next starts after it, if anything
    // is left.
    const auto lineEnd = [&](qsizetype at) {
        if (at + 1 < size) starts[count++] = std::uint32_t(at + 1);
    };
    qsizetype i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time: masks of their CR and LF, then each line end among them in order.
    const __m128i crs = _mm_set1_epi8('\r'), lfs = _mm_set1_epi8('\n');
    for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const auto lf = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lfs)));
        const auto cr = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, crs)));
        const unsigned lfAfter = lf >> 1 | (i + 16 < size && data[i + 16] == '\n' ? 1u << 15 : 0u);
        for (unsigned ends = lf | (cr & ~lfAfter); ends != 0; ends &= ends - 1)
            lineEnd(i + std::countr_zero(ends));
    }
#endif
    for (; i < size; ++i)
        if (data[i] == '\n' || (data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n'))) lineEnd(i);
    FProperties.clear();
    DropPacked();
    if (count == 0) return;

    // Cut at line starts only, so that no line spans the file's own bytes and a block. One pass: a block
    // runs from its opening line to the first line that closes its tag, and what lies inside is passed
    // over; a block never closed ends the search.
    const auto startOf = [&](std::size_t line) { return line < count ? starts[line] : std::uint32_t(size); };
    const auto lineBytes = [&](std::size_t line) {
        return bytes.sliced(startOf(line), startOf(line + 1) - startOf(line));
    };
    struct TLines {
        std::size_t First, End;
    };
    QVarLengthArray<TLines, 4> blocks;
    qsizetype blockBytes = 0;
    std::size_t blockLines = 0;
    // Only a line holding "<" opens or closes a block: the lines between are passed over in one search.
    const auto nextWithBracket = [&](std::size_t line) -> std::size_t {
        if (line >= count) return count;
        const void* found = std::memchr(data + starts[line], '<', std::size_t(size - starts[line]));
        if (!found) return count;
        const auto offset = std::uint32_t(static_cast<const char*>(found) - data);
        return std::size_t(std::upper_bound(starts + line, starts + count, offset) - starts) - 1;
    };
    for (std::size_t line = nextWithBracket(0); line < count; line = nextWithBracket(line + 1)) {
        const QByteArrayView tag = OpeningTag(lineBytes(line));
        if (tag.isEmpty()) continue;
        std::size_t last = nextWithBracket(line + 1);
        while (last < count && !ClosesBlock(lineBytes(last), tag))
            last = nextWithBracket(last + 1);
        if (last == count) break;
        if (const qsizetype length = startOf(last + 1) - startOf(line); length >= MinSharedBlockBytes) {
            blocks.append({line, last + 1});
            blockBytes += length;
            blockLines += last + 1 - line;
        }
        line = last;
    }

    FBytes = QByteArray(size - blockBytes, Qt::Uninitialized);
    FStarts.reserve(count - blockLines);
    FBlocks.reserve(std::size_t(blocks.size()));
    char* own = FBytes.data();
    std::uint32_t linesThrough = 0;
    const auto addOwn = [&](std::size_t from, std::size_t to) {
        if (from == to) return;
        const std::uint32_t base = startOf(from), at = std::uint32_t(own - FBytes.constData());
        for (std::size_t line = from; line < to; ++line)
            FStarts.push_back(starts[line] - base + at);
        std::memcpy(own, data + base, startOf(to) - base);
        own += startOf(to) - base;
    };
    std::size_t from = 0;
    for (const TLines& block : blocks) {
        addOwn(from, block.First);
        linesThrough += std::uint32_t(block.End - block.First);
        FBlocks.push_back({TSharedRuns::Instance().Get(
                               bytes.sliced(startOf(block.First), startOf(block.End) - startOf(block.First)),
                               starts + block.First, block.End - block.First),
                           std::uint32_t(block.First), linesThrough});
        from = block.End;
    }
    addOwn(from, count);
    FPackedLines = std::uint32_t(count);
    FEncoding = encoding;
}

void TTextConfigFile::DropPacked() {
    FBytes = QByteArray();
    std::vector<std::uint32_t>().swap(FStarts);
    std::vector<TBlockRef>().swap(FBlocks);
    FPackedLines = 0;
}

qsizetype TTextConfigFile::NextPackedLineWith(qsizetype index, char c) const {
    // Of the lines [from, to) of the bytes, the first that holds the byte, else -1.
    const auto search = [c](const QByteArray& bytes, const std::vector<std::uint32_t>& starts,
                            std::size_t from, std::size_t to) -> qsizetype {
        const std::uint32_t begin = starts[from];
        const std::size_t end = to < starts.size() ? starts[to] : std::size_t(bytes.size());
        const auto* found = static_cast<const char*>(std::memchr(bytes.constData() + begin, c, end - begin));
        if (!found) return -1;
        const auto offset = std::uint32_t(found - bytes.constData());
        return (std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    };
    // In the file's order: the block the line lies in, if any, then own lines up to the next block, that
    // block, and so on.
    auto next = BlockAfter(index);
    for (;;) {
        const std::uint32_t before = next == FBlocks.begin() ? 0 : next[-1].LinesThrough;
        if (next != FBlocks.begin()) {
            const TBlockRef& block = next[-1];
            const auto lines = qsizetype(block.Run->Starts.size());
            if (index < qsizetype(block.FirstLine) + lines) {
                const qsizetype at =
                    search(block.Run->Bytes, block.Run->Starts, std::size_t(index - block.FirstLine), lines);
                if (at >= 0) return block.FirstLine + at;
                index = block.FirstLine + lines;
                continue;
            }
        }
        const auto ownFrom = std::size_t(index - before);
        const std::size_t ownTo = next == FBlocks.end() ? FStarts.size() : next->FirstLine - before;
        if (ownFrom < ownTo)
            if (const qsizetype at = search(FBytes, FStarts, ownFrom, ownTo); at >= 0) return before + at;
        if (next == FBlocks.end()) return LineCount();
        index = next->FirstLine;
        ++next;
    }
}

QString TTextConfigFile::DecodePacked(QByteArrayView bytes) const {
    return FEncoding == TTextFileEncoding::Utf8 ? QString::fromUtf8(bytes) : FromAnsi(bytes);
}

QString TTextConfigFile::LineAt(qsizetype index) const {
    return Packed() ? DecodePacked(PackedLine(index)) : FProperties.at(index);
}

QStringList TTextConfigFile::Lines() const {
    if (!Packed()) return FProperties;
    QStringList lines;
    lines.reserve(LineCount());
    for (qsizetype i = 0; i < LineCount(); ++i)
        lines << LineAt(i);
    return lines;
}

void TTextConfigFile::ShareBytes(const TTextConfigFile& other) {
    // The same bytes are cut at the same lines.
    if (!Packed() || !other.Packed() || FEncoding != other.FEncoding || FBytes != other.FBytes ||
        FBlocks.size() != other.FBlocks.size())
        return;
    for (std::size_t b = 0; b < FBlocks.size(); ++b)
        if (FBlocks[b].FirstLine != other.FBlocks[b].FirstLine ||
            (FBlocks[b].Run != other.FBlocks[b].Run && FBlocks[b].Run->Bytes != other.FBlocks[b].Run->Bytes))
            return;
    FBytes = other.FBytes;
    FBlocks = other.FBlocks;
}

void TTextConfigFile::Unpack() {
    if (!Packed()) return;
    FProperties = Lines();
    DropPacked();
}

void TTextConfigFile::SetText(const QString& text, TTextFileEncoding encoding) {
    FEncoding = encoding;
    SetLines(MultiLineToArray(text));
}

void TTextConfigFile::Save() {
    if (!FChanged) return;
    Unpack();
    QStringList lines = FSaveFilter ? FSaveFilter(FProperties, FEncoding) : FProperties;
    const QByteArray bytes = Encode(lines, FEncoding);
    if (FScratch)
        FileHelpers::ReplaceScratchFile(FFileName, bytes);
    else
        FileHelpers::ReplaceFile(FFileName, bytes);
    FProperties = std::move(lines);
    FChanged = false;
}

void TTextConfigFile::SetFileName(const QString& fileName) {
    // Read first and look at the path only when that fails: a catalogue sets thousands of names, each of
    // an existing file. Nothing there, or a folder, keeps the lines.
    try {
        if (!fileName.isEmpty()) LoadFrom(fileName);
    } catch (const EFOpenError&) {
        struct stat st {};
        if (::stat(QFile::encodeName(fileName).constData(), &st) == 0 && !S_ISDIR(st.st_mode)) throw;
    }
    FFileName = fileName;
}

void TTextConfigFile::SetAutoSave(bool value) {
    if (value == FAutoSave) return;
    FAutoSave = value;
    if (FChanged) Save();
}

void TTextConfigFile::MarkChanged() {
    Unpack();
    FChanged = true;
    if (FAutoSave && !FSaveDeferred) Save();
}

bool TTextConfigFile::ParamExists(const QString& name) const {
    return FindParamLineIndex(name) >= 0;
}

QString TTextConfigFile::GetParam(const QString& name) const {
    return GetParamValue(GetParamLineIndex(name), name);
}

void TTextConfigFile::SetParam(const QString& name, const QString& value) {
    {
        const QScopedValueRollback defer(FSaveDeferred, true);
        SetParamValue(FindParamLineIndex(name), name, value);
    }
    MarkChanged();
}

void TTextConfigFile::DeleteParam(const QString& name) {
    const int index = FindParamLineIndex(name);
    if (index < 0) return;
    Unpack();
    FProperties.removeAt(index);
    MarkChanged();
}

void TTextConfigFile::RawAppend(const QString& lines) {
    if (lines.isEmpty()) return;
    Unpack();
    FProperties.append(lines);
    MarkChanged();
}

void TTextConfigFile::SetLines(const QStringList& lines) {
    DropPacked();
    FProperties = lines;
    MarkChanged();
}

bool TTextConfigFile::FindParam(const QString& name, QString& value, int& lineIndex) const {
    value.clear();
    lineIndex = FindParamLineIndex(name);
    if (lineIndex < 0) return false;
    value = GetParamValue(lineIndex, name);
    return true;
}

int TTextConfigFile::GetParamLineIndex(const QString& name) const {
    const int index = FindParamLineIndex(name);
    if (index < 0) throw Exception(QStringLiteral("Parameter '%1' not found").arg(name));
    return index;
}

int TTextConfigFile::FindParamLineIndex(const QString& name) const {
    if (name.isEmpty()) return -1;
    for (int i = 0; i < LineCount(); ++i)
        if (ParamMatches(i, name)) return i;
    return -1;
}

bool TTextConfigFile::ParamMatches(int lineIndex, const QString& name) const {
    return InList(lineIndex) && NamePart(LineAt(lineIndex)).compare(name, Qt::CaseInsensitive) == 0;
}

QString TTextConfigFile::GetParamValue(int lineIndex, const QString& name) const {
    const int index = InList(lineIndex) ? lineIndex : IndexOfName(name);
    if (index < 0) return QString();
    const QString line = LineAt(index);
    const qsizetype separator = line.indexOf(FSeparator);
    return separator < 0 ? QString() : line.mid(separator + 1);
}

void TTextConfigFile::SetParamValue(int lineIndex, const QString& name, const QString& value) {
    Unpack();
    const int index = InList(lineIndex) ? lineIndex : IndexOfName(name);
    if (value.isEmpty()) {
        if (index >= 0) FProperties.removeAt(index);
    } else if (index >= 0)
        FProperties[index] = NamePart(FProperties.at(index)) + FSeparator + value;
    else
        FProperties.append(name + FSeparator + value);
    MarkChanged();
}

QString TTextConfigFile::NamePart(const QString& line) const {
    const qsizetype separator = line.indexOf(FSeparator);
    return separator < 0 ? QString() : line.left(separator);
}

int TTextConfigFile::IndexOfName(const QString& name) const {
    // Only lines with a separator have a name here, so an empty name never picks a comment line.
    for (int i = 0; i < LineCount(); ++i) {
        const QString line = LineAt(i);
        if (line.contains(FSeparator) && NamePart(line).compare(name, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

} // namespace Quelmar
