#pragma once

// CFITSIO and libtiff, each opened the first time a file of its format is
// written. Linked in, they and the libraries they need (libcurl, gnutls,
// libwebp, ...) would be mapped and relocated at the start of every run:
// CFITSIO costs about ten milliseconds, libtiff about one, and every
// conversion paid both, whatever its format.
//
// Each table holds the functions its writer calls, typed from the
// library's own declarations, so that a change of one of them fails to
// compile. A library is opened once per process, by whichever thread asks
// first, and stays open to the end. A null table comes with the reason,
// "the FITS library libcfitsio.so.10 cannot be loaded: ...", in *error.

#include <QString>

#include <fitsio.h>
#include <tiffio.h>

struct FitsLibrary {
    decltype(&::ffimem) createMemfile;
    decltype(&::ffcrimll) createImage;
    decltype(&::ffuky) updateKey;
    decltype(&::ffukys) updateKeyString;
    decltype(&::ffukye) updateKeyFloat;
    decltype(&::ffghsp) headerSpace;
    decltype(&::ffgrec) readRecord;
    decltype(&::ffgerr) errorText;
    decltype(&::ffclos) closeFile;
    decltype(&::ffcmsg) clearMessages;
};

const FitsLibrary *fitsLibrary(QString *error);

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

const TiffLibrary *tiffLibrary(QString *error);
