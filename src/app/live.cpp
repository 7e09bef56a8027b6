#include "app/live.h"

#include "spe/format.h"
#include "spe/header.h"
#include "spe/input.h"

#include <algorithm>
#include <sys/stat.h>

LiveLook lookAt(const QString &path)
{
    LiveLook look;
    struct stat st;
    if (!statPath(path, &st)) {
        look.failure = Status::cannot("convert", path, QStringLiteral("it vanished"));
        return look;
    }
    look.size = quint64(std::max<off_t>(st.st_size, 0));
    look.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    look.id = FileId{st.st_dev, st.st_ino, true};
    const std::unique_ptr<SpeInput> input = SpeInput::open(path, &look.failure);
    if (!input)
        return look;
    look.opened = true;
    look.footerVersion = input->version() >= kFooterVersion;
    look.footerIn = input->footer() != nullptr;
    look.layout = input->layout();
    look.frames = look.layout.frames;
    // A header that counts its frames only at 1446 is believed there once
    // the file holds them all; until then it still names them.
    if (!look.footerIn && look.frames == 0) {
        const SpeHeader header = parseHeader(reinterpret_cast<const unsigned char *>(input->headerBytes().constData()),
                                             kHeaderSize);
        if (header.longFrameCount > 0)
            look.frames = quint32(header.longFrameCount);
    }
    // A usable footer's frames all lie before it; a layout read by the
    // header holds what the bytes after the header fill.
    const quint64 data = look.layout.dataEnd > quint64(kHeaderSize) ? look.layout.dataEnd - quint64(kHeaderSize) : 0;
    if (look.footerIn || look.layout.frameStride == 0)
        look.whole = look.frames;
    else
        look.whole = quint32(std::min<quint64>(look.frames, data / look.layout.frameStride));
    return look;
}

bool isComplete(const LiveLook &look, bool closed, std::chrono::steady_clock::duration quiet)
{
    // A file that does not yet hold its header has not begun.
    if (!look.opened || look.size < quint64(kHeaderSize))
        return false;
    // The footer is the last thing written, and it parses only once all
    // of it is in.
    if (look.footerVersion)
        return look.footerIn;
    return look.whole == look.frames && (closed || quiet >= kSettle);
}

QByteArray framesWithin(const std::optional<IndexList> &chosen, quint32 total, quint32 first, quint32 end)
{
    std::vector<FrameRun> runs;
    quint64 past = 0;
    if (!chosen)
        runs.push_back({0, total});
    else if (!chosen->resolve(total, &runs, &past))
        runs.clear();
    QByteArray text;
    for (const FrameRun &run : runs) {
        const quint64 from = std::max<quint64>(run.first, first);
        const quint64 to = std::min<quint64>(quint64(run.first) + run.count, end);
        if (from >= to)
            continue;
        if (!text.isEmpty())
            text += ',';
        text += QByteArray::number(from + 1) + '-' + QByteArray::number(to);
    }
    return text;
}
