#pragma once

// The functions of CFITSIO, libtiff and libhdf5 that the writers call, in
// tables typed from the libraries' own declarations, so that a change of
// one of them fails to compile.
//
// libtiff is opened the first time a TIFF file is written, once per
// process, by whichever thread asks first, and stays open to the end.
// Linked in, it and the libraries it needs (libwebp, libjbig, libLerc,
// libjpeg, ...) would be mapped and relocated at the start of every run,
// whatever its format. One that cannot be loaded fails the output that
// asked for it: "Cannot write NAME: the TIFF library libtiff.so.6 cannot
// be loaded: ...".
//
// CFITSIO and libhdf5 are linked in from their static archives, without
// the libraries of their network drivers (see standins.cpp): their tables
// are never null.

#include <QString>

#include "sys/status.h"

#include <fitsio.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <tiffio.h>

struct FitsLibrary {
    decltype(&::ffimem) createMemfile;
    decltype(&::ffcrimll) createImage;
    decltype(&::ffuky) updateKey;
    decltype(&::ffukys) updateKeyString;
    decltype(&::ffukye) updateKeyFloat;
    decltype(&::ffukyd) updateKeyDouble;
    decltype(&::ffcrtb) createTable;
    decltype(&::ffghsp) headerSpace;
    decltype(&::ffgrec) readRecord;
    decltype(&::ffgerr) errorText;
    decltype(&::ffclos) closeFile;
    decltype(&::ffcmsg) clearMessages;
};

// The table, into *table, for the output at `output`.
Status fitsLibrary(const QString &output, const FitsLibrary **table);

struct TiffLibrary {
    decltype(&::TIFFOpenOptionsAlloc) optionsAlloc;
    decltype(&::TIFFOpenOptionsFree) optionsFree;
    decltype(&::TIFFOpenOptionsSetErrorHandlerExtR) optionsSetErrorHandler;
    decltype(&::TIFFOpenOptionsSetWarningHandlerExtR) optionsSetWarningHandler;
    decltype(&::TIFFClientOpenExt) clientOpen;
    decltype(&::TIFFClose) close;
    decltype(&::TIFFSetField) setField;
    decltype(&::TIFFWriteRawStrip) writeRawStrip;
    decltype(&::TIFFWriteDirectory) writeDirectory;
};

Status tiffLibrary(const QString &output, const TiffLibrary **table);

// libhdf5. Debian builds it thread-safe: one lock
// of its own around every call, so that conversions of a batch may call
// it at once. Its constants are global variables, valid once open() has
// run, which the first call of hdf5Library does; the `ids` give them.
struct Hdf5Library {
    decltype(&::H5open) open;
    decltype(&::H5Eset_auto2) setErrorPrinting;
    decltype(&::H5Ewalk2) walkErrors;
    decltype(&::H5Eclear2) clearErrors;
    decltype(&::H5FDregister) registerDriver;
    decltype(&::H5Pcreate) createList;
    decltype(&::H5Pclose) closeList;
    decltype(&::H5Pset_driver) setDriver;
    decltype(&::H5Pget_driver_info) driverInfo;
    decltype(&::H5Pset_alignment) setAlignment;
    decltype(&::H5Pset_sym_k) setGroupNodeSize;
    decltype(&::H5Pset_chunk) setChunk;
    decltype(&::H5Pset_shuffle) setShuffle;
    decltype(&::H5Pset_deflate) setDeflate;
    decltype(&::H5Pset_fill_time) setFillTime;
    decltype(&::H5Pset_alloc_time) setAllocTime;
    decltype(&::H5Pset_obj_track_times) setTrackTimes;
    decltype(&::H5Pset_buffer) setBuffer;
    decltype(&::H5Fcreate) createFile;
    decltype(&::H5Fclose) closeFile;
    decltype(&::H5Gcreate2) createGroup;
    decltype(&::H5Gclose) closeGroup;
    decltype(&::H5Screate) createScalarSpace;
    decltype(&::H5Screate_simple) createSpace;
    decltype(&::H5Sselect_hyperslab) selectHyperslab;
    decltype(&::H5Sclose) closeSpace;
    decltype(&::H5Dcreate2) createDataset;
    decltype(&::H5Dwrite) write;
    decltype(&::H5Dwrite_chunk) writeChunk;
    decltype(&::H5Dclose) closeDataset;
    decltype(&::H5Acreate2) createAttribute;
    decltype(&::H5Awrite) writeAttribute;
    decltype(&::H5Aclose) closeAttribute;
    decltype(&::H5Tcopy) copyType;
    decltype(&::H5Tset_size) setTypeSize;
    decltype(&::H5Tset_cset) setCharacterSet;
    decltype(&::H5Tclose) closeType;
    // The dimension scales of the high-level library, whose functions
    // make calls of the above, each under that lock, on the one file
    // that the calling conversion writes.
    decltype(&::H5DSset_scale) setScale;
    decltype(&::H5DSattach_scale) attachScale;

    // The library's own types and property list classes.
    struct Ids {
        hid_t u8, i16, u16, i32, u32, i64, f32, f64, cString;
        hid_t fileAccess, fileCreate, datasetCreate, groupCreate, datasetTransfer;
    } ids{};
};

Status hdf5Library(const QString &output, const Hdf5Library **table);
