#pragma once

// CFITSIO, opened the first time a FITS file is written. Linked in, it and
// the twenty libraries it needs (libcurl, gnutls, ...) would be mapped and
// relocated at the start of every run, a cost of about ten milliseconds
// that every conversion paid, whatever its format.

#include <QString>

#include <fitsio.h>

// The functions the FITS writer calls, typed from fitsio.h's own
// declarations, so that a change of one of them fails to compile.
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

// The library, opened once per process whichever thread asks first; null
// when it cannot be, with the reason in *error. It stays open to the end.
const FitsLibrary *fitsLibrary(QString *error);
