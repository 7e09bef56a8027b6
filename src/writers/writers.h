#pragma once

// The writers, one per format, each a function over one region of an
// input and the conversion's outputs. Each names its outputs, refuses
// what cannot fit before anything is created, writes, and leaves the
// outputs to the session, which puts them in place once every region is
// written; a failure comes back with its reason.

#include <QByteArray>

#include <vector>

#include "spe/conversion.h"
#include "spe/input.h"
#include "spe/view.h"
#include "sys/outputsession.h"
#include "sys/status.h"

Status writeTxt(const RegionView &view, const TextStyle &style, OutputSession &session);
Status writeCsv(const RegionView &view, const TextStyle &style, OutputSession &session);
Status writeAsc(const RegionView &view, const TextStyle &style, OutputSession &session);
Status writePgm(const RegionView &view, const TextStyle &style, OutputSession &session);
Status writeTiff(const RegionView &view, const TextStyle &style, OutputSession &session);
Status writeFits(const RegionView &view, const TextStyle &style, OutputSession &session);
// NAME.ome.tif for each region: tif's pages, described in OME-XML.
Status writeOme(const SpeInput &input, const std::vector<RegionView> &regions, const TextStyle &style,
                OutputSession &session);
// All the chosen regions in one NAME.h5; see writers/h5.h.
Status writeH5(const SpeInput &input, const std::vector<RegionView> &regions, const TextStyle &style,
               OutputSession &session);

// The most memory that a conversion by each writer holds, whatever the
// input: txt and csv hold a band of the frames, the others stream.
quint64 tableMemoryBound();  // txt, csv
quint64 ascMemoryBound();
quint64 pgmMemoryBound();
quint64 tiffMemoryBound();
quint64 fitsMemoryBound();
quint64 h5MemoryBound();

// The output of the view's region that ends in suffix.
inline QString outputName(const RegionView &view, const OutputSession &session, const QString &suffix)
{
    return session.nameFor(suffix, view.region(), view.regionCount());
}
