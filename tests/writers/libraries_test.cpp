#include <gtest/gtest.h>

#include <QFile>

#include <vector>

#include "support/fixture.h"

namespace {

// libtiff is opened when a TIFF file is written, not at the start of every
// run: with a broken copy of it first on the search path, a program linked
// to it would not start at all. CFITSIO and libhdf5 are linked in, without
// the network libraries of their shared builds: broken copies of those
// change nothing. A build against the shared CFITSIO and libhdf5 needs
// those at its start, like any program linked to them.
TEST(RuntimeLibraries, LoadedOnlyToWriteTheirFormat)
{
    TempDir libraries;
    std::vector<const char *> broken = {RAVELCAM_TIFF_SONAME};
#ifndef RAVELCAM_SHARED_LIBS
    broken.insert(broken.end(), {"libcfitsio.so.10", "libhdf5_serial.so.103", "libcurl.so.4", "libcurl-gnutls.so.4",
                                 "libssl.so.3", "libcrypto.so.3"});
#endif
    for (const char *soname : broken)
        writeFile(libraries.file(QLatin1String(soname)), QByteArray());
    const QByteArray brokenLibraries = "LD_LIBRARY_PATH=" + QFile::encodeName(libraries.path());
    TempDir dir;
    const QByteArray input = QFile::encodeName(twoFramesOfThree().writeTo(dir.file(QStringLiteral("run1.spe"))));

    for (const char *format : {"txt", "fits", "h5"}) {
        SCOPED_TRACE(format);
        const RunResult r = runRavelcam({input, format}, dir.path(), {brokenLibraries});
        EXPECT_EQ(r.status, 0) << r.err.constData();
        EXPECT_EQ(r.err, QByteArray());
    }
    EXPECT_EQ(listDir(dir.path()), sortedNames({"run1.spe", "run1.txt", "run1.fits", "run1.h5"}));

    const RunResult tif = runRavelcam({input, "tif"}, dir.path(), {brokenLibraries});
    EXPECT_EQ(tif.status, 253);
    const QByteArray reason = "Cannot write " + QFile::encodeName(dir.file(QStringLiteral("run1.tif")))
                              + ": the TIFF library " + RAVELCAM_TIFF_SONAME + " cannot be loaded: "
                              + QFile::encodeName(libraries.file(QLatin1String(RAVELCAM_TIFF_SONAME)));
    EXPECT_TRUE(tif.err.startsWith(reason)) << tif.err.constData();
    EXPECT_EQ(tif.err.count('\n'), 1) << tif.err.constData();
    EXPECT_EQ(listDir(dir.path()), sortedNames({"run1.spe", "run1.txt", "run1.fits", "run1.h5"}));
}

}  // namespace
