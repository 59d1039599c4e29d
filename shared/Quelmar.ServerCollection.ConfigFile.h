#pragma once
// Plain-text configuration files handed to outside programs, edited one parameter at a time while every
// other line, comment and blank line stays as it was.

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Exceptions.h"

namespace Quelmar {

// How a text file is encoded on disk; it is written back the same way. Ansi (windows-1252, no mark) is
// the form of a file without a byte-order mark and of a new file.
enum class TTextFileEncoding { Ansi, Utf8, Utf16LE, Utf16BE };

// Whole lines of files kept as bytes, the same in each: their bytes with the line breaks, and where each
// line starts in them. Never changed once made, so several files and threads read one run at once.
struct TPackedRun {
    QByteArray Bytes;
    std::vector<std::uint32_t> Starts;
};

// A file of name=value lines, held in memory as one entry per line. Names are compared without regard to
// case and are not trimmed ("cert = x" has the name "cert "). Every line is written with CR LF after it.
// Not thread-safe: an instance belongs to one thread at a time.
class TTextConfigFile {
public:
    TTextConfigFile() = default;
    virtual ~TTextConfigFile() = default; // pending changes are not written
    TTextConfigFile(const TTextConfigFile&) = delete;
    TTextConfigFile& operator=(const TTextConfigFile&) = delete;

    // Reads FileName into the lines (encoding from the byte-order mark) and clears Changed. A missing or
    // unreadable file, or one over Limits::MaxProfileBytes, raises EFOpenError or EReadError, leaving
    // everything as it was.
    void Load();
    // Reads the lines (and the encoding) of another file and clears Changed; FileName stays. Raises as Load.
    void LoadFrom(const QString& fileName);
    // While one lives, the files directly inside its folder that this thread loads without following
    // links are opened through one descriptor of the folder, not by walking their whole path each time:
    // a catalogue loads thousands of them. Errors name the path as before. A folder that cannot be
    // opened (a link to one included) leaves loading as it is.
    class TFolderScope {
    public:
        explicit TFolderScope(const QString& folder);
        ~TFolderScope();
        TFolderScope(const TFolderScope&) = delete;
        TFolderScope& operator=(const TFolderScope&) = delete;
        // The name inside the folder when the path lies directly in it, else an empty text.
        QStringView NameIn(const QString& path) const;
        int Folder() const { return FFolder; }

    private:
        int FFolder;
        QString FPrefix; // the folder's path with one "/" at its end
        const TFolderScope* FOuter;
    };
    // The text of a file as LoadFrom reads it, before it is split into lines.
    static QString ReadText(const QString& fileName, bool followLinks, TTextFileEncoding& encoding);
    // Takes the lines of a text and the encoding to write them in, and marks the file changed.
    void SetText(const QString& text, TTextFileEncoding encoding);
    // Writes the lines when Changed is set (the file is replaced atomically), then clears Changed. A
    // failure raises EFCreateError or EWriteError and keeps Changed set.
    void Save();
    // The bytes of the lines as a save writes them.
    static QByteArray Encode(const QStringList& lines, TTextFileEncoding encoding);

    // Runs at every save with the lines about to be written and their encoding, and returns the lines to
    // write instead; they become the file's lines. When it raises, nothing is written and the exception
    // reaches the caller of the save (or of the change that saved).
    using TSaveFilter = std::function<QStringList(const QStringList& lines, TTextFileEncoding encoding)>;
    void SetSaveFilter(TSaveFilter filter) { FSaveFilter = std::move(filter); }

    const QString& FileName() const { return FFileName; }
    // Loads the file when one exists at the path. Otherwise the lines held stay, and the next save creates
    // the file there: a template is loaded and saved under another name this way. When loading fails the
    // file name stays the old one too.
    void SetFileName(const QString& fileName);
    // A scratch file is written without being synced to the disk (FileHelpers::ReplaceScratchFile).
    void SetScratch(bool value) { FScratch = value; }
    bool AutoSave() const { return FAutoSave; }
    // With automatic saving every change is written at once. Switching it either way writes pending
    // changes.
    void SetAutoSave(bool value);
    bool Changed() const { return FChanged; }
    // Whether loading reads through a symbolic link (the default). A profile in a folder that other users
    // write is read only when it is a file itself, with no second name (FileHelpers::ReadFileAt).
    bool FollowLinks() const { return FFollowLinks; }
    void SetFollowLinks(bool value) { FFollowLinks = value; }
    QChar NameValueSeparator() const { return FSeparator; }
    void SetNameValueSeparator(QChar separator) { FSeparator = separator; }
    TTextFileEncoding Encoding() const { return FEncoding; }
    QStringList Lines() const;
    // When this file and the other are both kept as the same bytes, this one takes the other's copy of
    // them instead of its own: what a reload reads again of an unchanged profile then costs nothing. The
    // other file is only read.
    void ShareBytes(const TTextConfigFile& other);

    bool ParamExists(const QString& name) const;
    // The value of the named parameter; raises Exception "Parameter '<name>' not found" when absent.
    QString GetParam(const QString& name) const;
    // Sets the value (appending a line when absent) and marks the file changed, even when the value was
    // the same.
    void SetParam(const QString& name, const QString& value);
    // Removes the first line of the parameter, when there is one.
    void DeleteParam(const QString& name);
    // Appends the text as one more entry; a text of several lines becomes several lines in the file.
    void RawAppend(const QString& lines);
    // Replaces every line and marks the file changed.
    void SetLines(const QStringList& lines);

    // The line syntax, replaced by derived classes.
    virtual bool FindParam(const QString& name, QString& value, int& lineIndex) const;
    virtual int GetParamLineIndex(const QString& name) const;
    // -1 when absent or when the name is empty.
    virtual int FindParamLineIndex(const QString& name) const;
    virtual bool ParamMatches(int lineIndex, const QString& name) const;
    // For an index outside the lines, the value of the first line with that name.
    virtual QString GetParamValue(int lineIndex, const QString& name) const;
    // For an index outside the lines, the first line with that name, or a new line. An empty value removes
    // the line.
    virtual void SetParamValue(int lineIndex, const QString& name, const QString& value);

protected:
    bool InList(int lineIndex) const { return lineIndex >= 0 && lineIndex < LineCount(); }
    // Sets Changed and, with automatic saving, writes the file.
    void MarkChanged();

    // Keep a file that Load reads in windows-1252 or valid UTF-8 as its bytes and line starts until the
    // first change, instead of one decoded text per line: a catalogue holds thousands of profiles that
    // are read a few lines at a time and hardly ever changed. Reading lines does not unpack them, so
    // const operations stay safe from several threads.
    void SetKeepPacked(bool value) { FKeepPacked = value; }
    bool Packed() const { return FPackedLines != 0; }
    qsizetype LineCount() const { return Packed() ? qsizetype(FPackedLines) : FProperties.size(); }
    QString LineAt(qsizetype index) const;
    // The bytes of a line of the packed form, without its line break.
    QByteArrayView PackedLine(qsizetype index) const {
        if (!FBlocks.empty()) {
            const auto after = BlockAfter(index);
            if (after != FBlocks.begin()) {
                const TBlockRef& block = after[-1];
                const TPackedRun& run = *block.Run;
                if (index - qsizetype(block.FirstLine) < qsizetype(run.Starts.size()))
                    return LineIn(run.Bytes, run.Starts, index - block.FirstLine);
                index -= block.LinesThrough;
            }
        }
        return LineIn(FBytes, FStarts, index);
    }
    // The first packed line from index on that holds the byte, else LineCount(): one search over the
    // bytes instead of a look at every line.
    qsizetype NextPackedLineWith(qsizetype index, char c) const;
    QString DecodePacked(QByteArrayView bytes) const;
    // Turns the packed form into FProperties; every change calls it first.
    void Unpack();

    // The lines, when not packed.
    QStringList FProperties;

private:
    void SetPacked(QByteArrayView bytes, TTextFileEncoding encoding);
    void DropPacked();

    // The packed form: the file's own bytes after the byte-order mark and where each of their lines
    // starts. Each large inline block ("<ca>" to "</ca>") lies apart, held once in the process for every
    // file with the same bytes there: a provider's profiles mostly repeat one certificate and one key.
    QByteArray FBytes;
    std::vector<std::uint32_t> FStarts;
    struct TBlockRef {
        std::shared_ptr<const TPackedRun> Run;
        std::uint32_t FirstLine;    // of the file
        std::uint32_t LinesThrough; // in this block and those before it
    };
    std::vector<TBlockRef> FBlocks;
    std::uint32_t FPackedLines = 0;
    // The first block that begins after the line. Searched, not walked: a large file may hold thousands.
    std::vector<TBlockRef>::const_iterator BlockAfter(qsizetype index) const {
        return std::upper_bound(
            FBlocks.begin(), FBlocks.end(), index,
            [](qsizetype line, const TBlockRef& block) { return line < qsizetype(block.FirstLine); });
    }
    static QByteArrayView LineIn(const QByteArray& bytes, const std::vector<std::uint32_t>& starts,
                                 qsizetype index) {
        const auto at = std::size_t(index);
        const char* const data = bytes.constData();
        const qsizetype start = starts[at];
        qsizetype end = at + 1 < starts.size() ? qsizetype(starts[at + 1]) : bytes.size();
        // A line holds no CR or LF of its own: what the range ends with is its line break.
        while (end > start && (data[end - 1] == '\r' || data[end - 1] == '\n'))
            --end;
        return QByteArrayView(data + start, end - start);
    }
    bool FKeepPacked = false;
    QString NamePart(const QString& line) const;
    int IndexOfName(const QString& name) const;

    QString FFileName;
    bool FAutoSave = false;
    bool FScratch = false;
    bool FChanged = false;
    // Set while SetParam runs, so that one change is written once.
    bool FSaveDeferred = false;
    bool FFollowLinks = true;
    QChar FSeparator = QLatin1Char('=');
    TTextFileEncoding FEncoding = TTextFileEncoding::Ansi;
    TSaveFilter FSaveFilter;
};

} // namespace Quelmar
