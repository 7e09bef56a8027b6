#include <gtest/gtest.h>

#include <QFileInfo>
#include <QtEndian>

#include <tiffio.h>
#include <zlib.h>

#include <sys/resource.h>

#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "support/fixture.h"
#include "support/process.h"
#include "writers/binary.h"
#include "writers/pipeline.h"
#include "writers/writers.h"

namespace {

// One directory of a TIFF as read back. The zeros are what remains when libtiff does not supply a
// tag, so a missing tag shows up as a mismatch in the tests that expect another value.
struct TiffPage {
    quint32 width = 0;
    quint32 height = 0;
    quint16 bits = 0;
    quint16 format = 0;
    quint16 compression = 0;
    quint16 photometric = 0;
    quint16 samplesPerPixel = 0;
    quint32 rowsPerStrip = 0;
    quint32 strips = 0;
    quint64 offset = 0;  // of the first strip
    // Raw bytes as stored, not decoded: for a compressed page these are the deflated strips, and
    // `decodedPixels` has to be used to compare samples.
    QByteArray pixels;   // every strip's bytes, in order
    bool hasDescription = false;
    QByteArray description;
};

// When the file cannot be opened, `opened` stays false and `pages` empty, so tests assert one of
// them before they index a page.
struct TiffContent {
    bool opened = false;
    bool bigTiff = false;
    bool bigEndian = false;
    std::vector<TiffPage> pages;
};

// Everything libtiff itself reads back of a file.
TiffContent readTiff(const QString &path)
{
    TiffContent content;
    TIFF *tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif)
        return content;
    content.opened = true;
    content.bigTiff = TIFFIsBigTIFF(tif);
    content.bigEndian = TIFFIsBigEndian(tif);
    // `TIFFOpen` has already loaded the first directory, so the body runs before the first
    // `TIFFReadDirectory`, which returns 0 once no directory follows.
    do {
        TiffPage page;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
        TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &page.format);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &page.compression);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
        // The string belongs to libtiff and lasts only as long as the current directory, so it is
        // copied into the page before the loop moves on.
        char *description = nullptr;
        page.hasDescription = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1;
        if (page.hasDescription)
            page.description = description;
        page.strips = TIFFNumberOfStrips(tif);
        // The offset of strip 0 lets tests check where a page's pixels lie in the file, which the
        // tags for shape and type do not tell.
        page.offset = TIFFGetStrileOffset(tif, 0);
        for (quint32 s = 0; s < page.strips; ++s) {
            const qint64 size = qint64(TIFFGetStrileByteCount(tif, s));
            QByteArray bytes(size, '\0');
            // A short strip is recorded as a failure but reading goes on, so the remaining pages
            // are still gathered and the file is still closed.
            if (TIFFReadRawStrip(tif, s, bytes.data(), size) != size)
                ADD_FAILURE() << "strip " << s << " of page " << content.pages.size() << " is short";
            page.pixels += bytes;
        }
        content.pages.push_back(page);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return content;
}

// The pixel bytes of an SPE file that holds all its values.
QByteArray pixelBytes(const SpeFixture &file)
{
    // Takes everything after the header, so it equals the pixels only for a fixture without
    // metadata or footer; `twoRegions` therefore returns its expected values separately.
    return file.bytes().mid(kHeaderSize);
}

// A fixture of one sample type with the bits per sample and the sample format its TIFF pages must
// declare.
struct TypeCase {
    const char *name;
    SpeFixture file;
    quint16 bits;
    quint16 format;
};

// Builds one fixture per sample type, all of the same shape. Integer types get values between the
// limits of their type, and floating types start with values that a numeric conversion could
// alter.
std::vector<TypeCase> typeCases(quint16 frames, quint16 xdim, quint16 ydim)
{
    // The cast comes first so that the whole product is computed as `size_t` and not as `int`, to
    // which the `quint16` operands would be promoted.
    const std::size_t n = std::size_t(frames) * xdim * ydim;
    const auto file = [&](quint16 code) { return SpeFixture().frames(frames).xdim(xdim).ydim(ydim).dataType(code); };
    // Negative zero, a subnormal (1e-40 is below the smallest normal float), NaN and infinity: a
    // bytewise comparison catches a lost sign or payload that comparing numbers would miss, as NaN
    // equals nothing and -0.0 equals 0.0.
    std::vector<float> floats{-1.5f, 3.0e38f, -0.0f, 1e-40f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 0.1f};
    for (std::size_t i = 0; floats.size() < n; ++i)
        floats.push_back(float(i) * -0.37f + 1e5f);
    // Cuts the list when the shape holds fewer values than the seven special ones; for 3 x 5 x 2
    // the loop has already stopped at exactly 30.
    floats.resize(n);
    std::vector<double> doubles{-1.5, 1e300, -0.0, 4.9e-324, std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::infinity(), 0.1};
    for (std::size_t i = 0; doubles.size() < n; ++i)
        doubles.push_back(double(i) * -0.37 + 1e5);
    doubles.resize(n);
    return {
        {"uint8", file(kTypeUInt8).values(valuesOf(0, 255, n)), 8, SAMPLEFORMAT_UINT},
        {"float64", file(kTypeFloat64).doubles(doubles), 64, SAMPLEFORMAT_IEEEFP},
        {"float32", file(kTypeFloat32).floats(floats), 32, SAMPLEFORMAT_IEEEFP},
        {"int32", file(kTypeInt32).values(valuesOf(-2147483648LL, 2147483647LL, n)), 32, SAMPLEFORMAT_INT},
        {"int16", file(kTypeInt16).values(valuesOf(-32768, 32767, n)), 16, SAMPLEFORMAT_INT},
        {"uint16", file(kTypeUInt16).values(valuesOf(0, 65535, n)), 16, SAMPLEFORMAT_UINT},
        {"uint32", file(kTypeUInt32).values(valuesOf(0, 4294967295LL, n)), 32, SAMPLEFORMAT_UINT},
    };
}

ImageStack stackOf(quint32 width, quint32 height, quint64 images, quint16 dataType)
{
    ImageStack stack;
    stack.width = width;
    stack.height = height;
    stack.images = images;
    stack.sample = traitsOf(valueTypeOf(dataType));
    return stack;
}

TEST(TiffWriter, EveryTypeReadsBackBitForBit)
{
    for (const TypeCase &c : typeCases(3, 5, 2)) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convert(c.file, "tif");
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        const TiffContent tiff = readTiff(conv.dir->file(QStringLiteral("run1.tif")));
        ASSERT_TRUE(tiff.opened);
        EXPECT_FALSE(tiff.bigTiff);
        EXPECT_FALSE(tiff.bigEndian);
        ASSERT_EQ(tiff.pages.size(), 3u);
        const QByteArray pixels = pixelBytes(c.file);
        // Three frames of equal size, so page k must hold the k-th third: for uint16, 5 x 2 values
        // make 20 bytes, and page 2 is compared with bytes 40 to 59.
        const qsizetype pageBytes = pixels.size() / 3;
        for (std::size_t k = 0; k < tiff.pages.size(); ++k) {
            SCOPED_TRACE(k);
            const TiffPage &page = tiff.pages[k];
            EXPECT_EQ(page.width, 5u);
            EXPECT_EQ(page.height, 2u);
            EXPECT_EQ(page.bits, c.bits);
            EXPECT_EQ(page.format, c.format);
            EXPECT_EQ(page.compression, COMPRESSION_NONE);
            EXPECT_EQ(page.photometric, PHOTOMETRIC_MINISBLACK);
            EXPECT_EQ(page.samplesPerPixel, 1);
            // The strip is as high as the page, so an uncompressed page of this size is a single
            // strip.
            EXPECT_EQ(page.rowsPerStrip, 2u);
            EXPECT_EQ(page.strips, 1u);
            EXPECT_TRUE(page.pixels == pixels.mid(qsizetype(k) * pageBytes, pageBytes));
        }
    }
}

// Two regions of a 3.0 file, 4 x 2 and 3 x 1, 16 bytes of metadata after
// each frame; frame f's value p is 100 f + p in the first, 1000 more in
// the second.
SpeFixture twoRegions(std::vector<std::int64_t> *first, std::vector<std::int64_t> *second)
{
    // `all` holds the values in file order, the 8 of the first region and then the 3 of the second
    // for each frame, while `first` and `second` collect them per region. Frame 2 gives 200 to
    // 207, then 1200 to 1202.
    std::vector<std::int64_t> all;
    for (int f = 0; f < 3; ++f) {
        for (int p = 0; p < 8; ++p) {
            all.push_back(100 * f + p);
            first->push_back(100 * f + p);
        }
        for (int p = 0; p < 3; ++p) {
            all.push_back(1000 + 100 * f + p);
            second->push_back(1000 + 100 * f + p);
        }
    }
    // The 11 is the 8 + 3 values of a frame, after which the 16 bytes of metadata follow. The
    // footer has to state the same frame count, shapes and metadata size as the data.
    return SpeFixture().frameCount32(3).dataType(kTypeUInt16).values(all).metadata(11, 16).footer(
        footerXml(3, kTypeUInt16, {{4, 2}, {3, 1}}, 16));
}

// Writes each value low byte first, as the little-endian files hold it: 1202 is 0x04b2 and becomes
// b2 04. Values must lie between 0 and 65535, since only two bytes are kept.
QByteArray uint16Bytes(const std::vector<std::int64_t> &values)
{
    QByteArray b;
    for (const std::int64_t v : values) {
        b += char(v & 0xff);
        b += char(v >> 8);
    }
    return b;
}

TEST(TiffWriter, EveryRegionIsAStackOfItsOwn)
{
    std::vector<std::int64_t> first, second;
    const Conversion conv = convert(twoRegions(&first, &second), "tif");
    EXPECT_EQ(conv.run.status, 0) << conv.run.err;
    EXPECT_EQ(conv.files(), (QStringList{QStringLiteral("run1.spe"), QStringLiteral("run1_roi1.tif"),
                                         QStringLiteral("run1_roi2.tif")}));
    const std::pair<const char *, std::pair<quint32, quint32>> shapes[] = {
        {"run1_roi1.tif", {4, 2}}, {"run1_roi2.tif", {3, 1}}};
    const QByteArray expected[] = {uint16Bytes(first), uint16Bytes(second)};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(shapes[k].first);
        const TiffContent tiff = readTiff(conv.dir->file(QLatin1String(shapes[k].first)));
        ASSERT_EQ(tiff.pages.size(), 3u);
        const qsizetype pageBytes = expected[k].size() / 3;
        for (std::size_t f = 0; f < 3; ++f) {
            EXPECT_EQ(tiff.pages[f].width, shapes[k].second.first);
            EXPECT_EQ(tiff.pages[f].height, shapes[k].second.second);
            EXPECT_EQ(tiff.pages[f].pixels, expected[k].mid(qsizetype(f) * pageBytes, pageBytes));
        }
        EXPECT_EQ(tiff.pages[0].description, "ImageJ=1.11a\nimages=3\nframes=3\nloop=false\n");
    }
}

TEST(TiffWriter, ImageJDescriptionOnTheFirstPageGivesTheFramesInTime)
{
    const std::pair<quint16, QByteArray> cases[] = {
        {1, "ImageJ=1.11a\n"},
        {3, "ImageJ=1.11a\nimages=3\nframes=3\nloop=false\n"},
        {12, "ImageJ=1.11a\nimages=12\nframes=12\nloop=false\n"},
    };
    for (const bool compress : {false, true}) {
        for (const auto &[frames, description] : cases) {
            SCOPED_TRACE(testing::Message() << frames << (compress ? " compressed" : ""));
            std::vector<QByteArray> args{"IN", "tif"};
            if (compress)
                args.insert(args.begin(), "--compress");
            const Conversion conv = convertWith(SpeFixture().frames(frames).xdim(2).ydim(2).dataType(3).values(
                                                    std::vector<std::int64_t>(4 * frames, 9)),
                                                args);
            const TiffContent tiff = readTiff(conv.dir->file(QStringLiteral("run1.tif")));
            ASSERT_EQ(tiff.pages.size(), frames);
            EXPECT_EQ(tiff.pages[0].compression, compress ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
            EXPECT_TRUE(tiff.pages[0].hasDescription);
            EXPECT_EQ(tiff.pages[0].description, description);
            for (std::size_t k = 1; k < tiff.pages.size(); ++k)
                EXPECT_FALSE(tiff.pages[k].hasDescription) << "page " << k;
        }
    }
}

TEST(TiffWriter, PixelsOfAllPagesFormOneBlockAfterTheHeader)
{
    // ImageJ reads a stack described by images=N as one block of pixels;
    // it starts on a cache line.
    const Conversion conv = convert(SpeFixture().frames(4).xdim(7).ydim(3).dataType(1).values(
                                        valuesOf(-5, 5000, 84)),
                                    "tif");
    const TiffContent tiff = readTiff(conv.dir->file(QStringLiteral("run1.tif")));
    ASSERT_EQ(tiff.pages.size(), 4u);
    // A page is 7 x 3 values of 4 bytes, so 84 bytes, and the pages start at 64, 148, 232 and 316
    // with no gap between them. The 84 passed to `valuesOf` is a different quantity: 4 frames of
    // 21 values.
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(tiff.pages[k].offset, 64 + k * 84) << "page " << k;
    const QByteArray bytes = conv.output("run1.tif");
    EXPECT_TRUE(bytes.mid(64, 4 * 84) == pixelBytes(SpeFixture().frames(4).xdim(7).ydim(3).dataType(1).values(
                                            valuesOf(-5, 5000, 84))));
}

TEST(TiffWriter, SizeIsKnownBeforeWriting)
{
    struct Case {
        quint16 frames, xdim, ydim, dataType;
        quint64 size;  // worked out by hand, where given
    };
    // 3 pages of 20 bytes: the pixels from byte 64 to 124, the first
    // directory (12 entries, 150 bytes), its 43-byte description, one byte
    // to an even offset, and two directories of 11 entries (138 bytes).
    // 1 page of 2 bytes: 64 + 2 + 150 + 14.
    const Case cases[] = {
        {3, 5, 2, 3, 594}, {1, 1, 1, 3, 230}, {2, 3, 3, 1, 0},  {10, 1, 7, 2, 0},
        {100, 3, 1, 0, 0}, {7, 13, 5, 8, 0},  {1, 640, 480, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames of " << c.xdim << " x " << c.ydim << ", type "
                                        << c.dataType);
        const std::size_t n = std::size_t(c.frames) * c.xdim * c.ydim;
        const Conversion conv = convert(
            SpeFixture().frames(c.frames).xdim(c.xdim).ydim(c.ydim).dataType(c.dataType).values(
                std::vector<std::int64_t>(n, 3)),
            "tif");
        ASSERT_EQ(conv.run.status, 0);
        const quint64 predicted =
            tiffSize(stackOf(c.xdim, c.ydim, c.frames, c.dataType), imageJDescription(c.frames), false);
        EXPECT_EQ(quint64(conv.output("run1.tif").size()), predicted);
        if (c.size)
            EXPECT_EQ(predicted, c.size);
    }
}

TEST(TiffWriter, BigTiffOnlyWhenTheFileWouldPass4GiB)
{
    // Pages of 2 MiB: 2048 of them are 4 GiB of pixels alone.
    EXPECT_FALSE(tiffNeedsBigTiff(stackOf(1024, 1024, 2047, kTypeUInt16), imageJDescription(2047)));
    EXPECT_TRUE(tiffNeedsBigTiff(stackOf(1024, 1024, 2048, kTypeUInt16), imageJDescription(2048)));
    EXPECT_TRUE(tiffNeedsBigTiff(stackOf(65535, 65535, 1, kTypeUInt16), imageJDescription(1)));
    EXPECT_FALSE(tiffNeedsBigTiff(stackOf(512, 512, 32, kTypeInt32), imageJDescription(32)));
    // 65535 x 32767 x 2 bytes = 4294639890, which leaves 327405 bytes for
    // the header and directories of up to 2^32 - 1.
    EXPECT_FALSE(tiffNeedsBigTiff(stackOf(65535, 32767, 1, kTypeUInt16), imageJDescription(1)));
    EXPECT_TRUE(tiffNeedsBigTiff(stackOf(65535, 32767, 2, kTypeUInt16), imageJDescription(2)));
}

// Writes a stack through the encoder alone, as the program would.
struct Encoded {
    bool ok = false;
    Status status;
    // Comes from the `OutputFile`, not from the encoder; it is left empty on success.
    QString message;
};

Encoded encodeTo(const QString &path, const ImageStack &stack, bool bigTiff)
{
    Encoded e;
    OutputFile out;
    if (Status opened = out.open(path, FileId(), QString()); !opened.ok()) {
        e.message = opened.message();
        return e;
    }
    e.status = encodeTiff(stack, imageJDescription(stack.images), bigTiff, out);
    if (e.status.ok())
        e.status = out.finish();
    if (e.status.ok())
        e.status = out.commit();
    e.ok = e.status.ok();
    if (!e.ok) {
        e.message = e.status.message();
        out.discard();
    }
    return e;
}

ImageStack stackOver(const QByteArray &pixels, quint32 width, quint32 height, quint64 images, quint16 dataType)
{
    ImageStack stack = stackOf(width, height, images, dataType);
    const quint64 imageBytes = stack.imageBytes();
    const int width8 = stack.sample.bytes;
    stack.read = [pixels, imageBytes, width8](quint64 image, quint64 first, std::size_t count, unsigned char *out) {
        std::memcpy(out, pixels.constData() + image * imageBytes + first * quint64(width8), count * width8);
        return Status();
    };
    return stack;
}

TEST(TiffWriter, BigTiffReadsBack)
{
    for (const TypeCase &c : typeCases(3, 4, 3)) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("big.tif"));
        const QByteArray pixels = pixelBytes(c.file);
        const quint16 code = quint16(quint8(c.file.bytes()[kDataTypeOffset]));
        const ImageStack stack = stackOver(pixels, 4, 3, 3, code);
        const Encoded e = encodeTo(path, stack, true);
        ASSERT_TRUE(e.ok) << e.message;
        const TiffContent tiff = readTiff(path);
        ASSERT_TRUE(tiff.opened);
        EXPECT_TRUE(tiff.bigTiff);
        ASSERT_EQ(tiff.pages.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(tiff.pages[k].offset, 64 + k * stack.imageBytes());
            EXPECT_EQ(tiff.pages[k].bits, c.bits);
            EXPECT_EQ(tiff.pages[k].format, c.format);
            EXPECT_TRUE(tiff.pages[k].pixels == pixels.mid(qsizetype(k * stack.imageBytes()),
                                                           qsizetype(stack.imageBytes())));
        }
        EXPECT_EQ(tiff.pages[0].description, "ImageJ=1.11a\nimages=3\nframes=3\nloop=false\n");
        EXPECT_EQ(quint64(QFileInfo(path).size()), tiffSize(stack, imageJDescription(3), true));
    }
}

TEST(TiffWriter, PagesLargerThanOneChunk)
{
    // 1100 x 1000 signed 32-bit values: more than one 4 MiB chunk a page.
    std::vector<std::int64_t> values(2 * 1100 * 1000);
    // 7919 and 4000000 share no factor, so the 2200000 values are all different, and a chunk that
    // is repeated, dropped or put in the wrong place changes the comparison.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t(i * 7919 % 4000000) - 2000000;
    const SpeFixture file = SpeFixture().frames(2).xdim(1100).ydim(1000).dataType(1).values(values);
    const Conversion conv = convert(file, "tif");
    ASSERT_EQ(conv.run.status, 0);
    const TiffContent tiff = readTiff(conv.dir->file(QStringLiteral("run1.tif")));
    ASSERT_EQ(tiff.pages.size(), 2u);
    const QByteArray pixels = pixelBytes(file);
    // A page is 1100 x 1000 x 4 = 4400000 bytes, which is 205696 more than 4 MiB, so the second
    // chunk of each page is a short one.
    EXPECT_TRUE(tiff.pages[0].pixels == pixels.left(4400000));
    EXPECT_TRUE(tiff.pages[1].pixels == pixels.mid(4400000));
}

// Every page's samples as libtiff decodes them, and each page's predictor.
QByteArray decodedPixels(const QString &path, std::vector<quint16> *predictors)
{
    QByteArray pixels;
    TIFF *tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif)
        return pixels;
    do {
        // Set beforehand because `TIFFGetField` leaves the variable alone when the tag is not
        // available.
        quint16 predictor = PREDICTOR_NONE;
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        predictors->push_back(predictor);
        for (quint32 s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            // `TIFFStripSize` is the size of a full strip. The last strip of a page may decode to
            // less, so only the `n` bytes really decoded are appended below.
            QByteArray strip(qsizetype(TIFFStripSize(tif)), '\0');
            const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), strip.size());
            if (n < 0)
                ADD_FAILURE() << "strip " << s << " cannot be decoded";
            // A failed strip returns -1, which is taken as no bytes; the result then comes out too
            // short and the caller's comparison fails as well.
            pixels += strip.left(qsizetype(std::max<tmsize_t>(n, 0)));
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pixels;
}

TEST(TiffWriter, CompressedPagesReadBackBitForBit)
{
    std::vector<TypeCase> cases = typeCases(3, 5, 2);
    // Pages of several strips, each deflated by a worker of its own.
    std::vector<std::int64_t> values(2 * 1100 * 1000);
    // Every row is the same ramp from -1000 to 2297 in steps of 3. Horizontal differencing turns
    // it into nearly constant data, which is what makes the size limit below attainable.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int64_t(i % 1100) * 3 - 1000;
    cases.push_back({"int32, strips", SpeFixture().frames(2).xdim(1100).ydim(1000).dataType(1).values(values), 32,
                     SAMPLEFORMAT_INT});
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, {"--compress", "IN", "tif"});
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const QString path = conv.dir->file(QStringLiteral("run1.tif"));
        const TiffContent tiff = readTiff(path);
        ASSERT_FALSE(tiff.pages.empty());
        for (const TiffPage &page : tiff.pages) {
            EXPECT_EQ(page.compression, COMPRESSION_ADOBE_DEFLATE);
            EXPECT_EQ(page.format, c.format);
        }
        std::vector<quint16> predictors;
        // Strips are joined in page order, so one comparison covers the pixels of all pages,
        // wherever the strip borders fall.
        EXPECT_TRUE(decodedPixels(path, &predictors) == pixelBytes(c.file));
        // Integer samples are differenced along the row before deflating; floating samples are
        // deflated as they are.
        for (const quint16 predictor : predictors)
            EXPECT_EQ(predictor, c.format == SAMPLEFORMAT_IEEEFP ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL);
        // Only the case added above is this large: its 8800000 bytes of pixels must shrink below
        // 880000, while the 30-value cases are too small to expect a gain.
        if (c.file.bytes().size() > 1000000) {
            EXPECT_GT(tiff.pages[0].strips, 1u);
            EXPECT_LT(QFileInfo(path).size(), pixelBytes(c.file).size() / 10);
        }
    }
}

Status encodeCompressedTo(const QString &path, const ImageStack &stack)
{
    OutputFile out;
    Status status = out.open(path, FileId(), QString());
    if (status.ok())
        status = encodeCompressedTiff(stack, imageJDescription(stack.images), out);
    if (status.ok())
        status = out.finish();
    if (status.ok())
        status = out.commit();
    if (!status.ok())
        out.discard();
    return status;
}

// Random bytes, so that every sample's difference from the one before it
// wraps around somewhere.
QByteArray randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(qsizetype(n), '\0');
    for (char &b : bytes)
        b = char(random());
    return bytes;
}

// Whether each strip is one whole zlib stream of its samples, ended and
// with its Adler-32, which libtiff, once it has a strip's samples, need
// not read on to check.
bool stripsAreWholeStreams(const QString &path)
{
    TIFF *tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif)
        return false;
    bool whole = true;
    do {
        for (quint32 s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            const qint64 stored = qint64(TIFFGetStrileByteCount(tif, s));
            QByteArray raw(stored, '\0');
            const uLongf expected = uLongf(TIFFStripSize(tif));
            QByteArray plain(qsizetype(expected) + 1, '\0');
            uLongf size = uLongf(plain.size());
            whole = whole && TIFFReadRawStrip(tif, s, raw.data(), stored) == stored
                    && uncompress(reinterpret_cast<Bytef *>(plain.data()), &size,
                                  reinterpret_cast<const Bytef *>(raw.constData()), uLong(stored)) == Z_OK
                    && size == expected;
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return whole;
}

TEST(TiffWriter, CompressedRowsWiderThanAStripReadBackBitForBit)
{
    // A strip holds 256 KiB, so these rows are cut into pieces of that,
    // but for the first, which is one strip exactly.
    struct Case {
        const char *name;
        quint16 dataType;
        quint32 width, height;
        quint64 images;
    };
    const Case cases[] = {
        {"uint16, a row of a strip exactly", kTypeUInt16, 131072, 2, 2},
        {"uint16, a piece and one sample", kTypeUInt16, 131073, 2, 2},
        {"uint8, three whole pieces", kTypeUInt8, 3 * 262144, 1, 1},
        {"int16", kTypeInt16, 200001, 3, 2},
        {"int32", kTypeInt32, 100000, 2, 3},
        {"uint32, a piece and one sample", kTypeUInt32, 65537, 1, 1},
        {"float32", kTypeFloat32, 70000, 2, 1},
        {"float64", kTypeFloat64, 40000, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("wide.tif"));
        ImageStack stack = stackOf(c.width, c.height, c.images, c.dataType);
        const QByteArray pixels = randomBytes(std::size_t(stack.images * stack.imageBytes()), c.width);
        stack = stackOver(pixels, c.width, c.height, c.images, c.dataType);
        const Status encoded = encodeCompressedTo(path, stack);
        ASSERT_TRUE(encoded.ok()) << encoded.message();
        const TiffContent tiff = readTiff(path);
        ASSERT_EQ(tiff.pages.size(), c.images);
        for (const TiffPage &page : tiff.pages) {
            // Still a strip a row, as ImageJ reads them: it opens no tiles.
            EXPECT_EQ(page.width, c.width);
            EXPECT_EQ(page.height, c.height);
            EXPECT_EQ(page.rowsPerStrip, 1u);
            EXPECT_EQ(page.strips, c.height);
            EXPECT_EQ(page.compression, COMPRESSION_ADOBE_DEFLATE);
        }
        std::vector<quint16> predictors;
        EXPECT_TRUE(decodedPixels(path, &predictors) == pixels);
        EXPECT_TRUE(stripsAreWholeStreams(path));
        for (const quint16 predictor : predictors)
            EXPECT_EQ(predictor, stack.sample.kind == ValueKind::Float ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL);
    }
}

TEST(TiffWriter, CompressedWideRowsOfAFileReadBackWithTheirStack)
{
    // Three frames of two rows of 140000 values, from a 3.0 file's footer.
    const std::vector<std::int64_t> values = valuesOf(0, 65535, 3 * 2 * 140000);
    const SpeFixture file = SpeFixture().frameCount32(3).dataType(kTypeUInt16).values(values).footer(
        footerXml(3, kTypeUInt16, {{140000, 2}}));
    const Conversion conv = convertWith(file, {"--compress", "IN", "tif"});
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    const QString path = conv.dir->file(QStringLiteral("run1.tif"));
    const TiffContent tiff = readTiff(path);
    ASSERT_EQ(tiff.pages.size(), 3u);
    EXPECT_EQ(tiff.pages[0].description, "ImageJ=1.11a\nimages=3\nframes=3\nloop=false\n");
    std::vector<quint16> predictors;
    EXPECT_TRUE(decodedPixels(path, &predictors) == uint16Bytes(values));
}

TEST(TiffWriter, CompressedRowOfAGigaValueTakesTheMemoryOfTheFormat)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more memory than the limit leaves";
#endif
    // One row of 2^30 uint16 values, 2 GiB, held by the disk as a hole
    // but for a few values at its ends and around a piece's start.
    constexpr quint64 kWidth = quint64(1) << 30;
    constexpr quint64 kBytes = kWidth * 2;
    TempDir dir;
    const QString input = dir.file(QStringLiteral("wide.spe"));
    const QByteArray header = SpeFixture()
                                  .frameCount32(1)
                                  .dataType(kTypeUInt16)
                                  .footerOffset(kHeaderSize + kBytes)
                                  .footer(footerXml(1, kTypeUInt16, {{quint32(kWidth), 1}}))
                                  .bytes();
    const QByteArray pattern = randomBytes(4096, 7);
    const quint64 patternAt[] = {0, 131072 * 2 - 2048, kBytes - 4096};
    {
        QFile f(input);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(header.left(kHeaderSize)), kHeaderSize);
        for (const quint64 at : patternAt) {
            ASSERT_TRUE(f.seek(qint64(kHeaderSize + at)));
            ASSERT_EQ(f.write(pattern), pattern.size());
        }
        ASSERT_TRUE(f.seek(qint64(kHeaderSize + kBytes)));
        ASSERT_EQ(f.write(header.mid(kHeaderSize)), header.size() - kHeaderSize);
    }
    // Within the memory that the format declares, with threads of 1 MiB
    // stacks and room for the libraries: the whole row held took 2.1 GB.
    constexpr rlim_t kStack = 1u << 20;
    const rlim_t data = rlim_t(tiffMemoryBound()) + (ChunkPipeline::costlyWorkers() + 1) * kStack + (16u << 20);
    const RunResult r = runWith(kRavelcam, {"-q", "--compress", QFile::encodeName(input), "tif"}, {},
                                {{RLIMIT_DATA, data, data}, {RLIMIT_STACK, kStack, kStack}});
    ASSERT_EQ(r.status, 0) << r.err << "in " << data / 1000000 << " MB";

    // Its one strip, inflated a piece at a time, is the row, differenced:
    // zero but where a pattern starts, lies or ends.
    const auto value = [&](quint64 sample) -> quint16 {
        for (const quint64 at : patternAt) {
            if (sample * 2 >= at && sample * 2 < at + 4096)
                return qFromLittleEndian<quint16>(pattern.constData() + (sample * 2 - at));
        }
        return 0;
    };
    TIFF *tif = TIFFOpen(QFile::encodeName(dir.file(QStringLiteral("wide.tif"))).constData(), "r");
    ASSERT_TRUE(tif);
    ASSERT_EQ(TIFFNumberOfStrips(tif), 1u);
    const quint64 offset = TIFFGetStrileOffset(tif, 0);
    const quint64 stored = TIFFGetStrileByteCount(tif, 0);
    TIFFClose(tif);
    QFile f(dir.file(QStringLiteral("wide.tif")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_TRUE(f.seek(qint64(offset)));
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    QByteArray in(1 << 20, '\0');
    QByteArray out(1 << 20, '\0');
    const QByteArray zeros(out.size(), '\0');
    quint64 done = 0;  // bytes of the row inflated
    quint64 left = stored;
    int result = Z_OK;
    int wrong = 0;
    while (result == Z_OK && wrong < 5) {
        if (z.avail_in == 0 && left > 0) {
            const qint64 n = f.read(in.data(), qint64(std::min<quint64>(left, quint64(in.size()))));
            ASSERT_GT(n, 0);
            left -= quint64(n);
            z.next_in = reinterpret_cast<Bytef *>(in.data());
            z.avail_in = uInt(n);
        }
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        const quint64 got = quint64(out.size()) - z.avail_out;
        ASSERT_EQ(got % 2, 0u);
        bool near = false;
        for (const quint64 at : patternAt)
            near = near || (done < at + 4096 + 2 && at < done + got);
        bool right = near || std::memcmp(out.constData(), zeros.constData(), got) == 0;
        for (quint64 i = 0; near && i < got; i += 2) {
            const quint64 sample = (done + i) / 2;
            const quint16 before = sample > 0 ? value(sample - 1) : 0;
            right = right && qFromLittleEndian<quint16>(out.constData() + i) == quint16(value(sample) - before);
        }
        if (!right) {
            ADD_FAILURE() << "values from byte " << done << " are wrong";
            ++wrong;
        }
        done += got;
    }
    inflateEnd(&z);
    // The end of the stream checks the row's Adler-32.
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(done, kBytes);
}

TEST(TiffWriter, KeywordsInAnyLetterCase)
{
    const QByteArray first = convert(twoFramesOfThree(), "tif").output("run1.tif");
    // Without this, conversions that all wrote nothing would compare equal and the test would
    // pass.
    ASSERT_FALSE(first.isEmpty());
    for (const QByteArray keyword : {"TIF", "tiff", "TiFf"}) {
        const Conversion conv = convert(twoFramesOfThree(), keyword);
        EXPECT_EQ(conv.run.status, 0) << keyword;
        // The output is looked up as run1.tif for each spelling: the keyword chooses the format
        // and does not shape the file's name.
        EXPECT_TRUE(conv.output("run1.tif") == first) << keyword;
    }
}

TEST(TiffWriter, InputWithoutPixelsIsRefused)
{
    // Each case sets one factor of the pixel count to zero and leaves the others valid, so each
    // has to be noticed on its own.
    const std::pair<const char *, SpeFixture> cases[] = {
        {"no frames", SpeFixture().frames(0).xdim(3).ydim(2).dataType(3)},
        {"no width", SpeFixture().frames(2).xdim(0).ydim(2).dataType(3)},
        {"no height", SpeFixture().frames(2).xdim(3).ydim(0).dataType(3)},
    };
    for (const auto &[name, file] : cases) {
        SCOPED_TRACE(name);
        const Conversion conv = convert(file, "tif");
        EXPECT_EQ(conv.run.status, 253);
        EXPECT_EQ(conv.run.err, "Cannot write " + conv.dir->file(QStringLiteral("run1.tif")).toLocal8Bit()
                                    + ": the input holds no pixels, and a TIFF page cannot be empty\n");
        // Only the input remains: a refused conversion must not leave an empty or partial TIFF.
        EXPECT_EQ(conv.files(), QStringList{QStringLiteral("run1.spe")});
    }
}

TEST(TiffWriter, MissingValuesAreZero)
{
    // The header promises 2 x 2 x 2 = 8 values but 5 follow, so the second page gets one real
    // value and three zeros, and the conversion still exits with 0.
    const Conversion conv =
        convert(SpeFixture().frames(2).xdim(2).ydim(2).dataType(3).values({1, 2, 3, 4, 5}), "tif");
    EXPECT_EQ(conv.run.status, 0);
    const TiffContent tiff = readTiff(conv.dir->file(QStringLiteral("run1.tif")));
    ASSERT_EQ(tiff.pages.size(), 2u);
    EXPECT_EQ(tiff.pages[0].pixels, QByteArray::fromHex("0100020003000400"));
    EXPECT_EQ(tiff.pages[1].pixels, QByteArray::fromHex("0500000000000000"));
}

// Write calls the process has made, as the kernel counts them; none where
// it does not tell.
std::optional<quint64> writeCalls()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("syscw: "))
            return line.mid(7).toULongLong();
    }
    return std::nullopt;
}

// Pages of a few bytes each, every one of its own bytes: libtiff seeks and
// writes a few bytes at a time for each, in three places of the file, and
// reads back the directory before. The file must still get its pages in
// order, whole, and in a few large writes.
TEST(TiffWriter, ManySmallPagesGoOutInOrderInFewWrites)
{
    constexpr quint64 kPages = 6000;
    constexpr quint32 kWidth = 16;
    QByteArray pixels(qsizetype(kPages * kWidth * 2), '\0');
    for (quint64 k = 0; k < kPages; ++k) {
        for (quint32 i = 0; i < kWidth; ++i)
            qToLittleEndian<quint16>(quint16(k * 7 + i), pixels.data() + (k * kWidth + i) * 2);
    }
    struct Case {
        const char *name;
        bool compressed;
        bool bigTiff;
    };
    for (const Case &c : {Case{"classic", false, false}, Case{"BigTIFF", false, true}, Case{"deflated", true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("pages.tif"));
        const ImageStack stack = stackOver(pixels, kWidth, 1, kPages, kTypeUInt16);
        const std::optional<quint64> before = writeCalls();
        const Status status = c.compressed ? encodeCompressedTo(path, stack) : encodeTo(path, stack, c.bigTiff).status;
        const std::optional<quint64> after = writeCalls();
        ASSERT_TRUE(status.ok()) << status.message();
        // About 2 MB: a directory of each page, and its pixels.
        if (before && after)
            EXPECT_LE(*after - *before, 24u);
        const TiffContent tiff = readTiff(path);
        ASSERT_TRUE(tiff.opened);
        EXPECT_EQ(tiff.bigTiff, c.bigTiff);
        ASSERT_EQ(tiff.pages.size(), kPages);
        QByteArray all;
        for (quint64 k = 0; k < kPages; ++k) {
            if (!c.compressed)
                EXPECT_EQ(tiff.pages[k].offset, 64 + k * stack.imageBytes()) << "page " << k;
            EXPECT_EQ(tiff.pages[k].hasDescription, k == 0) << "page " << k;
        }
        if (c.compressed) {
            std::vector<quint16> predictors;
            EXPECT_TRUE(decodedPixels(path, &predictors) == pixels);
        } else {
            for (const TiffPage &page : tiff.pages)
                all += page.pixels;
            EXPECT_TRUE(all == pixels);
            EXPECT_EQ(quint64(QFileInfo(path).size()), tiffSize(stack, imageJDescription(kPages), c.bigTiff));
        }
    }
}

// A TIFF as libtiff writes it page by page, into memory, laid out as
// encodeTiff lays its files out: the header, the pixels of every page one
// after the other from byte 64, then the directories, the description
// after the first. Deflated, as encodeCompressedTiff writes pages of
// floats of a strip each: each strip where the file ends, before its
// page's directory.
class LibtiffPages {
public:
    QByteArray write(const QByteArray &pixels, const ImageStack &stack, const QByteArray &description, bool bigTiff,
                     bool deflated = false)
    {
        bytes.clear();
        position = 0;
        pixelsEnd = deflated ? 0 : 64 + stack.images * stack.imageBytes();
        TIFF *tif = TIFFClientOpen("reference", bigTiff ? "w8l" : "wl", this, readBytes, writeBytes, seekBytes,
                                   closeBytes, sizeOfBytes, mapBytes, unmapBytes);
        if (!tif)
            return {};
        for (quint64 k = 0; k < stack.images; ++k) {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, stack.width);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, stack.height);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, quint16(8 * stack.sample.bytes));
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, quint16(1));
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, stack.sample.tiffSampleFormat);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, quint16(deflated ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE));
            if (deflated)
                TIFFSetField(tif, TIFFTAG_PREDICTOR, quint16(PREDICTOR_NONE));
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, quint16(PHOTOMETRIC_MINISBLACK));
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, quint16(PLANARCONFIG_CONTIG));
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, stack.height);
            if (k == 0)
                TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.constData());
            stripAt = 64 + k * stack.imageBytes();
            placingStrip = !deflated;
            const qsizetype size = qsizetype(stack.imageBytes());
            QByteArray page = pixels.mid(qsizetype(k) * size, size);
            if (deflated) {
                uLongf length = compressBound(uLong(size));
                QByteArray text(qsizetype(length), '\0');
                if (compress2(reinterpret_cast<Bytef *>(text.data()), &length,
                              reinterpret_cast<const Bytef *>(page.constData()), uLong(size), 1) != Z_OK) {
                    TIFFClose(tif);
                    return {};
                }
                page = text.left(qsizetype(length));
            }
            const bool written = TIFFWriteRawStrip(tif, 0, page.data(), page.size()) == page.size();
            placingStrip = false;
            if (!written || !TIFFWriteDirectory(tif)) {
                TIFFClose(tif);
                return {};
            }
        }
        TIFFClose(tif);
        return bytes;
    }

private:
    static LibtiffPages *of(thandle_t h) { return static_cast<LibtiffPages *>(h); }
    static tmsize_t readBytes(thandle_t h, void *data, tmsize_t size)
    {
        LibtiffPages *p = of(h);
        const qint64 n = std::max<qint64>(0, std::min<qint64>(size, p->bytes.size() - qint64(p->position)));
        std::memcpy(data, p->bytes.constData() + p->position, std::size_t(n));
        p->position += quint64(n);
        return n;
    }
    static tmsize_t writeBytes(thandle_t h, void *data, tmsize_t size)
    {
        LibtiffPages *p = of(h);
        if (quint64(p->bytes.size()) < p->position + quint64(size))
            p->bytes.append(qsizetype(p->position + quint64(size)) - p->bytes.size(), '\0');
        std::memcpy(p->bytes.data() + p->position, data, std::size_t(size));
        p->position += quint64(size);
        return size;
    }
    static toff_t seekBytes(thandle_t h, toff_t offset, int whence)
    {
        LibtiffPages *p = of(h);
        quint64 from = 0;
        if (whence == SEEK_CUR)
            from = p->position;
        else if (whence == SEEK_END)
            from = p->placingStrip ? p->stripAt : std::max<quint64>(quint64(p->bytes.size()), p->pixelsEnd);
        p->position = from + offset;
        return p->position;
    }
    static int closeBytes(thandle_t) { return 0; }
    static toff_t sizeOfBytes(thandle_t h) { return toff_t(of(h)->bytes.size()); }
    static int mapBytes(thandle_t, void **, toff_t *) { return 0; }
    static void unmapBytes(thandle_t, void *, toff_t) {}

    QByteArray bytes;
    quint64 position = 0;
    quint64 pixelsEnd = 0;
    quint64 stripAt = 0;
    bool placingStrip = false;
};

// The directories of the pages after the second are not libtiff's own but
// copies of the second's: the file must be the one libtiff writes, byte
// for byte, whatever the pages' size, their bytes odd or even in number,
// the description's length, one or several chunks a page, classic or
// BigTIFF.
TEST(TiffWriter, PagesAreTheBytesLibtiffWritesPageByPage)
{
    struct Case {
        const char *name;
        quint32 width, height;
        quint64 images;
        quint16 dataType;
        QByteArray description;
        bool bigTiff;
    };
    const std::vector<Case> cases = {
        {"three pages", 5, 3, 3, kTypeUInt16, imageJDescription(3), false},
        {"odd pages, a description of 3 characters", 3, 1, 1001, kTypeUInt8, "abc", false},
        {"odd pages, a description of 4 characters", 3, 1, 1001, kTypeUInt8, "abcd", false},
        {"many small pages", 64, 1, 20000, kTypeUInt16, imageJDescription(20000), false},
        {"BigTIFF", 64, 1, 20000, kTypeFloat32, imageJDescription(20000), true},
        {"BigTIFF, odd pages", 7, 1, 999, kTypeUInt8, "x", true},
        {"pages larger than a chunk", 1025, 512, 3, kTypeUInt16, imageJDescription(3), false},
        {"pages of several to a chunk and one over", 700, 700, 5, kTypeFloat64, imageJDescription(5), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImageStack shape = stackOf(c.width, c.height, c.images, c.dataType);
        QByteArray pixels(qsizetype(c.images * shape.imageBytes()), '\0');
        std::mt19937 random(7);
        for (char &b : pixels)
            b = char(random());
        const ImageStack stack = stackOver(pixels, c.width, c.height, c.images, c.dataType);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("pages.tif"));
        OutputFile out;
        ASSERT_TRUE(out.open(path, FileId(), QString()).ok());
        const Status status = encodeTiff(stack, c.description, c.bigTiff, out);
        ASSERT_TRUE(status.ok()) << status.message();
        ASSERT_TRUE(out.finish().ok());
        ASSERT_TRUE(out.commit().ok());
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QByteArray ours = written.readAll();
        const QByteArray libtiffs = LibtiffPages().write(pixels, stack, c.description, c.bigTiff);
        ASSERT_FALSE(libtiffs.isEmpty());
        ASSERT_EQ(ours.size(), libtiffs.size());
        qsizetype first = 0;
        while (first < ours.size() && ours[first] == libtiffs[first])
            ++first;
        EXPECT_EQ(first, ours.size()) << "the first byte that differs";
    }
}

// The same of deflated pages, small enough that a strip holds many: each
// page's strip where the file ends, of its own size, before its
// directory.
TEST(TiffWriter, DeflatedPagesAreTheBytesLibtiffWritesPageByPage)
{
    struct Case {
        const char *name;
        quint32 width, height;
        quint64 images;
    };
    for (const Case &c : {Case{"three pages", 5, 3, 3}, Case{"many small pages", 64, 1, 20000},
                          Case{"pages of odd sizes", 3, 7, 1001}, Case{"pages of a strip each", 256, 256, 4}}) {
        SCOPED_TRACE(c.name);
        ImageStack shape = stackOf(c.width, c.height, c.images, kTypeFloat32);
        // Floats of few values, so that the pages deflate to sizes both
        // odd and even.
        QByteArray pixels(qsizetype(c.images * shape.imageBytes()), '\0');
        std::mt19937 random(11);
        for (qsizetype i = 0; i < pixels.size(); i += 4)
            qToLittleEndian<float>(float(random() % 5), pixels.data() + i);
        const ImageStack stack = stackOver(pixels, c.width, c.height, c.images, kTypeFloat32);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("pages.tif"));
        const Status status = encodeCompressedTo(path, stack);
        ASSERT_TRUE(status.ok()) << status.message();
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QByteArray ours = written.readAll();
        const QByteArray libtiffs =
            LibtiffPages().write(pixels, stack, imageJDescription(c.images), false, true);
        ASSERT_FALSE(libtiffs.isEmpty());
        ASSERT_EQ(ours.size(), libtiffs.size());
        qsizetype first = 0;
        while (first < ours.size() && ours[first] == libtiffs[first])
            ++first;
        EXPECT_EQ(first, ours.size()) << "the first byte that differs";
    }
}

// The pixels of large pages go out from the slots they were read into,
// together; a description as large, which libtiff writes from memory of
// its own, goes out as it is written.
TEST(TiffWriter, LargePagesAndALargeDescriptionReadBack)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("large.tif"));
    const QByteArray pixels = randomBytes(5 * 300 * 1000 * 2, 3);
    const ImageStack stack = stackOver(pixels, 300, 1000, 5, kTypeUInt16);
    QByteArray description;
    for (int i = 0; description.size() < (700 << 10); ++i)
        description += "<Plane TheT=\"" + QByteArray::number(i) + "\"/>\n";
    OutputFile out;
    ASSERT_TRUE(out.open(path, FileId(), QString()).ok());
    const Status status = encodeTiff(stack, description, false, out);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_TRUE(out.finish().ok());
    ASSERT_TRUE(out.commit().ok());
    const TiffContent tiff = readTiff(path);
    ASSERT_EQ(tiff.pages.size(), 5u);
    EXPECT_TRUE(tiff.pages[0].description == description);
    QByteArray all;
    for (const TiffPage &page : tiff.pages)
        all += page.pixels;
    EXPECT_TRUE(all == pixels);
    EXPECT_EQ(quint64(QFileInfo(path).size()), tiffSize(stack, description, false));
}

// The client holds what libtiff writes until the end, where a file this
// small first reaches the disk: a disk that is full then fails the output,
// named, as a write that fails at once does.
TEST(TiffWriter, DiskFullWhenTheLastBytesGoOutIsReportedAndLeavesNothing)
{
    SmallDisk disk("64k");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const QString filler = disk.file(QStringLiteral("filler"));
    {
        QFile f(filler);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(QByteArray(40 << 10, 'f')), 40 << 10);
    }
    // 300 pages of 64 values: 38 KB of pixels and 41 KB of directories.
    const QByteArray pixels(300 * 64 * 2, '\x5a');
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "deflated" : "plain");
        const QString path = disk.file(QStringLiteral("full.tif"));
        const ImageStack stack = stackOver(pixels, 64, 1, 300, kTypeUInt16);
        const Status status = compressed ? encodeCompressedTo(path, stack) : encodeTo(path, stack, false).status;
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.errnum(), ENOSPC);
        EXPECT_EQ(status.message(), QStringLiteral("Cannot write %1: No space left on device").arg(path));
        EXPECT_EQ(listDir(disk.path()), QStringList{QStringLiteral("filler")});
    }
}

TEST(TiffWriter, DiskFullPartWayIsReportedAndLeavesNothing)
{
    SmallDisk disk("64k");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    // Three pages of 40000 bytes: the second does not fit.
    const QByteArray pixels(120000, '\x5a');
    const QString path = disk.file(QStringLiteral("full.tif"));
    const Encoded e = encodeTo(path, stackOver(pixels, 100, 200, 3, kTypeUInt16), false);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.status.errnum(), ENOSPC);
    EXPECT_EQ(e.message, QStringLiteral("Cannot write %1: No space left on device").arg(path));
    EXPECT_EQ(listDir(disk.path()), QStringList());
}

TEST(TiffWriter, InputThatCannotBeReadIsReported)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("a.tif"));
    ImageStack stack = stackOf(2, 2, 2, kTypeUInt16);
    // Image 1's samples cannot be read, whether alone or with image 0's.
    stack.read = [](quint64 image, quint64 first, std::size_t count, unsigned char *out) {
        std::memset(out, 0, count * 2);
        return image * 4 + first + count > 4 ? Status::cannot("read", QStringLiteral("in.spe"), errnoText(EIO), EIO)
                                             : Status();
    };
    const Encoded e = encodeTo(path, stack, false);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.status.errnum(), EIO);
    EXPECT_EQ(e.message, QStringLiteral("Cannot read in.spe: Input/output error"));
    EXPECT_EQ(listDir(dir.path()), QStringList());
}

}  // namespace
