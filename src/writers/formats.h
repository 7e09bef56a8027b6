#pragma once

// The output formats, one row each: what the command line takes, what
// --help says, what a conversion holds and how its outputs are named.
// Everything that lists the formats (the front end, the fuzz targets, the
// tests, and through a test the manual page and the bash completion)
// reads this table, so a new format is its writer and one row here.

#include <QtGlobal>

#include "spe/conversion.h"
#include "writers/writers.h"

// What a format does beyond writing values, as bits of its row.
enum FormatTrait : unsigned {
    // Each frame is a file of its own, NAME_0001.asc on.
    kFilePerFrame = 1u << 0,
    // Every region goes into one file, rather than one a region.
    kRegionsInOneFile = 1u << 1,
    // Its lines can begin with a wavelength or Raman shift.
    kTakesAxis = 1u << 2,
    // --compress applies.
    kCompresses = 1u << 3,
    // It writes one file at a time in a batch: CFITSIO fills its table of
    // drivers on first use without a lock that its readers take. (libhdf5
    // takes a lock of its own around every call.)
    kOneAtATime = 1u << 4,
    // --header applies: a first line that names the columns.
    kHeaderLine = 1u << 5,
};

struct OutputFormat {
    // The keyword, in any letter case, and another that means the same.
    const char *keyword;
    const char *alias;  // nullptr: none
    Writer write;
    // The most memory one conversion holds, whatever the input.
    quint64 (*memoryBound)();
    // What every output's name ends in, after what the session adds: the
    // "_roiK" of a file of several regions, the "_0001" of a frame file.
    const char *suffix;
    unsigned traits;  // FormatTrait bits
    // What --help says of it, lines separated by '\n'.
    const char *help;

    bool has(FormatTrait trait) const { return (traits & trait) != 0; }
};

// In the order --help lists them; a new format's row goes where --help is
// to list it.
inline constexpr OutputFormat kFormats[] = {
    {"txt", nullptr, {&writeTxt}, &tableMemoryBound, ".txt", kTakesAxis | kHeaderLine,
     "one line per pixel position, the values of all frames on it"},
    {"csv", nullptr, {&writeCsv}, &tableMemoryBound, ".csv", kTakesAxis | kHeaderLine,
     "the same with a 1-based index and ';' first, values comma separated"},
    {"asc", nullptr, {&writeAsc}, &ascMemoryBound, ".asc", kFilePerFrame | kTakesAxis,
     "one file per frame, NAME_0001.asc on, one value per line"},
    {"pgm", nullptr, {&writePgm}, &pgmMemoryBound, ".pgm", 0,
     "one plain graymap, all frames stacked top to bottom"},
    {"tif", "tiff", {&writeTiff}, &tiffMemoryBound, ".tif", kCompresses,
     "one multi-page TIFF, a page per frame, in the file's own type"},
    {"ome", nullptr, {nullptr, &writeOme}, &tiffMemoryBound, ".ome.tif", kCompresses,
     "the same as NAME.ome.tif, an OME-TIFF: the frames as time points,\n"
     "with their exposure and start where the file records them"},
    {"fits", nullptr, {&writeFits}, &fitsMemoryBound, ".fits", kOneAtATime,
     "one FITS image of width, height and frames, in the file's own type"},
    {"h5", "hdf5", {nullptr, &writeH5}, &h5MemoryBound, ".h5", kRegionsInOneFile | kCompresses,
     "one HDF5 file of NeXus groups: every region's values, axis and\n"
     "frames' time stamps, the camera, the header and the footer"},
};

// The format of a keyword or alias in any letter case, or null.
const OutputFormat *formatFor(const char *keyword);
