// The writers run on views of regions held in memory: each format's edge
// cases without an SPE file or the program.

#include <gtest/gtest.h>

#include <QDir>

#include <cerrno>
#include <map>

#include "support/fixture.h"
#include "support/memoryview.h"
#include "writers/binary.h"
#include "writers/writers.h"

namespace {

// Runs each region writer over small arrays held in memory and compares the files it leaves with
// exact bytes, sizes and messages. runWriter joins the pieces: it places a view at an input path
// in a fresh directory, opens an output session for that path, calls the writer, then commits on
// success or discards on failure. The directory is listed only after that step, so a result holds
// what a finished run leaves behind. Status, file contents and warnings are kept by value and
// outlive the local session and directory. The tests differ in their region, frame list, axis and
// newline.
struct Written {
    Status status;
    std::map<std::string, QByteArray> files;
    QStringList warnings;
};

// Runs the writer into a fresh directory, as the input run1.spe there,
// and commits what it wrote when it succeeded.
Written runWriter(RegionWriter write, RegionView view, const QByteArray &newline = "\n")
{
    TempDir dir;
    const QString input = dir.file(QStringLiteral("run1.spe"));
    // No run1.spe is written: the path serves for output names and messages while the values come
    // from memory. The files listed below are therefore outputs alone.
    view.setPlace(input, view.region(), view.regionCount());
    OutputSession session(input, FileId());
    TextStyle style;
    style.newline = newline;
    Written w;
    w.status = write(view, style, session);
    if (w.status.ok())
        w.status = session.commit();
    else
        session.discard();
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
        w.files[name.toStdString()] = readFile(dir.file(name));
    w.warnings = session.warnings();
    // The directory has another name in each run. Putting DIR in its place lets a test compare the
    // whole message; path and errno stay as they were.
    if (!w.status.ok())
        w.status = Status::failure(w.status.path(), QString(w.status.message()).replace(dir.path(), QStringLiteral("DIR")),
                               w.status.errnum());
    return w;
}

// Values are stored frame after frame: 7, -20, 300 and then 8, 0, 65536. A txt row takes one pixel
// across the frames, so its first line is "7 8".
const MemoryRegion kTwoFramesOfThree(ValueType::Int32, 3, 1, 2, {7, -20, 300, 8, 0, 65536});

TEST(WritersInMemory, TextOfEveryFormat)
{
    const MemoryRegion threeFrames(ValueType::UInt16, 2, 1, 3, {1, 2, 10, 20, 100, 200});
    const MemoryRegion doubles(ValueType::Float64, 2, 1, 1, {0.1, -2.5e-300});
    // 16777216 is 2^24, exact as a float32: the csv case expects all its digits, the asc case six
    // significant ones. 0.1 is not exact as a float32, so printing it as a double would show extra
    // digits.
    const MemoryRegion singles(ValueType::Float32, 2, 1, 1, {0.1, 16777216});
    struct Case {
        const char *name;
        RegionWriter write;
        RegionView view;
        QByteArray newline;
        std::map<std::string, QByteArray> files;
    };
    // Frame lists count from 0, file names from 1: {2} gives run1_0003.asc. A list applied to a
    // view that already has one picks among the chosen frames: {1, 2} and then {1} is the third
    // frame, 100 and 200. The graymap stacks frames, so two of 2 x 1 become 2 x 2.
    const Case cases[] = {
        {"txt", writeTxt, kTwoFramesOfThree.view(), "\r\n",
         {{"run1.txt", "7 8\r\n-20 0\r\n300 65536\r\n"}}},
        {"csv", writeCsv, kTwoFramesOfThree.view(), "\n", {{"run1.csv", "1;7,8\n2;-20,0\n3;300,65536\n"}}},
        {"asc", writeAsc, kTwoFramesOfThree.view(), "\r",
         {{"run1_0001.asc", "7\r-20\r300\r"}, {"run1_0002.asc", "8\r0\r65536\r"}}},
        {"pgm", writePgm, kTwoFramesOfThree.view(), "\n", {{"run1.pgm", "P2\n3 2\n65536\n7 -20 300 8 0 65536 "}}},
        {"txt of frames 1 and 3", writeTxt, threeFrames.view().withFrameList({0, 2}), "\n",
         {{"run1.txt", "1 100\n2 200\n"}}},
        {"csv of frame 2", writeCsv, threeFrames.view().withFrameList({1}), "\n", {{"run1.csv", "1;10\n2;20\n"}}},
        {"asc of frame 3 keeps its number", writeAsc, threeFrames.view().withFrameList({2}), "\n",
         {{"run1_0003.asc", "100\n200\n"}}},
        {"pgm of frames 2 and 3", writePgm, threeFrames.view().withFrameList({1, 2}), "\n",
         {{"run1.pgm", "P2\n2 2\n200\n10 20 100 200 "}}},
        {"frames of frames", writeTxt, threeFrames.view().withFrameList({1, 2}).withFrameList({1}), "\n",
         {{"run1.txt", "100\n200\n"}}},
        {"float64 shortest", writeTxt, doubles.view(), "\n", {{"run1.txt", "0.1\n-2.5e-300\n"}}},
        {"float32 shortest", writeCsv, singles.view(), "\n", {{"run1.csv", "1;0.1\n2;16777216\n"}}},
        {"float32 six digits", writeAsc, singles.view(), "\n", {{"run1_0001.asc", "0.1\n1.67772e+07\n"}}},
        {"no frames", writeTxt, threeFrames.view().withFrameList({}), "\n", {{"run1.txt", ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Written w = runWriter(c.write, c.view, c.newline);
        EXPECT_TRUE(w.status.ok()) << w.status.message().toStdString();
        // Comparing the whole map also fails on a file too many.
        EXPECT_EQ(w.files, c.files);
    }
}

TEST(WritersInMemory, AxisComesFirstOnEveryLine)
{
    const MemoryRegion spectrum(ValueType::UInt16, 3, 1, 2, {1, 2, 3, 4, 5, 6});
    const std::vector<double> axis{500, 500.5, 501.25};
    RegionView view = spectrum.view();
    view.setAxis(&axis);
    EXPECT_EQ(runWriter(writeTxt, view).files.at("run1.txt"),
              "500 1 4\n500.5 2 5\n501.25 3 6\n");
    EXPECT_EQ(runWriter(writeCsv, view).files.at("run1.csv"),
              "1;500,1,4\n2;500.5,2,5\n3;501.25,3,6\n");
    // The axis stays with a view narrowed to its second frame, whose values are 4, 5 and 6.
    EXPECT_EQ(runWriter(writeAsc, view.withFrameList({1})).files.at("run1_0002.asc"),
              "500 4\n500.5 5\n501.25 6\n");
}

TEST(WritersInMemory, ReadFailureLeavesNothingInEveryFormat)
{
    // Frame 1 cannot be read: nothing of any format may be left, and the
    // message names the input and the reason.
    MemoryRegion failing(ValueType::UInt16, 4, 2, 3, std::vector<double>(24, 5));
    failing.failFrom(1, EIO);
    const std::pair<const char *, RegionWriter> writers[] = {
        {"txt", writeTxt}, {"csv", writeCsv}, {"asc", writeAsc},
        {"pgm", writePgm}, {"tif", writeTiff}, {"fits", writeFits},
    };
    for (const auto &[name, write] : writers) {
        SCOPED_TRACE(name);
        const Written w = runWriter(write, failing.view());
        EXPECT_FALSE(w.status.ok());
        EXPECT_EQ(w.status.message(), QStringLiteral("Cannot read DIR/run1.spe: Input/output error"));
        EXPECT_EQ(w.status.errnum(), EIO);
        EXPECT_TRUE(w.files.empty());
    }
}

TEST(WritersInMemory, BinaryFormatsTakeTheSizeTheyAnnounce)
{
    const MemoryRegion image(ValueType::Float64, 5, 3, 4, std::vector<double>(60, 1.5));
    const ImageStack stack = imageStackOf(image.view());
    const Written tif = runWriter(writeTiff, image.view());
    ASSERT_TRUE(tif.status.ok()) << tif.status.message().toStdString();
    // The size is computed from the stack and description alone, without the written file, so it
    // must agree with the bytes that were really written.
    EXPECT_EQ(quint64(tif.files.at("run1.tif").size()), tiffSize(stack, imageJDescription(stack.images), false));
    const Written fits = runWriter(writeFits, image.view().withFrameList({0, 3}));
    ASSERT_TRUE(fits.status.ok()) << fits.status.message().toStdString();
    // Two frames of 15 doubles after the header, padded to whole blocks.
    EXPECT_EQ(fits.files.at("run1.fits").size() % 2880, 0);
    // A FITS header card holds a logical value in its 30th column, hence the 30 characters
    // compared.
    EXPECT_EQ(fits.files.at("run1.fits").mid(0, 30), QByteArray("SIMPLE  =                    T"));
    EXPECT_NE(fits.files.at("run1.fits").indexOf("NAXIS3  =                    2"), -1);
}

TEST(WritersInMemory, GraymapReadersRefuseIsWarnedOnceWritten)
{
    const MemoryRegion negative(ValueType::Int32, 3, 1, 1, {-5, -7, 0});
    const Written w = runWriter(writePgm, negative.view());
    ASSERT_TRUE(w.status.ok());
    // The greatest value, 0, becomes the graymap's maximum. The status stays ok and the file is
    // kept; the range is reported through a warning only.
    EXPECT_EQ(w.files.at("run1.pgm"), "P2\n3 1\n0\n-5 -7 0 ");
    ASSERT_EQ(w.warnings.size(), 1);
    EXPECT_TRUE(w.warnings[0].contains(QStringLiteral("holds gray values from -7 to 0")));
}

}  // namespace
