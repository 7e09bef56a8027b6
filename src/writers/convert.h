#pragma once

// One conversion of an input: every region chosen, through one writer, the
// metadata sidecar when asked, then every output put in place together,
// or none of them when any part failed.

#include <QJsonDocument>
#include <QStringList>

#include <optional>
#include <vector>

#include "spe/input.h"
#include "spe/metadata.h"
#include "sys/outputsession.h"
#include "sys/status.h"
#include "writers/writers.h"

// The views of the chosen regions, narrowed to the chosen frames.
std::vector<RegionView> chosenViews(const SpeInput &input, const Choice &choice);

// What the metadata document of input warns of: a footer's frame metadata
// that cannot be read. Added to *warnings.
void metadataWarnings(const SpeInput &input, QStringList *warnings);
// What the metadata document of input is made of (see spe/metadata.h),
// given the outputs of each region; the frames chosen alone. What it warns
// of is added to *warnings. Its frames are read from input, which must
// outlive it.
MetadataInput metadataInput(const SpeInput &input, const Choice &choice, const std::vector<QStringList> &outputs,
                            QStringList *warnings);

// The document of metadataInput, whole, in memory.
Status metadataDocument(const SpeInput &input, const Choice &choice, const std::vector<QStringList> &outputs,
                        QStringList *warnings, QJsonDocument *document);

// Writes NAME.json, given the outputs that the session holds for each
// region; the chosen frames alone; see spe/metadata.h.
Status writeSidecar(const SpeInput &input, const Choice &choice, const TextStyle &style, OutputSession &session);

// Converts the chosen regions of input with write, adds the sidecar when
// asked, closes the input and commits the session, or discards it on a
// failure.
Status convertInput(SpeInput &input, const Writer &write, const Choice &choice, const TextStyle &style,
                    bool sidecar, OutputSession &session);
