/*
 * Turns what is known of an SPE file and its acquisition into one JSON document, either as a
 * QJsonDocument or as text handed to a sink piece by piece. Both routes take every member but
 * "frameMetadata" from metadataRoot, and both draw the frames' entries from forEachFrame, which
 * reads the metadata bytes in batches. The tree route decodes a frame with frameEntry, the text
 * route with EntryText, which mimics Qt's formatting; a change to one has to be made in the other,
 * or the two outputs differ. For a file read by its footer, metadataFromFooter fills the input,
 * and frameMetaLayout tells where a frame's metadata lies and which block decodes it. That layout
 * points into the footer, so the footer has to outlive the input and whatever is built from it.
 */
#include "spe/metadata.h"

#include "spe/acquisition.h"
#include "spe/calibration.h"
#include "spe/framefields.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// A name that occurs once gives a string, one that repeats gives an array in file order: a=1, b=2,
// a=3 becomes {"a": ["1", "3"], "b": "2"}.
QJsonObject textsObject(const FooterTexts &texts)
{
    QJsonObject object;
    for (const auto &[name, text] : texts) {
        const QJsonValue seen = object.value(name);
        if (seen.isUndefined()) {
            object.insert(name, text);
        } else {
            // The first repeat wraps the string already stored into a list; later repeats find the
            // list and extend it.
            QJsonArray list = seen.isArray() ? seen.toArray() : QJsonArray{seen};
            list.append(text);
            object.insert(name, list);
        }
    }
    return object;
}

// Needs eight readable bytes at p, which need not be aligned. A 64-bit integer stays an integer
// and does not pass through a double, which would round it above 2^53.
QJsonValue entryValue(const FooterMetaItem &item, const unsigned char *p)
{
    if (item.type == MetaType::Int64)
        return qFromLittleEndian<qint64>(p);
    return qFromLittleEndian<double>(p);
}

// Divides the stored ticks by the item's ticks per second: 2500000 ticks at a resolution of
// 1000000 give 2.5.
double seconds(const FooterMetaItem &item, const unsigned char *p)
{
    const double ticks = item.type == MetaType::Int64 ? double(qFromLittleEndian<qint64>(p))
                                                      : qFromLittleEndian<double>(p);
    return ticks / item.resolution;
}

// Decodes one frame by walking the block's items in order, since an item's place is the sum of the
// sizes before it. size must be the sum of the whole block; fewer bytes than that give null rather
// than a partly filled object.
QJsonValue frameEntry(const FooterMetaBlock &block, const QByteArray &bytes, quint64 size)
{
    if (quint64(bytes.size()) < size)
        return QJsonValue::Null;
    QJsonObject entry;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    for (const FooterMetaItem &item : block.items) {
        if (const FrameFieldTraits *field = frameFieldOf(item.field)) {
            const QLatin1StringView key(field->sidecarKey);
            if (field->kind == FrameFieldKind::Seconds) {
                entry.insert(key, seconds(item, p));
                // Only the first time stamp with an absolute time sets this key; later ones leave
                // it as it is. EntryText keeps the same rule.
                if (!item.absoluteTime.isEmpty() && !entry.contains(QLatin1StringView("absoluteTime")))
                    entry.insert(QLatin1StringView("absoluteTime"), item.absoluteTime);
            } else {
                entry.insert(key, entryValue(item, p));
            }
        }
        // Items whose field is not known are skipped but still counted, or every later item would
        // be read from the wrong place.
        p += item.bytes;
    }
    return entry;
}

// An empty text leaves its key out, so a reader can tell a missing moment from a stored one.
void insertMoment(QJsonObject *object, const QString &local, const QString &utc)
{
    if (!local.isEmpty())
        object->insert(QLatin1StringView("localDateTime"), local);
    if (!utc.isEmpty())
        object->insert(QLatin1StringView("utcDateTime"), utc);
}

}  // namespace

// A code without traits gives null; the numeric code stands beside it in the document, so nothing
// is lost.
QJsonValue dataTypeName(quint16 code)
{
    const ValueTraits *type = traitsOfCode(code);
    return type ? QJsonValue(QLatin1StringView(type->name)) : QJsonValue(QJsonValue::Null);
}

// An empty result has two meanings that *reason separates: it stays empty when the footer names no
// metadata format, and says what is wrong when a format is named but cannot be used. reason must
// not be null. The result's block points into footer.metaBlocks.
std::optional<FrameMetaLayout> frameMetaLayout(const Footer &footer, QString *reason)
{
    const FooterFrame &frame = footer.frame;
    reason->clear();
    if (frame.metaFormat.isEmpty())
        return std::nullopt;
    const FooterMetaBlock *block = nullptr;
    // Should two blocks carry the same id, the first one is taken.
    for (const FooterMetaBlock &candidate : footer.metaBlocks) {
        if (candidate.id == frame.metaFormat) {
            block = &candidate;
            break;
        }
    }
    if (!block) {
        *reason = QStringLiteral("the footer has no metadata block \"%1\"").arg(frame.metaFormat);
        return std::nullopt;
    }
    if (!block->error.isEmpty()) {
        *reason = block->error;
        return std::nullopt;
    }
    FrameMetaLayout layout;
    layout.block = block;
    // parseFooter has checked that the regions' strides fit in the frame's.
    for (const FooterRegion &region : frame.regions)
        layout.offset += region.stride;
    for (const FooterMetaItem &item : block->items) {
        // A sum that wraps would look small and pass the check below; the largest value stands in
        // for it, so that the check refuses the block.
        if (__builtin_add_overflow(layout.size, item.bytes, &layout.size)) {
            layout.size = ~quint64(0);
            break;
        }
    }
    // What a frame has left after its regions. With a stride of 1000 and regions taking 960, room
    // is 40: a block of 40 bytes fits, one of 48 is refused. The subtraction is unsigned and
    // relies on the strides having been checked.
    const quint64 room = frame.stride - layout.offset;
    if (layout.size > room) {
        *reason = QStringLiteral("the metadata takes %1 bytes, but each frame leaves %2 after its regions")
                      .arg(layout.size)
                      .arg(room);
        return std::nullopt;
    }
    return layout;
}

// Place r belongs to stored region r, so both lists must keep the footer's order. The region's
// number, outputs and wavelengths are not set here.
std::vector<MetadataRegion> footerRegions(const Footer &footer)
{
    std::vector<MetadataRegion> regions;
    const std::vector<SensorPlace> places = footerPlaces(footer);
    for (std::size_t r = 0; r < places.size(); ++r) {
        const FooterRegion &stored = footer.frame.regions[r];
        MetadataRegion region;
        region.width = stored.width;
        region.height = stored.height;
        region.x = places[r].x;
        region.y = places[r].y;
        region.xBinning = places[r].xBinning;
        region.yBinning = places[r].yBinning;
        regions.push_back(std::move(region));
    }
    return regions;
}

// Writes only what the acquisition holds: a missing key means that there was nothing to tell. The
// order of the inserts does not matter, since QJsonObject sorts its keys.
QJsonObject acquisitionObject(const AcquisitionModel &acquisition)
{
    QJsonObject object;
    const AcquisitionModel::Raw &raw = acquisition.raw;
    const std::pair<QLatin1StringView, const FooterTexts *> parts[] = {
        {QLatin1StringView("generalInformation"), &raw.generalInformation},
        {QLatin1StringView("origin"), &raw.origin},
        {QLatin1StringView("camera"), &raw.camera},
    };
    for (const auto &[name, texts] : parts) {
        if (!texts->empty())
            object.insert(name, textsObject(*texts));
    }
    const std::pair<QLatin1StringView, const std::optional<double> *> numbers[] = {
        {QLatin1StringView("exposureTime"), &acquisition.exposure},
        {QLatin1StringView("sensorTemperature"), &acquisition.sensorTemperature},
    };
    // The test is for presence, not for the value, so a temperature of 0 is still written. The
    // first star follows the pointer, the second opens the optional.
    for (const auto &[name, value] : numbers) {
        if (*value)
            object.insert(name, **value);
    }
    const std::pair<QLatin1StringView, const QString *> texts[] = {
        {QLatin1StringView("exposureTimeRaw"), &raw.exposureTime},
        {QLatin1StringView("sensorTemperatureRaw"), &raw.sensorTemperature},
        {QLatin1StringView("date"), &raw.date},
        {QLatin1StringView("localTime"), &raw.localTime},
        {QLatin1StringView("utcTime"), &raw.utcTime},
    };
    for (const auto &[name, text] : texts) {
        if (!text->isEmpty())
            object.insert(name, *text);
    }
    insertMoment(&object, acquisition.localDateTime, acquisition.utcDateTime);
    if (!acquisition.notes.isEmpty())
        object.insert(QLatin1StringView("notes"), QJsonArray::fromStringList(acquisition.notes));
    return object;
}

// Takes the laser line of the first region for the whole document. It sets neither the file's
// name, path and version nor readFrameMeta; until the caller supplies that function, no frame
// metadata is read, even if a layout was found.
MetadataInput metadataFromFooter(const Footer &footer, QString *metaReason)
{
    MetadataInput input;
    input.dataType = footer.frame.dataType;
    input.frames = footer.frame.count;
    input.regions = footerRegions(footer);
    if (!footer.frame.regions.empty())
        input.laserLine = footerLaserLine(footer, 0);
    input.frameMeta = frameMetaLayout(footer, metaReason);
    input.acquisition = footerModel(footer);
    return input;
}

namespace {

// Every member of the document but "frameMetadata", which only the frames
// make long.
QJsonObject metadataRoot(const MetadataInput &input)
{
    QJsonObject root;
    root.insert(QLatin1StringView("file"), input.file);
    root.insert(QLatin1StringView("path"), input.path);
    root.insert(QLatin1StringView("version"), shortestDouble(input.version));
    root.insert(QLatin1StringView("dataType"), input.dataType);
    root.insert(QLatin1StringView("dataTypeName"), dataTypeName(input.dataType));
    // QJsonValue has no constructor for unsigned integers, so counts and sizes are cast to qint64
    // here and below.
    root.insert(QLatin1StringView("frames"), qint64(input.frames));

    QJsonArray regions;
    // Runs parallel to regions: entry i belongs to region i, and a region without a calibration
    // adds a null to keep the later ones in place.
    QJsonArray wavelengths;
    for (const MetadataRegion &region : input.regions) {
        QJsonObject object;
        if (region.number)
            object.insert(QLatin1StringView("region"), qint64(*region.number));
        object.insert(QLatin1StringView("width"), qint64(region.width));
        object.insert(QLatin1StringView("height"), qint64(region.height));
        const std::pair<QLatin1StringView, const std::optional<quint64> *> places[] = {
            {QLatin1StringView("x"), &region.x},
            {QLatin1StringView("y"), &region.y},
            {QLatin1StringView("xBinning"), &region.xBinning},
            {QLatin1StringView("yBinning"), &region.yBinning},
        };
        for (const auto &[name, value] : places) {
            if (*value)
                object.insert(name, qint64(**value));
        }
        object.insert(QLatin1StringView("outputs"), QJsonArray::fromStringList(region.outputs));
        regions.append(object);

        if (region.wavelength) {
            QJsonArray axis;
            for (double w : *region.wavelength)
                axis.append(w);
            wavelengths.append(axis);
        } else {
            wavelengths.append(QJsonValue::Null);
        }
    }
    root.insert(QLatin1StringView("regions"), regions);
    root.insert(QLatin1StringView("wavelength"), wavelengths);
    if (input.laserLine)
        root.insert(QLatin1StringView("laserLine"), *input.laserLine);
    root.insert(QLatin1StringView("acquisition"), acquisitionObject(input.acquisition));
    return root;
}

// writeMetadata also splits the other members around this key and spells it out in its own text,
// so a new name has to be put there too.
constexpr QLatin1StringView kFrameMetadata("frameMetadata");

// The frames' metadata is read this many bytes at a time.
constexpr quint64 kMetaBatchBytes = quint64(256) << 10;

// Gives visit each frame to list, in order (the chosen ones, or all of
// them), with its metadata bytes, or without (held false) when the file
// holds them only in part. Stops at the first visit that returns false, or
// read that fails, with its failure.
template <typename Visit>
Status forEachFrame(const MetadataInput &input, Visit visit, bool *stopped)
{
    *stopped = false;
    // The caller must have checked that frameMeta and readFrameMeta are set; neither is tested
    // here.
    const quint64 size = input.frameMeta->size;
    // At least one frame and otherwise as many as fit: 40 bytes a frame give batches of 6553, a
    // frame larger than the limit is read alone, and a size of 0 counts as 1 to avoid dividing by
    // zero.
    const quint64 batch = std::max<quint64>(1, kMetaBatchBytes / std::max<quint64>(size, 1));
    const std::vector<FrameRun> every{{0, quint32(input.frames)}};
    const std::vector<FrameRun> &runs = input.chosenFrames ? *input.chosenFrames : every;
    std::vector<FrameRun> pieces;
    QByteArray bytes;
    // The frames listed so far: runs before r, and `at` of run r.
    std::size_t r = 0;
    quint64 at = 0;
    for (;;) {
        // Passes over finished runs and those of no frames, so that the batch below holds at least
        // one frame and the loop advances.
        while (r < runs.size() && at == runs[r].count) {
            ++r;
            at = 0;
        }
        if (r == runs.size())
            return {};
        // The next batch, taken from the runs from r on, which a batch's
        // frames may run across.
        pieces.clear();
        quint64 k = 0;
        // With a batch of 6 and runs of 4 frames from 0 and 5 from 10, the first pass asks for {0,
        // 4} and {10, 2}; the next resumes at r = 1, at = 2 with {12, 3}.
        for (std::size_t i = r; i < runs.size() && k < batch; ++i) {
            const quint64 from = i == r ? at : 0;
            const quint64 n = std::min<quint64>(batch - k, runs[i].count - from);
            if (n > 0)
                pieces.push_back({quint32(runs[i].first + from), quint32(n)});
            k += n;
        }
        quint64 whole = 0;
        if (Status s = input.readFrameMeta(pieces, &bytes, &whole); !s.ok())
            return s;
        // The frames' bytes lie back to back in the order asked for, whatever gaps lie between the
        // runs, so frame j of the batch starts at j * size.
        const auto *held = reinterpret_cast<const unsigned char *>(bytes.constData());
        // The frame that the file holds only in part is listed without,
        // and the batch asked again after it; the next may be whole (not
        // in a file, which ends).
        const quint64 done = whole < k ? whole + 1 : k;
        // Counts frames across the pieces. If 6 were asked for and 3 came whole, frames 0 to 2 are
        // visited with bytes, frame 3 without, and the next batch begins at the fifth.
        quint64 j = 0;
        for (const FrameRun &piece : pieces) {
            // Counted in 64 bits, since first + count may pass what 32 bits hold.
            for (quint64 f = piece.first; f < quint64(piece.first) + piece.count && j < done; ++f, ++j) {
                if (!visit(f, j < whole ? held + j * size : nullptr, j < whole)) {
                    *stopped = true;
                    return Status();
                }
            }
        }
        // Moves r and at past the frames just visited, crossing as many runs as they covered. done
        // is at least 1, so each pass makes progress.
        for (quint64 left = done; left > 0;) {
            const quint64 n = std::min<quint64>(left, runs[r].count - at);
            at += n;
            left -= n;
            if (at == runs[r].count) {
                ++r;
                at = 0;
            }
        }
    }
}

}  // namespace

// A failed read does not drop the document: it holds the entries listed before the failure, and
// the caller learns of it only through readError, which may be null.
QJsonDocument buildMetadata(const MetadataInput &input, Status *readError)
{
    QJsonObject root = metadataRoot(input);
    Status error;
    if (input.frameMeta && input.readFrameMeta) {
        const quint64 size = input.frameMeta->size;
        QJsonArray frames;
        bool stopped = false;
        error = forEachFrame(
            input,
            [&](quint64 f, const unsigned char *bytes, bool held) {
                // The view borrows the batch buffer without copying, so it must not be kept past
                // this call; frameEntry takes decoded values out of it.
                const QByteArray view =
                    held ? QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(size)) : QByteArray();
                const QJsonValue entry = frameEntry(*input.frameMeta->block, view, size);
                // When all frames are listed, an entry's place in the array tells its frame. A
                // selection loses that, so its entries carry the number, counted from 1.
                if (!input.chosenFrames) {
                    frames.append(entry);
                    return true;
                }
                // A frame not held whole has a null entry, which becomes an object with its number
                // alone.
                QJsonObject numbered = entry.isObject() ? entry.toObject() : QJsonObject();
                numbered.insert(QLatin1StringView("frame"), qint64(f) + 1);
                frames.append(numbered);
                return true;
            },
            &stopped);
        root.insert(kFrameMetadata, frames);
    } else if (input.chosenFrames) {
        // A file that stores no metadata still tells which frames were written.
        QJsonArray frames;
        for (const FrameRun &run : *input.chosenFrames) {
            for (quint64 f = run.first; f < quint64(run.first) + run.count; ++f)
                frames.append(QJsonObject{{QLatin1StringView("frame"), qint64(f) + 1}});
        }
        root.insert(kFrameMetadata, frames);
    } else {
        root.insert(kFrameMetadata, QJsonValue::Null);
    }
    if (readError)
        *readError = std::move(error);
    return QJsonDocument(root);
}

namespace {

// The text of a JSON number as QJsonDocument writes a double: an integer
// that a double holds exactly as an integer, anything else as its
// shortest text, and no number as null.
void appendDouble(std::string *text, double d)
{
    // Up to this size every integer has an exact double, so the cast to qint64 loses nothing: 2.0
    // is written as 2, while 0.5 takes the other branch.
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (!std::isfinite(d)) {
        text->append("null");
    } else if (std::fabs(d) <= kExactIntegers && std::trunc(d) == d) {
        char digits[24];
        text->append(digits, std::to_chars(digits, digits + sizeof digits, qint64(d)).ptr - digits);
    } else {
        const QByteArray shortest = QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        text->append(shortest.constData(), std::size_t(shortest.size()));
    }
}

// Kept apart from appendDouble so that large integers keep all their digits: 9007199254740993
// would become 9007199254740992 as a double.
void appendInteger(std::string *text, qint64 v)
{
    // Enough for any qint64, whose longest text has 20 characters, so to_chars cannot run out of
    // room.
    char digits[24];
    text->append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
}

// What a frame's entry holds, as frameEntry makes it, written as
// QJsonDocument writes that object: its members sorted by key. A field
// that the block names twice is its last, as the object's insert keeps;
// the absolute time is that of the first time stamp that gives one.
class EntryText {
public:
    // Works out once what is the same for every frame: the members, their byte offsets, their
    // order and their keys as text. The members keep pointers to the block's items, so the footer
    // must outlive this object.
    EntryText(const FrameMetaLayout &layout, bool numbered, QJsonDocument::JsonFormat format)
        : numbered(numbered), compact(format == QJsonDocument::Compact)
    {
        const auto put = [&](const char *name, Kind kind, const FooterMetaItem *item, quint64 at) {
            for (Member &m : members) {
                if (m.name == name) {
                    // Takes the later item's offset as well: in a block of fields A, B, A with
                    // eight bytes each, A is read at 16 and B at 8.
                    m = Member{name, kind, item, at, {}};
                    return;
                }
            }
            members.push_back(Member{name, kind, item, at, {}});
        };
        quint64 at = 0;
        QString absoluteTime;
        for (const FooterMetaItem &item : layout.block->items) {
            if (const FrameFieldTraits *field = frameFieldOf(item.field)) {
                const bool timeStamp = field->kind == FrameFieldKind::Seconds;
                put(field->sidecarKey, timeStamp ? Kind::Seconds : Kind::Value, &item, at);
                if (timeStamp && absoluteTime.isEmpty())
                    absoluteTime = item.absoluteTime;
            }
            // Advances past unknown fields too, as frameEntry does.
            at += item.bytes;
        }
        if (!absoluteTime.isEmpty()) {
            // Qt's own escaping of the text: ["..."] less its brackets.
            const QByteArray text = QJsonDocument(QJsonArray{absoluteTime}).toJson(QJsonDocument::Compact);
            members.push_back(
                Member{"absoluteTime", Kind::Text, nullptr, 0, text.mid(1, text.size() - 2).toStdString()});
        }
        if (numbered)
            members.push_back(Member{"frame", Kind::Frame, nullptr, 0, {}});
        // QJsonObject holds its keys sorted; for these plain ASCII keys, byte order is that same
        // order.
        std::sort(members.begin(), members.end(),
                  [](const Member &a, const Member &b) { return std::strcmp(a.name, b.name) < 0; });
        // The twelve spaces are three levels of Qt's four-space indent: the document, the array
        // and the entry.
        for (Member &m : members)
            m.prefix = (compact ? "\"" : "            \"") + std::string(m.name) + (compact ? "\":" : "\": ");
    }

    // Frame f's entry, at its place in the array, from its metadata bytes.
    void append(std::string *text, quint64 f, const unsigned char *p, bool held) const
    {
        // The entry stands two levels deep, hence eight spaces. The caller writes the separator
        // between entries, so the text ends without a line break.
        const char *const open = compact ? "{" : "        {\n";
        const char *const close = compact ? "}" : "\n        }";
        const char *const separator = compact ? "," : ",\n";
        if (!held && !numbered) {
            text->append(compact ? "null" : "        null");
            return;
        }
        text->append(open);
        bool first = true;
        for (const Member &m : members) {
            // p is null for a frame that is not held, so only its number may be written.
            if (!held && m.kind != Kind::Frame)
                continue;
            if (!first)
                text->append(separator);
            first = false;
            text->append(m.prefix);
            switch (m.kind) {
            case Kind::Seconds:
                appendDouble(text, seconds(*m.item, p + m.at));
                break;
            case Kind::Value:
                if (m.item->type == MetaType::Int64)
                    appendInteger(text, qFromLittleEndian<qint64>(p + m.at));
                else
                    appendDouble(text, qFromLittleEndian<double>(p + m.at));
                break;
            case Kind::Text:
                text->append(m.text);
                break;
            case Kind::Frame:
                appendInteger(text, qint64(f) + 1);
                break;
            }
        }
        // An entry without members has just had the line break of its opening written; the usual
        // closing would add a second one and leave a blank line that Qt does not write.
        if (first && !compact)
            text->append("        }");
        else
            text->append(close);
    }

private:
    enum class Kind { Seconds, Value, Text, Frame };
    struct Member {
        const char *name;
        Kind kind;
        // Null for the absolute time and the frame number, which are not read from the frame's
        // bytes.
        const FooterMetaItem *item;
        quint64 at;  // of its bytes in the frame's metadata
        std::string text;  // Kind::Text: the value as written
        std::string prefix = {};  // the key as written
    };

    bool numbered;
    bool compact;
    std::vector<Member> members;
};

// The members of an object as QJsonDocument writes them at the top level,
// without the braces around them.
QByteArray membersText(const QJsonObject &object, QJsonDocument::JsonFormat format)
{
    // Indented, {"a": 1} is 15 characters: cutting two at each end leaves the member and its line
    // break, and the break goes next, leaving 10.
    QByteArray text = QJsonDocument(object).toJson(format);
    if (format == QJsonDocument::Compact)
        return text.mid(1, text.size() - 2);
    // "{\n" members "\n}\n", or "{\n}\n" for none.
    text = text.mid(2, text.size() - 4);
    // With no members nothing is left after the cut, so there is no line break to take off.
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}

}  // namespace

// Gives the text that buildMetadata's document would, without holding all frames in memory. False
// means that a read failed, told in *readError, or that the sink refused a piece, where *readError
// stays ok. The sink may by then have received an incomplete document. readError must not be null
// here.
bool writeMetadata(const MetadataInput &input, QJsonDocument::JsonFormat format, const MetadataSink &sink,
                   Status *readError)
{
    *readError = Status();
    const bool compact = format == QJsonDocument::Compact;
    const char *const separator = compact ? "," : ",\n";
    // The members sort by key, and "frameMetadata" goes between those
    // before it and those after.
    const QJsonObject root = metadataRoot(input);
    QJsonObject before;
    QJsonObject after;
    // "file" and "acquisition" go before; "frames" goes after, because the capital M of
    // "frameMetadata" sorts ahead of the small s.
    for (auto it = root.begin(); it != root.end(); ++it)
        (it.key() < kFrameMetadata ? before : after).insert(it.key(), it.value());

    // The piece being made, written out whenever it is full.
    std::string text = compact ? "{" : "{\n";
    // The size is tested after an entry is added, so a piece can exceed the limit by part of one;
    // the extra room usually spares a reallocation.
    text.reserve(std::size_t(kMetadataPiece) + 4096);
    if (!before.isEmpty())
        text += (membersText(before, format) + separator).toStdString();
    text += compact ? "\"frameMetadata\":" : "    \"frameMetadata\": ";
    if (input.frameMeta && input.readFrameMeta) {
        const EntryText entries(*input.frameMeta, input.chosenFrames.has_value(), format);
        text += compact ? "[" : "[\n";
        bool first = true;
        bool stopped = false;
        // The separator is written ahead of each entry but the first, so a piece may end after any
        // entry without knowing whether another follows.
        const auto list = [&](quint64 f, const unsigned char *bytes, bool held) {
            if (!first)
                text += separator;
            first = false;
            entries.append(&text, f, bytes, held);
            if (text.size() < std::size_t(kMetadataPiece))
                return true;
            // The sink gets a pointer into text, which is cleared right after and reused for the
            // next piece.
            const bool taken = sink(text.data(), text.size());
            text.clear();
            return taken;
        };
        *readError = forEachFrame(input, list, &stopped);
        // Leaves without closing the array or the document, and without handing over what text
        // still holds.
        if (!readError->ok() || stopped)
            return false;
        if (!compact)
            text += first ? "    ]" : "\n    ]";
        else
            text += ']';
    } else if (input.chosenFrames) {
        // A file that stores no metadata still tells which frames were
        // written, each as {"frame": N}, as QJsonDocument writes them.
        bool first = true;
        text += compact ? "[" : "[\n";
        for (const FrameRun &run : *input.chosenFrames) {
            for (quint64 f = run.first; f < quint64(run.first) + run.count; ++f) {
                if (!first)
                    text += separator;
                first = false;
                text += compact ? "{\"frame\":" : "        {\n            \"frame\": ";
                appendInteger(&text, qint64(f) + 1);
                text += compact ? "}" : "\n        }";
                if (text.size() >= std::size_t(kMetadataPiece)) {
                    if (!sink(text.data(), text.size()))
                        return false;
                    text.clear();
                }
            }
        }
        // The last entry ends without a line break, so one goes before the bracket; an empty list
        // already has the break from its opening.
        if (!compact)
            text += first ? "    ]" : "\n    ]";
        else
            text += ']';
    } else {
        text += "null";
    }
    if (!after.isEmpty())
        text += (separator + membersText(after, format)).toStdString();
    // The indented form ends in a line break and the compact one does not, as with toJson.
    text += compact ? "}" : "\n}\n";
    // Hands over the remainder however short it is; a refusal here also makes the whole write
    // fail.
    return sink(text.data(), text.size());
}
