#include "spe/metadata.h"
#include "sys/paths.h"
#include "spe/spefile.h"

// NAME.json alone: no region is converted, and no region has outputs.
bool SpeFile::writeMetadata()
{
    sidecar = true;
    return forEachRegion([] { return true; });
}

// What the file says beside its values, as spe/metadata.h lays it out.
// QJsonDocument indents with "\n", which becomes the chosen line end like
// that of every other output; JSON allows any of them there.
bool SpeFile::writeSidecar(const std::vector<QStringList> &outputs)
{
    MetadataInput in;
    if (footer) {
        QString metaReason;
        in = metadataFromFooter(*footer, &metaReason);
        if (!metaReason.isEmpty()) {
            console.printLine(Console::Err,
                              encodePath(QStringLiteral("Warning: %1: its frame metadata cannot be read: %2")
                                             .arg(inName, metaReason)));
        }
    } else {
        const RegionLayout &only = layout.regions.front();
        in.dataType = layout.dataType;
        in.frames = layout.frames;
        in.regions = {MetadataRegion{only.width, only.height, {}, {}, {}, {}, {}, {}}};
        in.acquisition = headerAcquisition(reinterpret_cast<const unsigned char *>(headerBytes.constData()));
    }
    in.file = fileNameOf(inName);
    in.version = fileVersion;
    if (givenLaser)
        in.laserLine = givenLaser;
    for (std::size_t r = 0; r < in.regions.size() && r < outputs.size(); ++r) {
        QString unused;
        in.regions[r].outputs = outputs[r];
        in.regions[r].wavelength = wavelengths(r, &unused);
    }

    int readError = 0;
    if (in.frameMeta) {
        const FrameMetaLayout meta = *in.frameMeta;
        in.readFrameMeta = [this, meta, &readError](quint64 frame) {
            // A frame whose metadata the file holds only in part has none.
            const quint64 held = layout.heldBytes(frame, meta.offset, meta.size);
            if (held < meta.size)
                return QByteArray();
            QByteArray bytes(qsizetype(held), Qt::Uninitialized);
            std::size_t got = 0;
            if (readError == 0) {
                readError = readAt(inFile.handle(), layout.frameByteOffset(frame, meta.offset),
                                   std::size_t(held), reinterpret_cast<unsigned char *>(bytes.data()),
                                   &got);
                if (readError == 0 && got < held)
                    readError = kFileShrank;
            }
            bytes.truncate(qsizetype(got));
            return bytes;
        };
    }
    QByteArray text = buildMetadata(in).toJson();
    if (readError)
        return failRead(readError);
    if (newline != "\n")
        text.replace('\n', newline);

    outName = outputNameFor(outBase.isEmpty() ? inName : outBase, QStringLiteral(".json"));
    return startOutput() && write(text.constData(), std::size_t(text.size())) && finishOutput();
}
