/*
 * Gathers what a file says beside its values into one MetadataInput and turns that into JSON,
 * either as a document in memory or as text streamed to an output session. Both ways go through
 * metadataInput, so they describe the same regions, frames and outputs. Warnings are collected in
 * a list on the way, while failures to read come back as a Status.
 */
#include "writers/convert.h"

#include "spe/metadata.h"
#include "sys/paths.h"

void metadataWarnings(const SpeInput &input, QStringList *warnings)
{
    const Footer *footer = input.footer();
    if (!footer)
        return;
    // Only the reason matters here, so the layout itself is dropped; a file without a footer has
    // returned above without a warning.
    QString metaReason;
    frameMetaLayout(*footer, &metaReason);
    if (!metaReason.isEmpty())
        warnings->append(QStringLiteral("Warning: %1: its frame metadata cannot be read: %2").arg(input.path(), metaReason));
}

MetadataInput metadataInput(const SpeInput &input, const Choice &choice, const std::vector<QStringList> &outputs,
                            QStringList *warnings)
{
    const Layout &layout = input.layout();
    MetadataInput in;
    metadataWarnings(input, warnings);
    if (const Footer *footer = input.footer()) {
        QString metaReason;
        in = metadataFromFooter(*footer, &metaReason);
    } else {
        // Without a footer the document has one region, taken from the first of the layout, which
        // must therefore hold at least one.
        const RegionLayout &only = layout.regions.front();
        const std::vector<SensorPlace> &places = input.acquisitionModel().places;
        const SensorPlace place = places.empty() ? SensorPlace() : places.front();
        in.dataType = layout.dataType;
        in.frames = layout.frames;
        in.regions = {MetadataRegion{only.width, only.height, place.x, place.y, place.xBinning, place.yBinning, {}, {}}};
    }
    in.acquisition = input.acquisitionModel();
    in.file = fileNameOf(input.path());
    // Two a.spe of a tree differ only there.
    in.path = input.path();
    in.version = input.version();
    in.laserLine = input.laserLine(0);
    // Outputs and wavelengths are matched by the region's index in the file, so this has to come
    // before the choice below reorders or drops regions.
    for (std::size_t r = 0; r < in.regions.size() && r < layout.regions.size(); ++r) {
        QString unused;
        if (r < outputs.size())
            in.regions[r].outputs = outputs[r];
        in.regions[r].wavelength = input.wavelengths(r, &unused);
    }
    // Only the regions written are told of, each by its number.
    if (choice.regions) {
        std::vector<MetadataRegion> chosen;
        for (const std::size_t r : *choice.regions) {
            if (r < in.regions.size()) {
                // The entry is moved out, so each index should be chosen once. Its number keeps
                // the place in the file: a choice of indices 2 and 0 gives regions numbered 3 and
                // 1.
                chosen.push_back(std::move(in.regions[r]));
                chosen.back().number = r + 1;
            }
        }
        in.regions = std::move(chosen);
    }

    in.chosenFrames = choice.frames;
    if (in.frameMeta) {
        // The lambda holds a reference to the input, which must outlive the returned
        // MetadataInput; the size is copied.
        in.readFrameMeta = [&input, size = in.frameMeta->size](const std::vector<FrameRun> &runs, QByteArray *bytes,
                                                               quint64 *whole) {
            return input.readFrameMetaRuns(runs.data(), runs.size(), size, bytes, whole);
        };
    }
    return in;
}

Status metadataDocument(const SpeInput &input, const Choice &choice, const std::vector<QStringList> &outputs,
                        QStringList *warnings, QJsonDocument *document)
{
    Status readError;
    *document = buildMetadata(metadataInput(input, choice, outputs, warnings), &readError);
    return readError;
}

// What the file says beside its values, as spe/metadata.h lays it out,
// written as it is made. QJsonDocument indents with "\n", which becomes
// the chosen line end like that of every other output; JSON allows any of
// them there, and its texts hold none but as escapes.
Status writeSidecar(const SpeInput &input, const Choice &choice, const TextStyle &style, OutputSession &session)
{
    QStringList warnings;
    const MetadataInput in = metadataInput(input, choice, session.written(), &warnings);
    for (const QString &warning : warnings)
        session.warn(warning);

    const QString name = session.nameFor(QStringLiteral(".json"));
    if (Status s = session.open(name); !s.ok())
        return s;
    const auto write = [&](const char *text, std::size_t size) {
        if (style.newline == "\n")
            return session.write(text, size).ok();
        // The text is copied since it is const; with "\r\n" as line end, the two bytes "{\n" go
        // out as three.
        QByteArray ended(text, qsizetype(size));
        ended.replace('\n', style.newline);
        return session.write(ended.constData(), std::size_t(ended.size())).ok();
    };
    Status readError;
    // A false return has two sources: a read error is reported first, else the session's own write
    // failure.
    if (!writeMetadata(in, QJsonDocument::Indented, write, &readError))
        return !readError.ok() ? readError : session.writeFailure();
    return session.finish();
}
