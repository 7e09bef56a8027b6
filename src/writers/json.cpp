#include "writers/convert.h"

#include "spe/metadata.h"
#include "sys/paths.h"

Status metadataDocument(const SpeInput &input, const Choice &choice, const std::vector<QStringList> &outputs,
                        QStringList *warnings, QJsonDocument *document)
{
    const Layout &layout = input.layout();
    MetadataInput in;
    if (const Footer *footer = input.footer()) {
        QString metaReason;
        in = metadataFromFooter(*footer, &metaReason);
        if (!metaReason.isEmpty()) {
            warnings->append(QStringLiteral("Warning: %1: its frame metadata cannot be read: %2")
                                 .arg(input.path(), metaReason));
        }
    } else {
        const RegionLayout &only = layout.regions.front();
        in.dataType = layout.dataType;
        in.frames = layout.frames;
        in.regions = {MetadataRegion{only.width, only.height, {}, {}, {}, {}, {}, {}}};
        in.acquisition = headerAcquisition(reinterpret_cast<const unsigned char *>(input.headerBytes().constData()));
    }
    in.file = fileNameOf(input.path());
    // Two a.spe of a tree differ only there.
    in.path = input.path();
    in.version = input.version();
    if (input.givenLaserLine())
        in.laserLine = input.givenLaserLine();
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
                chosen.push_back(std::move(in.regions[r]));
                chosen.back().number = r + 1;
            }
        }
        in.regions = std::move(chosen);
    }

    in.chosenFrames = choice.frames;
    int readError = 0;
    if (in.frameMeta) {
        in.readFrameMeta = [&input, &readError](quint64 frame) {
            QByteArray bytes;
            // After a failed read nothing more is read: the sidecar fails.
            if (readError == 0)
                readError = input.readFrameMeta(frame, &bytes);
            return bytes;
        };
    }
    *document = buildMetadata(in);
    if (readError)
        return Status::cannot("read", input.path(), readErrorText(readError), readError > 0 ? readError : 0);
    return {};
}

// What the file says beside its values, as spe/metadata.h lays it out.
// QJsonDocument indents with "\n", which becomes the chosen line end like
// that of every other output; JSON allows any of them there.
Status writeSidecar(const SpeInput &input, const Choice &choice, const TextStyle &style, OutputSession &session)
{
    QStringList warnings;
    QJsonDocument document;
    const Status built = metadataDocument(input, choice, session.written(), &warnings, &document);
    for (const QString &warning : warnings)
        session.warn(warning);
    if (!built.ok())
        return built;
    QByteArray text = document.toJson();
    if (style.newline != "\n")
        text.replace('\n', style.newline);

    const QString name = session.nameFor(QStringLiteral(".json"));
    if (Status s = session.open(name); !s.ok())
        return s;
    if (Status s = session.write(text.constData(), std::size_t(text.size())); !s.ok())
        return s;
    return session.finish();
}
