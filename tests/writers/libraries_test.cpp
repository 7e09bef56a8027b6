#include <gtest/gtest.h>

#include <QFile>

#include "support/fixture.h"

namespace {

// CFITSIO, libtiff and libhdf5 are opened when a file of their format is written,
// not at the start of every run: with a broken copy of each first on the
// search path, a program linked to them would not start at all.
TEST(RuntimeLibraries, LoadedOnlyToWriteTheirFormat)
{
    TempDir libraries;
    for (const char *soname : {RAVELCAM_CFITSIO_SONAME, RAVELCAM_TIFF_SONAME, RAVELCAM_HDF5_SONAME})
        writeFile(libraries.file(QLatin1String(soname)), QByteArray());
    const QByteArray brokenLibraries = "LD_LIBRARY_PATH=" + QFile::encodeName(libraries.path());
    TempDir dir;
    const QByteArray input = QFile::encodeName(twoFramesOfThree().writeTo(dir.file(QStringLiteral("run1.spe"))));

    const RunResult txt = runRavelcam({input, "txt"}, dir.path(), {brokenLibraries});
    EXPECT_EQ(txt.status, 0) << txt.err.constData();
    EXPECT_EQ(txt.err, QByteArray());
    EXPECT_EQ(listDir(dir.path()), sortedNames({"run1.spe", "run1.txt"}));

    struct Case {
        const char *format;
        const char *output;
        const char *kind;
        const char *soname;
    };
    const Case cases[] = {
        {"fits", "run1.fits", "FITS", RAVELCAM_CFITSIO_SONAME},
        {"tif", "run1.tif", "TIFF", RAVELCAM_TIFF_SONAME},
        {"h5", "run1.h5", "HDF5", RAVELCAM_HDF5_SONAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        const RunResult r = runRavelcam({input, c.format}, dir.path(), {brokenLibraries});
        EXPECT_EQ(r.status, 253);
        const QByteArray reason = "Cannot write " + QFile::encodeName(dir.file(QLatin1String(c.output)))
                                  + ": the " + c.kind + " library " + c.soname + " cannot be loaded: "
                                  + QFile::encodeName(libraries.file(QLatin1String(c.soname)));
        EXPECT_TRUE(r.err.startsWith(reason)) << r.err.constData();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.constData();
        EXPECT_EQ(listDir(dir.path()), sortedNames({"run1.spe", "run1.txt"}));
    }
}

}  // namespace
