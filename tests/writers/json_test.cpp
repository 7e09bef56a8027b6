// NAME.json, the metadata sidecar of --metadata: what it holds for 2.x and
// 3.0 files, read back with QJsonDocument, where it goes, and that it
// comes and goes with the other outputs.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

#include <cstring>
#include <ostream>
#include <vector>

#include "support/fixture.h"
#include "support/process.h"

// What GoogleTest prints of JSON in a failed comparison: its text.
void PrintTo(const QJsonValue &value, std::ostream *os)
{
    *os << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).constData();
}

// GoogleTest picks this overload for arrays. Through the one for values, an array would be printed
// inside a second pair of brackets, since that one wraps its value to make a document of it.
void PrintTo(const QJsonArray &value, std::ostream *os)
{
    *os << QJsonDocument(value).toJson(QJsonDocument::Compact).constData();
}

namespace {

// The checks do not stop the test: text that is not a JSON object is reported here, and the caller
// goes on with an empty object whose lookups are all undefined.
QJsonObject parsedJson(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString() << '\n' << text;
    EXPECT_TRUE(doc.isObject());
    return doc.object();
}

// One entry of the "wavelength" array: an axis as JSON numbers, in pixel order.
QJsonArray numbers(const std::vector<double> &values)
{
    QJsonArray array;
    for (double v : values)
        array.append(v);
    return array;
}

QJsonArray texts(std::initializer_list<const char *> values)
{
    QJsonArray array;
    for (const char *v : values)
        array.append(QLatin1String(v));
    return array;
}

// A 2.x file of two frames of three values, calibrated 500.75, 502 and
// 503.75 nm, with the acquisition fields a WinSpec header holds.
SpeFixture winSpecFile()
{
    // The three coefficients are those of a polynomial in the pixel number, counted from 1: pixel
    // 1 gives 500 + 0.5 + 0.25 = 500.75, pixel 2 gives 500 + 1 + 1 = 502, and pixel 3 gives 500 +
    // 1.5 + 2.25 = 503.75.
    SpeFixture file = calibrated(
        SpeFixture().frames(2).xdim(3).ydim(1).dataType(3).values({1, 2, 3, 4, 5, 6}).version(2.2f),
        {500, 0.5, 0.25});
    const float exposure = 0.25f;
    quint32 bits;
    // The field is set from an integer, so the float's bit pattern is copied; a plain conversion
    // would turn 0.25 into 0.
    std::memcpy(&bits, &exposure, sizeof bits);
    file.field(10, bits, 4);
    file.headerBytes(kDateOffset, "20Dec2024");
    file.headerBytes(kLocalTimeOffset, "143015");
    file.headerBytes(kUtcTimeOffset, "133015");
    file.headerBytes(kCommentsOffset, "first note");
    return file;
}

TEST(MetadataSidecar, WinSpecFileReadBack)
{
    const Conversion conv = convertWith(winSpecFile(), {"-m", "IN", "txt"});
    EXPECT_EQ(conv.run.status, 0);
    EXPECT_EQ(conv.run.err, QByteArray());
    // The listing includes the input, so this also shows that it is still there and that no other
    // file was left beside the outputs.
    EXPECT_EQ(conv.files(), sortedNames({"run1.json", "run1.spe", "run1.txt"}));
    EXPECT_EQ(conv.output("run1.txt"), "1 4\n2 5\n3 6\n");

    const QJsonObject json = parsedJson(conv.output("run1.json"));
    EXPECT_EQ(json.value(QLatin1String("file")), QLatin1String("run1.spe"));
    // The header holds 2.2 as a float32. Widened to a double as it stands it would read
    // 2.2000000477, so the sidecar has to write the short decimal.
    EXPECT_EQ(json.value(QLatin1String("version")), 2.2);
    EXPECT_EQ(json.value(QLatin1String("dataType")), 3);
    EXPECT_EQ(json.value(QLatin1String("dataTypeName")), QLatin1String("uint16"));
    EXPECT_EQ(json.value(QLatin1String("frames")), 2);
    QJsonObject region;
    region.insert(QLatin1String("width"), 3);
    region.insert(QLatin1String("height"), 1);
    region.insert(QLatin1String("outputs"), texts({"run1.txt"}));
    // The whole object is compared: without a region table in the header, the keys for position
    // and binning must be absent, not null or 0.
    EXPECT_EQ(json.value(QLatin1String("regions")), QJsonArray{region});
    EXPECT_EQ(json.value(QLatin1String("wavelength")), QJsonArray{numbers({500.75, 502, 503.75})});
    // Two kinds of nothing are told apart: "frameMetadata" is present and null, while "laserLine"
    // is left out. isNull() is false for a missing key, so the first check also requires the key.
    EXPECT_TRUE(json.value(QLatin1String("frameMetadata")).isNull());
    EXPECT_FALSE(json.contains(QLatin1String("laserLine")));
    const QJsonObject acquisition = json.value(QLatin1String("acquisition")).toObject();
    EXPECT_EQ(acquisition.value(QLatin1String("exposureTime")), 0.25);
    EXPECT_EQ(acquisition.value(QLatin1String("date")), QLatin1String("20Dec2024"));
    EXPECT_EQ(acquisition.value(QLatin1String("localTime")), QLatin1String("143015"));
    EXPECT_EQ(acquisition.value(QLatin1String("utcTime")), QLatin1String("133015"));
    // The combined times are derived from the three raw fields: 20Dec2024 with 143015 gives the
    // local one, with 133015 the UTC one. Only the latter carries a zone, the Z.
    EXPECT_EQ(acquisition.value(QLatin1String("localDateTime")), QLatin1String("2024-12-20T14:30:15"));
    EXPECT_EQ(acquisition.value(QLatin1String("utcDateTime")), QLatin1String("2024-12-20T13:30:15Z"));
    EXPECT_EQ(acquisition.value(QLatin1String("notes")), texts({"first note"}));
}

// A 2.x file of one frame of four values with these header facts: the
// laser line (laser_position, a float64 at 3311), the ROI table (its count
// at 1510, six u16 a region from 1512), exposure and temperature (float32
// at 10 and 36).
SpeFixture winSpecFacts(double laser, qint16 rois, const std::vector<quint16> &table, float exposure,
                        float temperature)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(laser, bytes.data());
    SpeFixture file = SpeFixture().frames(1).xdim(4).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4});
    file.headerBytes(3311, bytes);
    QByteArray count(2, '\0');
    qToLittleEndian(rois, count.data());
    file.headerBytes(1510, count);
    // Each entry takes two bytes, so the i-th lies at 2 * i from the start of the table.
    QByteArray entries(qsizetype(2 * table.size()), '\0');
    for (std::size_t i = 0; i < table.size(); ++i)
        qToLittleEndian(table[i], entries.data() + 2 * i);
    file.headerBytes(1512, entries);
    QByteArray floats(4, '\0');
    qToLittleEndian(exposure, floats.data());
    file.headerBytes(10, floats);
    // The buffer is used again for the temperature. data() detaches a QByteArray that shares its
    // bytes, so a copy made of the exposure keeps its value.
    qToLittleEndian(temperature, floats.data());
    file.headerBytes(36, floats);
    return file;
}

TEST(MetadataSidecar, HeaderFactsOfA2xFile)
{
    // Undefined is what QJsonObject::value() returns for a missing key. Comparing with it demands
    // that the key is absent, which a null would not satisfy.
    const QJsonValue none = QJsonValue::Undefined;
    struct Case {
        const char *name;
        SpeFixture file;
        QJsonValue laserLine;
        QJsonValue x, y, xBinning, yBinning;  // of regions[0]
        QJsonValue exposureTime, sensorTemperature;
        QByteArray regionLine;  // of --info
        QByteArray laserLine_;  // --info's line, empty when none
    };
    // A region's six numbers are first x, last x, x binning, then the same for y, with pixels
    // counted from 1. So {2, 5, 1, 121, 140, 20} starts at x 1, y 120 when counted from 0, and is
    // (5 - 2 + 1) / 1 = 4 wide and (140 - 121 + 1) / 20 = 1 high. The first case fills the table
    // but sets its count to 0, and the table must then be ignored. Zero for laser, exposure and
    // temperature likewise means not recorded.
    const Case cases[] = {
        {"none of them", winSpecFacts(0, 0, {2, 5, 1, 1, 1, 1}, 0, 0), none, none, none, none, none, none, none,
         "Region 1: 4 x 1\n", {}},
        {"a laser line and one region", winSpecFacts(785, 1, {2, 5, 1, 121, 140, 20}, 0.05f, -70.5f), 785, 1, 120,
         1, 20, 0.05, -70.5, "Region 1: 4 x 1, at x 1, y 120 on the sensor, binned 1 x 20\n",
         "Laser line: 785 nm\n"},
        {"two regions: the first", winSpecFacts(784.068, 2, {1, 8, 2, 3, 3, 1, 100, 103, 1, 1, 1, 1}, 2, 20),
         784.068, 0, 2, 2, 1, 2, 20, "Region 1: 4 x 1, at x 0, y 2 on the sensor, binned 2 x 1\n",
         "Laser line: 784.068 nm\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, {"-m", "IN"});
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const QJsonObject json = parsedJson(conv.output("run1.json"));
        EXPECT_EQ(json.value(QLatin1String("laserLine")), c.laserLine);
        // Only the first region of the table is compared, also where the header lists two.
        const QJsonObject region = json.value(QLatin1String("regions")).toArray().at(0).toObject();
        EXPECT_EQ(region.value(QLatin1String("width")), 4);
        EXPECT_EQ(region.value(QLatin1String("x")), c.x);
        EXPECT_EQ(region.value(QLatin1String("y")), c.y);
        EXPECT_EQ(region.value(QLatin1String("xBinning")), c.xBinning);
        EXPECT_EQ(region.value(QLatin1String("yBinning")), c.yBinning);
        const QJsonObject acquisition = json.value(QLatin1String("acquisition")).toObject();
        EXPECT_EQ(acquisition.value(QLatin1String("exposureTime")), c.exposureTime);
        EXPECT_EQ(acquisition.value(QLatin1String("sensorTemperature")), c.sensorTemperature);
        const Conversion summary = convertWith(c.file, {"--info", "IN"});
        // The newline in front ties the text to the start of a line; the one at its end shows that
        // nothing follows, such as a position in the case without a table.
        EXPECT_TRUE(summary.run.out.contains("\n" + c.regionLine)) << summary.run.out;
        // One comparison covers both directions: the line must be there when a text is expected
        // and missing when none is.
        EXPECT_EQ(summary.run.out.contains("\nLaser line: "), !c.laserLine_.isEmpty()) << summary.run.out;
        if (!c.laserLine_.isEmpty())
            EXPECT_TRUE(summary.run.out.contains("\n" + c.laserLine_)) << summary.run.out;
        // The case without an exposure has no temperature either and skips this. Elsewhere the two
        // lines must follow each other directly, with the numbers in at most six digits, such as
        // 0.05 and -70.5.
        if (c.exposureTime.isDouble()) {
            const QByteArray facts = "\nExposure: " + QByteArray::number(c.exposureTime.toDouble()) + " s\nSensor temperature: "
                                     + QByteArray::number(c.sensorTemperature.toDouble()) + " C\n";
            EXPECT_TRUE(summary.run.out.contains(facts)) << summary.run.out;
        }
        // --info=json is the same document.
        const Conversion info = convertWith(c.file, {"--info=json", "IN"});
        EXPECT_EQ(parsedJson(info.run.out).value(QLatin1String("regions")).toArray().at(0).toObject().value(
                      QLatin1String("x")),
                  c.x);
        EXPECT_EQ(parsedJson(info.run.out).value(QLatin1String("laserLine")), c.laserLine);
    }
    // --laser is the one the sidecar records.
    const Conversion given = convertWith(cases[1].file, {"-m", "--laser=532", "IN"});
    // The header of this case holds 785, so 532 shows that the option takes precedence over the
    // file.
    EXPECT_EQ(parsedJson(given.output("run1.json")).value(QLatin1String("laserLine")), 532);
}

// The footer's 50 becomes 0.05, so it counts milliseconds, while the raw key keeps the footer's
// text as a string. The temperature has the same pair of keys but needs no scaling: -75.5 stays
// -75.5.
TEST(MetadataSidecar, ExposureOfA3FileInSecondsBesideTheFootersText)
{
    const QByteArray histories =
        R"(<DataHistories><DataHistory><Origin software="LightField">
             <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>
               <Camera model="PIXIS"><ShutterTiming><ExposureTime>50</ExposureTime></ShutterTiming>
                 <Sensor><Temperature><SetPoint>-75.5</SetPoint></Temperature></Sensor></Camera>
             </Cameras></Devices></Experiment></Origin></DataHistory></DataHistories>)";
    const SpeFixture file = SpeFixture().dataType(kTypeUInt16).values({1, 2}).footer(
        spectrumFooter(1, {{2, 1, {}}}, histories));
    const Conversion conv = convertWith(file, {"-m", "IN"});
    ASSERT_EQ(conv.run.status, 0) << conv.run.err;
    const QJsonObject acquisition = parsedJson(conv.output("run1.json")).value(QLatin1String("acquisition")).toObject();
    EXPECT_EQ(acquisition.value(QLatin1String("exposureTime")), 0.05);
    EXPECT_EQ(acquisition.value(QLatin1String("exposureTimeRaw")), QLatin1String("50"));
    EXPECT_EQ(acquisition.value(QLatin1String("sensorTemperature")), -75.5);
    EXPECT_EQ(acquisition.value(QLatin1String("sensorTemperatureRaw")), QLatin1String("-75.5"));

    // The three lines are matched as one piece, which fixes their order and lets no other line
    // come between them.
    const Conversion info = convertWith(file, {"--info", "IN"});
    EXPECT_TRUE(info.run.out.contains("\nCamera: PIXIS\nExposure: 0.05 s\nSensor temperature: -75.5 C\n"))
        << info.run.out;
}

TEST(MetadataSidecar, AloneWithoutAFormat)
{
    struct Case {
        const char *name;
        SpeFixture file;
        std::vector<QByteArray> args;
        QJsonValue wavelength;  // of the only region
        QJsonValue laserLine = QJsonValue::Undefined;  // none
    };
    // The option is given before and after the input and in its long and short forms, so neither
    // place nor spelling may matter.
    const Case cases[] = {
        {"calibrated", winSpecFile(), {"IN", "-m"}, numbers({500.75, 502, 503.75})},
        {"not calibrated: null", twoFramesOfThree(), {"--metadata", "IN"}, QJsonValue::Null},
        {"--laser is recorded", winSpecFile(), {"-m", "--laser=532.5", "IN"},
         numbers({500.75, 502, 503.75}), 532.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, c.args);
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_EQ(conv.run.err, QByteArray());
        EXPECT_EQ(conv.files(), sortedNames({"run1.json", "run1.spe"}));
        const QJsonObject json = parsedJson(conv.output("run1.json"));
        const QJsonObject region = json.value(QLatin1String("regions")).toArray().at(0).toObject();
        // With no format asked for, "outputs" is an empty array and not a missing key.
        EXPECT_EQ(region.value(QLatin1String("outputs")), QJsonArray());
        // There is one entry per region, so a file without calibration gives an array holding one
        // null, not a bare null.
        EXPECT_EQ(json.value(QLatin1String("wavelength")), QJsonArray{c.wavelength});
        EXPECT_EQ(json.value(QLatin1String("laserLine")), c.laserLine);
    }
    // The JSON alone still needs a path.
    const RunResult r = runRavelcam({"-m"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ravelcam: no input given\n" + usageText());
}

// 8-byte little-endian metadata entries.
class MetaBytes {
public:
    // Each call appends 8 bytes and returns the object, so a chain lists a frame's entries in the
    // order in which the footer declares them. The result is taken from bytes at the end of the
    // chain, while the temporary object still lives.
    MetaBytes &int64(qint64 v) { return append(qToLittleEndian(v)); }
    MetaBytes &float64(double v) { return append(qToLittleEndian(v)); }
    QByteArray bytes;

private:
    // Both callers pass an 8-byte type whose bytes are already in little-endian order, so the
    // object's memory can be appended as it is.
    template <typename T>
    MetaBytes &append(T v)
    {
        bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
        return *this;
    }
};

// Pixel values as the file stores them: each is put in little-endian order first, so the fixture
// is the same on any host.
QByteArray uint16s(std::initializer_list<quint16> values)
{
    QByteArray bytes;
    for (quint16 v : values) {
        const quint16 le = qToLittleEndian(v);
        bytes.append(reinterpret_cast<const char *>(&le), 2);
    }
    return bytes;
}

// Six entries of 8 bytes each make the 48 that the footers using this text declare as the metadata
// size. Their order must match that of the values lightFieldFrame appends, since an entry's place
// is all that links a value to its meaning. The types mix Int64 and Double, so both ways of
// reading are used.
const QByteArray kEveryField =
    R"(<TimeStamp event="ExposureStarted" type="Int64" bitDepth="64" resolution="1000000"
                  absoluteTime="2024-05-02T10:15:00.1234567+02:00"/>
       <TimeStamp event="ExposureEnded" type="Double" bitDepth="64" resolution="1000000"/>
       <FrameTrackingNumber type="Int64" bitDepth="64"/>
       <GateTracking component="Delay" type="Double" bitDepth="64"/>
       <GateTracking component="Width" type="Int64" bitDepth="64"/>
       <ModulationTracking component="Phase" type="Double" bitDepth="64"/>)";

// Frame f (from 0) of the LightField file: three values, then its metadata.
QByteArray lightFieldFrame(int f, bool withMetadata = true)
{
    // Frame 0 holds 1, 2, 3 and frame 1 holds 11, 12, 13, so a value tells its frame. The casts
    // are needed because a braced list does not accept narrowing from int.
    QByteArray bytes = uint16s({quint16(10 * f + 1), quint16(10 * f + 2), quint16(10 * f + 3)});
    if (withMetadata) {
        // The two time stamps are ticks, 1000000 to the second: frame 0 has 500000 and 750000, or
        // 0.5 s and 0.75 s, and frame 1 has 1000000 and 1750000, or 1 s and 1.75 s. frameEntry
        // expects the seconds, so the two have to be changed together.
        bytes += MetaBytes()
                     .int64(500000 * (f + 1))
                     .float64(750000.0 + 1e6 * f)
                     .int64(f + 1)
                     .float64(20.5)
                     .int64(5)
                     .float64(90.25)
                     .bytes;
    }
    return bytes;
}

// The three wavelengths fit a region three pixels wide. The sensor area is 2 high and binned by 2,
// which gives the single row of the region. The creation date has no zone, on which the check for
// a missing UTC time relies.
const QByteArray kLightFieldChildren =
    R"(<Calibrations>
         <WavelengthMapping id="w" laserLine="785"><Wavelength>600,600.5,601</Wavelength></WavelengthMapping>
         <SensorMapping id="s" x="4" y="10" width="3" height="2" xBinning="1" yBinning="2"/>
       </Calibrations>
       <GeneralInformation><FileInformation created="2024-05-02T10:15:00"/></GeneralInformation>)";

// The sidecar's object for one frame written by lightFieldFrame. The absolute time comes from the
// footer's attribute, not from the frame's bytes, so it is the same text for every frame with all
// its digits. The gate and modulation values are the constants of lightFieldFrame.
QJsonObject frameEntry(double started, double ended, int tracking)
{
    QJsonObject entry;
    entry.insert(QLatin1String("exposureStarted"), started);
    entry.insert(QLatin1String("exposureEnded"), ended);
    entry.insert(QLatin1String("absoluteTime"), QLatin1String("2024-05-02T10:15:00.1234567+02:00"));
    entry.insert(QLatin1String("frameTrackingNumber"), tracking);
    entry.insert(QLatin1String("gateDelay"), 20.5);
    entry.insert(QLatin1String("gateWidth"), 5);
    entry.insert(QLatin1String("modulationPhase"), 90.25);
    return entry;
}

TEST(MetadataSidecar, LightFieldFileWithEveryFieldType)
{
    const SpeFixture file = SpeFixture().raw(lightFieldFrame(0) + lightFieldFrame(1)).footer(
        spectrumFooter(2, {{3, 1, {}}}, kLightFieldChildren, kEveryField, 48));
    const Conversion conv = convertWith(file, {"-w", "-m", "IN", "csv"});
    EXPECT_EQ(conv.run.status, 0);
    EXPECT_EQ(conv.run.err, QByteArray());
    // With -w the wavelength stands between the row number and the values of the two frames.
    EXPECT_EQ(conv.output("run1.csv"), "1;600,1,11\n2;600.5,2,12\n3;601,3,13\n");

    const QJsonObject json = parsedJson(conv.output("run1.json"));
    EXPECT_EQ(json.value(QLatin1String("version")), 3);
    EXPECT_EQ(json.value(QLatin1String("frames")), 2);
    EXPECT_EQ(json.value(QLatin1String("laserLine")), 785);
    QJsonObject region;
    region.insert(QLatin1String("width"), 3);
    region.insert(QLatin1String("height"), 1);
    region.insert(QLatin1String("x"), 4);
    region.insert(QLatin1String("y"), 10);
    region.insert(QLatin1String("xBinning"), 1);
    region.insert(QLatin1String("yBinning"), 2);
    region.insert(QLatin1String("outputs"), texts({"run1.csv"}));
    EXPECT_EQ(json.value(QLatin1String("regions")), QJsonArray{region});
    EXPECT_EQ(json.value(QLatin1String("wavelength")), QJsonArray{numbers({600, 600.5, 601})});
    // Ticks of a microsecond: 500000 is 0.5 s, and so on.
    EXPECT_EQ(json.value(QLatin1String("frameMetadata")),
              (QJsonArray{frameEntry(0.5, 0.75, 1), frameEntry(1, 1.75, 2)}));
    // The footer's general information is flattened: an attribute is listed under its element's
    // name and its own, joined by a slash.
    const QJsonObject general =
        json.value(QLatin1String("acquisition")).toObject().value(QLatin1String("generalInformation")).toObject();
    EXPECT_EQ(general.value(QLatin1String("FileInformation/created")), QLatin1String("2024-05-02T10:15:00"));
    // The footer's date has no zone: a local time and no UTC one.
    const QJsonObject acquisition = json.value(QLatin1String("acquisition")).toObject();
    EXPECT_EQ(acquisition.value(QLatin1String("localDateTime")), QLatin1String("2024-05-02T10:15:00"));
    EXPECT_FALSE(acquisition.contains(QLatin1String("utcDateTime")));
    EXPECT_EQ(json.value(QLatin1String("dataTypeName")), QLatin1String("uint16"));
}

TEST(MetadataSidecar, FrameMetadataThatCannotBeRead)
{
    {
        SCOPED_TRACE("the last frame's metadata is cut off by the footer");
        // The second frame has its 6 bytes of values but none of the 48 of metadata. The footer
        // starts right after them and must not be taken for metadata.
        const SpeFixture file = SpeFixture().raw(lightFieldFrame(0) + lightFieldFrame(1, false)).footer(
            spectrumFooter(2, {{3, 1, {}}}, kLightFieldChildren, kEveryField, 48));
        const Conversion conv = convertWith(file, {"-m", "IN"});
        EXPECT_EQ(conv.run.status, 0);
        const QJsonObject json = parsedJson(conv.output("run1.json"));
        // The loss stays with its frame: the first is still listed in full, the second becomes
        // null so that positions keep matching frames, and the run succeeds.
        EXPECT_EQ(json.value(QLatin1String("frameMetadata")),
                  (QJsonArray{frameEntry(0.5, 0.75, 1), QJsonValue::Null}));
    }
    {
        SCOPED_TRACE("a time stamp without resolution");
        // Without a resolution the 7 ticks cannot be turned into seconds. The fault lies in the
        // description that holds for all frames, so the whole of "frameMetadata" is null here, not
        // single entries of an array.
        const QByteArray entries = R"(<TimeStamp event="ExposureStarted" type="Int64" bitDepth="64"/>)";
        const SpeFixture file = SpeFixture().raw(uint16s({1, 2, 3}) + MetaBytes().int64(7).bytes).footer(
            spectrumFooter(1, {{3, 1, {}}}, {}, entries, 8));
        const Conversion conv = convertWith(file, {"-m", "IN", "txt"});
        EXPECT_EQ(conv.run.status, 0);
        EXPECT_TRUE(conv.run.err.startsWith("Warning: " + conv.input.toLocal8Bit()
                                            + ": its frame metadata cannot be read: "))
            << conv.run.err;
        // One warning for the file, whatever else is written; the text output and the sidecar are
        // still made.
        EXPECT_EQ(conv.run.err.count('\n'), 1);
        const QJsonObject json = parsedJson(conv.output("run1.json"));
        EXPECT_TRUE(json.value(QLatin1String("frameMetadata")).isNull());
        EXPECT_EQ(json.value(QLatin1String("wavelength")), QJsonArray{QJsonValue::Null});
        EXPECT_EQ(conv.output("run1.txt"), "1\n2\n3\n");
    }
}

TEST(MetadataSidecar, TwoRegionsShareOneFile)
{
    const QByteArray entries = R"(<FrameTrackingNumber type="Int64" bitDepth="64"/>)";
    QByteArray frames;
    // A frame's five values are split between the regions, 1, 2, 3 for the first and 4, 5 for the
    // second. The 8 bytes of metadata follow once, after both, which is why the sidecar lists
    // frames and not frames per region.
    for (int f = 0; f < 2; ++f)
        frames += uint16s({1, 2, 3, 4, 5}) + MetaBytes().int64(f + 1).bytes;
    // The only mapping is as wide as region 1; region 2 has no axis.
    const QByteArray children =
        R"(<Calibrations><WavelengthMapping id="w"><Wavelength>600,600.5,601</Wavelength></WavelengthMapping></Calibrations>)";
    const SpeFixture file =
        SpeFixture().raw(frames).footer(spectrumFooter(2, {{3, 1, {}}, {2, 1, {}}}, children, entries, 8));
    const Conversion conv = convertWith(file, {"IN", "asc", "--metadata"});
    EXPECT_EQ(conv.run.status, 0);
    // Two regions of two frames give four asc files with the region in their names, but a single
    // run1.json without one.
    EXPECT_EQ(conv.files(), sortedNames({"run1.json", "run1.spe", "run1_roi1_0001.asc", "run1_roi1_0002.asc",
                                         "run1_roi2_0001.asc", "run1_roi2_0002.asc"}));
    const QJsonObject json = parsedJson(conv.output("run1.json"));
    const QJsonArray regions = json.value(QLatin1String("regions")).toArray();
    ASSERT_EQ(regions.size(), 2);
    // Each region lists its own files only, in frame order.
    EXPECT_EQ(regions[0].toObject().value(QLatin1String("outputs")),
              texts({"run1_roi1_0001.asc", "run1_roi1_0002.asc"}));
    EXPECT_EQ(regions[1].toObject().value(QLatin1String("outputs")),
              texts({"run1_roi2_0001.asc", "run1_roi2_0002.asc"}));
    EXPECT_EQ(regions[1].toObject().value(QLatin1String("width")), 2);
    // The three wavelengths cannot belong to a region two pixels wide. Its place in the array is
    // kept by a null, so that entry i still describes region i.
    EXPECT_EQ(json.value(QLatin1String("wavelength")),
              (QJsonArray{numbers({600, 600.5, 601}), QJsonValue::Null}));
    QJsonObject first;
    first.insert(QLatin1String("frameTrackingNumber"), 1);
    QJsonObject second;
    second.insert(QLatin1String("frameTrackingNumber"), 2);
    EXPECT_EQ(json.value(QLatin1String("frameMetadata")), (QJsonArray{first, second}));
}

TEST(MetadataSidecar, GoesWhereTheOutputsGoWithTheirLineEnds)
{
    TempDir dir;
    const QString input = winSpecFile().writeTo(dir.file(QStringLiteral("run1.spe")));
    const QString out = dir.file(QStringLiteral("out"));
    QDir().mkpath(out);
    const RunResult r = runRavelcam({"-o", QFile::encodeName(out), "-m", QFile::encodeName(input), "csv", "dos"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listDir(out), sortedNames({"run1.csv", "run1.json"}));
    EXPECT_EQ(listDir(dir.path()), sortedNames({"out", "run1.spe"}));
    const QByteArray text = readFile(out + QStringLiteral("/run1.json"));
    // Equal counts mean that every line feed has a carriage return before it. The next check, for
    // more than ten lines, keeps this from holding merely because the text has no lines at all.
    EXPECT_EQ(text.count('\n'), text.count("\r\n"));
    EXPECT_GT(text.count("\r\n"), 10);
    // The outputs are listed by bare name even though -o puts them in another directory.
    EXPECT_EQ(parsedJson(text).value(QLatin1String("regions")).toArray().at(0).toObject().value(
                  QLatin1String("outputs")),
              texts({"run1.csv"}));
}

TEST(MetadataSidecar, NoneWhenTheConversionFails)
{
    struct Case {
        const char *name;
        std::vector<QByteArray> args;
        int status;
    };
    // The input has no calibration, so -w cannot be met and ends the run with 253, also when the
    // sidecar would be its only output. An unknown format is an error of usage, 255.
    const Case cases[] = {
        {"no calibration", {"-m", "-w", "IN", "txt"}, 253},
        {"no calibration, the JSON alone", {"-m", "-w", "IN"}, 253},
        {"an unknown format", {"-m", "IN", "xls"}, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(twoFramesOfThree(), c.args);
        EXPECT_EQ(conv.run.status, c.status);
        // Only the input may remain, so a failed run leaves neither a sidecar nor a temporary
        // file.
        EXPECT_EQ(conv.files(), sortedNames({"run1.spe"}));
    }
}

// A LightField file of five frames of two regions, each frame's metadata
// after it, the last frame's cut off by the footer.
SpeFixture fiveFramesWithMetadata()
{
    // Two entries of 8 bytes give the 16 declared in the footer. The time stamp counts 1000 ticks
    // to the second.
    const QByteArray entries = R"(<FrameTrackingNumber type="Int64" bitDepth="64"/>
        <TimeStamp event="ExposureStarted" type="Double" bitDepth="64" resolution="1000"
                   absoluteTime="2024-05-02T10:15:00+02:00"/>)";
    QByteArray frames;
    for (int f = 0; f < 5; ++f) {
        // A frame is 10 bytes of values for regions of three and two pixels, then 16 of metadata.
        // The fifth ends after its values, so the footer lies where its metadata would be.
        frames += uint16s({quint16(f), 2, 3, 4, 5});
        if (f < 4)
            frames += MetaBytes().int64(f + 1).float64(1000.5 * f).bytes;
    }
    return SpeFixture().raw(frames).footer(spectrumFooter(5, {{3, 1, {}}, {2, 1, {}}}, kLightFieldChildren, entries, 16));
}

TEST(MetadataSidecar, InfoJsonListsTheChosenFramesAsTheSidecarDoes)
{
    // What --info=json prints is the document of -m with the same choice,
    // compact, byte for byte.
    const std::vector<std::vector<QByteArray>> choices = {
        {}, {"--frames=2"}, {"--frames=1,3-"}, {"--frames=5"}, {"--region=2"}, {"--frames=4-5", "--region=1"},
    };
    for (const std::vector<QByteArray> &choice : choices) {
        // The trace shows the last option of a choice only, so the one that combines frames and a
        // region appears as --region=1.
        SCOPED_TRACE(choice.empty() ? QByteArray("every frame") : choice.back());
        std::vector<QByteArray> metadata{"-m", "IN"};
        std::vector<QByteArray> info{"--info=json", "IN"};
        metadata.insert(metadata.end(), choice.begin(), choice.end());
        info.insert(info.end(), choice.begin(), choice.end());
        const Conversion sidecar = convertWith(fiveFramesWithMetadata(), metadata);
        const Conversion printed = convertWith(fiveFramesWithMetadata(), info);
        ASSERT_EQ(sidecar.run.status, 0) << sidecar.run.err;
        EXPECT_EQ(printed.run.status, 0);
        EXPECT_EQ(printed.run.err, QByteArray());
        const QByteArray written = sidecar.output("run1.json");
        // Each run has a directory of its own, which "path" names.
        const QByteArray out = QByteArray(printed.run.out).replace(QFile::encodeName(printed.input),
                                                                   QFile::encodeName(sidecar.input));
        // The sidecar is parsed and written again in compact form to make the expected text.
        // QJsonObject keeps its keys sorted, so the printed document must come in that same order,
        // with one newline added at its end.
        EXPECT_EQ(out, QJsonDocument::fromJson(written).toJson(QJsonDocument::Compact) + "\n");
        // Indented, it is the text that QJsonDocument writes.
        EXPECT_EQ(written, QJsonDocument::fromJson(written).toJson());
        const QJsonArray frames = parsedJson(written).value(QLatin1String("frameMetadata")).toArray();
        // Choosing a region leaves all five frames. "1,3-" means frames 1, 3, 4 and 5, hence 4
        // entries; the last choice, whose final option is --region=1, falls through to the 2
        // frames of "4-5".
        EXPECT_EQ(frames.size(), choice.empty() || choice.back() == "--region=2" ? 5
                                 : choice.back() == "--frames=2" || choice.back() == "--frames=5" ? 1
                                 : choice.back() == "--frames=1,3-" ? 4 : 2);
    }
    // The cut frame: null among all, its number alone when chosen.
    const Conversion all = convertWith(fiveFramesWithMetadata(), {"--info=json", "IN"});
    // With every frame listed, an entry's place gives its number and there is no "frame" key, so
    // the unreadable fifth is a bare null.
    EXPECT_TRUE(all.run.out.contains("\"frameTrackingNumber\":4},null],")) << all.run.out;
    const Conversion last = convertWith(fiveFramesWithMetadata(), {"--info=json", "--frames=4-", "IN"});
    // Frame 4 was written with 1000.5 * 3 = 3001.5 ticks, which at 1000 to the second is 3.0015. A
    // chosen frame carries its number, so the unreadable one still tells which it is.
    EXPECT_TRUE(last.run.out.contains(
        R"("frameMetadata":[{"absoluteTime":"2024-05-02T10:15:00+02:00","exposureStarted":3.0015,"frame":4,"frameTrackingNumber":4},{"frame":5}],)"))
        << last.run.out;
}

TEST(MetadataSidecar, MetadataOfADeclaredSizeTheFileDoesNotHoldIsNull)
{
    // A terabyte of metadata a frame, which the file does not hold: no
    // memory is taken for it.
    const quint64 size = (quint64(1) << 40) - 6;
    const SpeFixture file = SpeFixture().raw(uint16s({1, 2, 3})).footer(
        spectrumFooter(1, {{3, 1, {}}}, {}, "<Humidity stride=\"" + QByteArray::number(size) + "\"/>", size));
    for (const char *option : {"-m", "--info=json"}) {
        SCOPED_TRACE(option);
        const Conversion conv = convertWith(file, {option, "IN"});
        EXPECT_EQ(conv.run.status, 0) << conv.run.err;
        // The option is compared as a QByteArray because two char pointers would be compared by
        // address. The two options deliver the document in different places, a file and standard
        // output.
        const QByteArray text = option == QByteArray("-m") ? conv.output("run1.json") : conv.run.out;
        EXPECT_EQ(parsedJson(text).value(QLatin1String("frameMetadata")), QJsonArray{QJsonValue::Null});
    }
}

// The sidecar of n frames of one value and 8 bytes of metadata, as
// QJsonDocument writes it, indented or compact.
QByteArray manyFramesDocument(quint64 n, bool compact, const QByteArray &path)
{
    // Compact form drops line ends, indents and the space after a colon, so one sequence of pieces
    // can produce both layouts.
    const QByteArray nl = compact ? "" : "\n";
    const auto indent = [&](int depth) { return compact ? QByteArray() : QByteArray(4 * depth, ' '); };
    const QByteArray colon = compact ? ":" : ": ";
    // The text is put together by hand rather than from a QJsonDocument of n entries. Keys must be
    // listed in sorted order, as QJsonObject keeps them, and a new key of the sidecar has to be
    // inserted here at its sorted place.
    QByteArray text = "{" + nl + indent(1) + "\"acquisition\"" + colon + "{" + nl + indent(1) + "}," + nl + indent(1)
                      + "\"dataType\"" + colon + "3," + nl + indent(1) + "\"dataTypeName\"" + colon + "\"uint16\"," + nl
                      + indent(1) + "\"file\"" + colon + "\"run1.spe\"," + nl + indent(1) + "\"frameMetadata\"" + colon
                      + "[" + nl;
    // An indented entry takes at most 64 bytes for numbers up to seven digits: 10 for the opening
    // line, 43 for the key's line and 11 for the closing one. The 1000 are for the text around the
    // frames.
    text.reserve(qsizetype(n) * 64 + 1000);
    for (quint64 f = 1; f <= n; ++f) {
        // The comma is left out after the last entry, as JSON requires.
        text += indent(2) + "{" + nl + indent(3) + "\"frameTrackingNumber\"" + colon + QByteArray::number(f) + nl
                + indent(2) + "}" + (f < n ? "," : "") + nl;
    }
    // An empty array still breaks the line between its brackets in the indented form, as
    // QJsonDocument does, so "outputs" takes two lines. The indented text ends with a newline,
    // while the compact one has none and its caller adds it.
    text += indent(1) + "]," + nl + indent(1) + "\"frames\"" + colon + QByteArray::number(n) + "," + nl + indent(1)
            + "\"path\"" + colon + "\"" + path + "\"," + nl + indent(1) + "\"regions\"" + colon + "[" + nl + indent(2) + "{" + nl + indent(3) + "\"height\"" + colon + "1," + nl
            + indent(3) + "\"outputs\"" + colon + "[" + nl + indent(3) + "]," + nl + indent(3) + "\"width\"" + colon
            + "1" + nl + indent(2) + "}" + nl + indent(1) + "]," + nl + indent(1) + "\"version\"" + colon + "3," + nl
            + indent(1) + "\"wavelength\"" + colon + "[" + nl + indent(2) + "null" + nl + indent(1) + "]" + nl + "}"
            + nl;
    return text;
}

TEST(MetadataSidecar, ManyFramesInMemoryThatDoesNotGrowWithThem)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    // A million frames: the document of every frame, held whole, took over
    // 300 MB, and the run failed for want of memory under this limit.
    constexpr quint64 kFrames = 1000000;
    // The shift makes this 128 MiB, in bytes.
    constexpr rlim_t kAddressSpace = rlim_t(128) << 20;
    QByteArray frames;
    frames.reserve(qsizetype(kFrames) * 10);
    // A frame is 2 bytes of value and 8 of metadata, hence the 10 reserved for each. The value
    // wraps round after 65535, which does not matter since the document holds no pixel values; the
    // tracking number runs on to 1000000.
    for (quint64 f = 0; f < kFrames; ++f)
        frames += uint16s({quint16(f)}) + MetaBytes().int64(qint64(f) + 1).bytes;
    TempDir dir;
    const QString input = SpeFixture().raw(frames).footer(footerXml(kFrames, kTypeUInt16, {{1, 1}}, 8)).writeTo(
        dir.file(QStringLiteral("run1.spe")));
    frames.clear();

    // The limit, soft and hard alike, is set for the program that is run. The test itself holds
    // the input and the expected text outside it.
    Process sidecar(kRavelcam, {"-q", "-m", QFile::encodeName(input)}, {}, {{RLIMIT_AS, kAddressSpace, kAddressSpace}});
    ASSERT_TRUE(sidecar.wait(60000));
    EXPECT_EQ(sidecar.status(), 0) << sidecar.err();
    EXPECT_EQ(sidecar.err(), QByteArray());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both texts, each of
    // more than 60 MB.
    EXPECT_TRUE(readFile(dir.file(QStringLiteral("run1.json"))) == manyFramesDocument(kFrames, false, QFile::encodeName(input)));

    Process info(kRavelcam, {"--info=json", QFile::encodeName(input)}, {}, {{RLIMIT_AS, kAddressSpace, kAddressSpace}});
    ASSERT_TRUE(info.wait(60000));
    EXPECT_EQ(info.status(), 0) << info.err();
    EXPECT_EQ(info.err(), QByteArray());
    EXPECT_TRUE(info.out() == manyFramesDocument(kFrames, true, QFile::encodeName(input)) + "\n");
}

}  // namespace

namespace {

// The keys of the sidecar's objects, nested ones by their own names; the
// acquisition's parts that copy the footer's names are the footer's, not
// the sidecar's.
void collectKeys(const QJsonObject &object, QSet<QString> *keys)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys->insert(it.key());
        // The key itself has been added above, so these three must still be documented. Only the
        // descent is skipped, because the names below them follow the footer.
        if (it.key() == QLatin1String("generalInformation") || it.key() == QLatin1String("origin")
            || it.key() == QLatin1String("camera"))
            continue;
        if (it->isObject())
            collectKeys(it->toObject(), keys);
        // toArray() gives an empty array for any other kind of value, so no test is needed first.
        // Items that are not objects, such as nulls, numbers and file names, have no keys.
        for (const QJsonValue item : it->toArray()) {
            if (item.isObject())
                collectKeys(item.toObject(), keys);
        }
    }
}

// "file" alone cannot tell two a.spe of a tree apart; "path" can, in the
// sidecar and in --info=json alike: as given, or as the walk found it.
TEST(MetadataSidecar, PathTellsInputsOfOneNameApart)
{
    TempDir base;
    const SpeFixture file = winSpecFile();
    for (const char *name : {"tree/one/a.spe", "tree/two/a.spe"}) {
        QDir(base.path()).mkpath(QFileInfo(base.file(QLatin1String(name))).path());
        file.writeTo(base.file(QLatin1String(name)));
    }
    // The walk reports paths with links resolved, and a temporary directory may itself lie behind
    // a link. Without the canonical form the comparison could fail on such a system.
    const QString root = QFileInfo(base.path()).canonicalFilePath() + QLatin1String("/tree/");

    // The program runs with the temporary directory as its working directory, so the relative path
    // is valid there and has to come back unchanged, not made absolute.
    const RunResult given = runRavelcam({"-m", "tree/one/a.spe"}, base.path());
    ASSERT_EQ(given.status, 0) << given.err;
    QJsonObject sidecar = parsedJson(readFile(base.file(QStringLiteral("tree/one/a.json"))));
    EXPECT_EQ(sidecar.value(QLatin1StringView("path")), QStringLiteral("tree/one/a.spe"));
    EXPECT_EQ(sidecar.value(QLatin1StringView("file")), QStringLiteral("a.spe"));

    // This run replaces the sidecar that the first one left for tree/one. Its path now begins with
    // the resolved root, since the file was found by walking the tree and not named.
    const RunResult walked = runRavelcam({"-m", "tree"}, base.path());
    ASSERT_EQ(walked.status, 0) << walked.err;
    for (const char *sub : {"one", "two"}) {
        SCOPED_TRACE(sub);
        sidecar = parsedJson(readFile(base.file(QStringLiteral("tree/%1/a.json").arg(QLatin1String(sub)))));
        EXPECT_EQ(sidecar.value(QLatin1StringView("path")), root + QLatin1String(sub) + QLatin1String("/a.spe"));
    }

    const RunResult info = runRavelcam({"--info=json", "tree"}, base.path());
    ASSERT_EQ(info.status, 0) << info.err;
    QList<QByteArray> lines = info.out.split('\n');
    // The output ends with a newline, so splitting leaves an empty last piece. Taking it off
    // checks that ending and leaves one line for each document.
    ASSERT_EQ(lines.takeLast(), QByteArray());
    ASSERT_EQ(lines.size(), 2);
    // The documents come in the order of the names, one before two.
    EXPECT_EQ(parsedJson(lines[0]).value(QLatin1StringView("path")), root + QLatin1String("one/a.spe"));
    EXPECT_EQ(parsedJson(lines[1]).value(QLatin1StringView("path")), root + QLatin1String("two/a.spe"));
}

// The frames written are listed by their numbers for every file, as for a
// 3.0 file that stores metadata, also where the file stores none.
TEST(MetadataSidecar, ChosenFramesAreListedForEveryFile)
{
    const SpeFixture twoX = SpeFixture().frames(5).xdim(2).ydim(1).dataType(kTypeUInt16).values(valuesOf(0, 9, 10));
    // The header gives a size of 0 x 0, so the width and height can only come from the footer's
    // region. Neither this file nor the other stores metadata for its frames.
    const SpeFixture threeO = SpeFixture().frames(5).xdim(0).ydim(0).dataType(kTypeUInt16).values(valuesOf(0, 9, 10))
                                  .footer(spectrumFooter(5, {{2, 1, {}}}, {}));
    struct Case {
        const char *name;
        SpeFixture file;
        std::vector<QByteArray> args;
        QJsonValue frames;
    };
    // Builds the expected list, one object for each frame holding nothing but its number counted
    // from 1. It is returned as a QJsonValue so that a case can hold either a list or null.
    const auto numbered = [](std::initializer_list<int> frames) {
        QJsonArray list;
        for (int f : frames)
            list.append(QJsonObject{{QLatin1StringView("frame"), f}});
        return QJsonValue(list);
    };
    // Frames are listed in the file's order, not in that of the option: "3,1,2" gives 1, 2, 3, and
    // "5,2-3" gives 2, 3, 5. Without a choice there is nothing to list, and the value is null.
    const Case cases[] = {
        {"2.x alone", twoX, {"-m", "--frames=3,1,2", "IN"}, numbered({1, 2, 3})},
        {"2.x with txt", twoX, {"-m", "--frames=5,2-3", "IN", "txt"}, numbered({2, 3, 5})},
        {"3.0 without metadata", threeO, {"-m", "--frames=4-", "IN"}, numbered({4, 5})},
        {"2.x, every frame", twoX, {"-m", "IN"}, QJsonValue::Null},
        {"3.0 without metadata, every frame", threeO, {"-m", "IN"}, QJsonValue::Null},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion conv = convertWith(c.file, c.args);
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        const QJsonObject root = parsedJson(conv.output("run1.json"));
        EXPECT_EQ(root.value(QLatin1StringView("frameMetadata")), c.frames);
        // "frames" stays the number of frames in the file, also where fewer are chosen.
        EXPECT_EQ(root.value(QLatin1StringView("frames")).toInteger(), 5);
    }
}

TEST(MetadataSidecar, EveryKeyIsListedInTheReadmeAndTheManualPage)
{
    const QByteArray histories =
        R"(<DataHistories><DataHistory><Origin software="LightField" created="2024-05-02T10:15:00+02:00">
             <Experiment xmlns="http://www.princetoninstruments.com/experiment/2009"><Devices><Cameras>
               <Camera model="PIXIS"><ShutterTiming><ExposureTime>100</ExposureTime></ShutterTiming>
                 <Sensor><Temperature><SetPoint>-75</SetPoint></Temperature></Sensor></Camera>
             </Cameras></Devices></Experiment></Origin></DataHistory></DataHistories>)";
    const SpeFixture lightField = SpeFixture().raw(lightFieldFrame(0) + lightFieldFrame(1)).footer(
        spectrumFooter(2, {{3, 1, {}}}, kLightFieldChildren + histories, kEveryField, 48));
    QSet<QString> keys;
    // Neither file fills in every key: the camera, gate and raw values come from the footer, the
    // notes from the 2.x header. The keys of both are gathered before the texts are searched.
    for (const SpeFixture &file : {lightField, winSpecFile()}) {
        const Conversion conv = convertWith(file, {"-m", "--laser=532", "IN", "txt"});
        ASSERT_EQ(conv.run.status, 0) << conv.run.err;
        collectKeys(parsedJson(conv.output("run1.json")), &keys);
    }
    // Both files fill in every key there is.
    for (const char *key : {"dataTypeName", "xBinning", "gateWidth", "modulationPhase", "camera",
                            "sensorTemperature", "sensorTemperatureRaw", "exposureTimeRaw", "notes", "localDateTime",
                            "utcDateTime", "utcTime"})
        EXPECT_TRUE(keys.contains(QLatin1String(key))) << key;

    // The sidecar's reference is the guide's.
    const QString readme = QString::fromUtf8(readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/doc/guide.md")));
    const QString manual = QString::fromUtf8(readFile(QStringLiteral(RAVELCAM_SOURCE_DIR "/doc/ravelcam.1.in")));
    // Stops here when a text could not be read, instead of failing once for each key.
    ASSERT_FALSE(readme.isEmpty());
    ASSERT_FALSE(manual.isEmpty());
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        // In the guide's tables, `key` or `parent[].key`, `.key`.
        EXPECT_TRUE(readme.contains(QLatin1Char('`') + key + QLatin1Char('`'))
                    || readme.contains(QLatin1Char('.') + key + QLatin1Char('`')));
        // In the manual page, a word in bold.
        const QRegularExpression bold(QStringLiteral("^\\.BR? (.* )?%1( |$)").arg(key),
                                      QRegularExpression::MultilineOption);
        EXPECT_TRUE(bold.match(manual).hasMatch());
    }
}

}  // namespace
