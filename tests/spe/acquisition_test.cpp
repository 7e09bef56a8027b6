/*
 * Checks how acquisition facts are drawn from the two sources a file can have, the binary 2.x
 * header and the XML footer. Header cases start from a zeroed buffer, write a few little-endian
 * fields into it and pass it to headerModel. Footer cases fill a Footer in memory, with no XML
 * parsed, and call footerModel. Both functions give an AcquisitionModel, in which a fact that was
 * not recorded, or not usably, is an unset optional or an empty list. One test joins the two,
 * handing a header's model to footerModel as the fallback for what the footer lacks.
 */
#include <gtest/gtest.h>

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "spe/acquisition.h"
#include "spe/format.h"

namespace {

// A 2.x header of zeros but for the fields a case sets.
struct Header {
    // The parentheses matter: in braces, the same two arguments would be read as a list of two
    // elements instead of a size and a fill value.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kHeaderSize, 0);

    // The setters return the object itself, so calls chain even on a temporary; a table row that
    // ends in such a chain copies the header before the temporary dies.
    Header &laser(double nm)
    {
        qToLittleEndian(nm, bytes.data() + kLaserPositionOffset);
        return *this;
    }
    Header &roiCount(qint16 count)
    {
        qToLittleEndian(count, bytes.data() + kRoiCountOffset);
        return *this;
    }
    // Region k of the table: startx, endx, groupx, starty, endy, groupy.
    Header &roi(int k, std::vector<quint16> fields)
    {
        // Field i of region k lies at kRoiEntryBytes * k + 2 * i into the table, so groupx, field
        // 2, is 4 bytes into its entry. The caller keeps k and the number of fields within the
        // buffer.
        for (std::size_t i = 0; i < fields.size(); ++i)
            qToLittleEndian(fields[i], bytes.data() + kRoiTableOffset + kRoiEntryBytes * k + 2 * qint64(i));
        return *this;
    }
    Header &floatAt(qint64 offset, float value)
    {
        qToLittleEndian(value, bytes.data() + offset);
        return *this;
    }
    AcquisitionModel model() const { return headerModel(bytes.data()); }
};

// What a case expects of a region, with x and y counted from 0. The table's starts count from 1,
// so a stored startx of 2 is x 1.
struct Place {
    quint64 x, y, xBinning, yBinning;
};

TEST(HeaderModel, LaserLine)
{
    struct Case {
        const char *name;
        double stored;
        std::optional<double> laser;
    };
    // Only a finite value above 0 is a laser line. A header never filled in holds 0, which
    // therefore has to read as none.
    const Case cases[] = {
        {"none recorded", 0, std::nullopt},
        {"785 nm", 785, 785},
        {"a fraction", 784.068, 784.068},
        {"below 0", -532, std::nullopt},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Header().laser(c.stored).model().laserLine, c.laser);
    }
}

TEST(HeaderModel, FirstRegionOfTheRoiTableCountedFromZero)
{
    struct Case {
        const char *name;
        Header header;
        std::optional<Place> place;
    };
    // The count decides before the entries do: the first row has a good entry 0 but a count of 0,
    // and gives nothing. A start of 0 has no place counted from zero, and a binning of 0 is none
    // at all; either drops the region.
    const Case cases[] = {
        {"no region recorded", Header().roi(0, {2, 1024, 1, 121, 140, 20}), std::nullopt},
        {"one region", Header().roiCount(1).roi(0, {2, 1024, 1, 121, 140, 20}), Place{1, 120, 1, 20}},
        {"at the sensor's corner, binned", Header().roiCount(1).roi(0, {1, 1340, 2, 1, 100, 100}),
         Place{0, 0, 2, 100}},
        {"two regions: the first", Header().roiCount(2).roi(0, {5, 14, 1, 3, 4, 2}).roi(1, {100, 200, 4, 1, 1, 1}),
         Place{4, 2, 1, 2}},
        {"a negative count", Header().roiCount(-1).roi(0, {1, 10, 1, 1, 1, 1}), std::nullopt},
        {"more regions than the table holds", Header().roiCount(11).roi(0, {1, 10, 1, 1, 1, 1}), std::nullopt},
        {"a place never filled in", Header().roiCount(1).roi(0, {0, 0, 0, 0, 0, 0}), std::nullopt},
        {"no binning", Header().roiCount(1).roi(0, {3, 10, 0, 1, 1, 1}), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AcquisitionModel model = c.header.model();
        if (!c.place) {
            EXPECT_TRUE(model.places.empty());
            continue;
        }
        // An assertion that ends the test, because front() of an empty vector is undefined. With
        // two regions recorded the list still holds one place, the first.
        ASSERT_EQ(model.places.size(), 1u);
        const SensorPlace &p = model.places.front();
        EXPECT_EQ(p.x, c.place->x);
        EXPECT_EQ(p.y, c.place->y);
        EXPECT_EQ(p.xBinning, c.place->xBinning);
        EXPECT_EQ(p.yBinning, c.place->yBinning);
    }
}

TEST(HeaderModel, ExposureInSecondsAndTemperatureInCelsius)
{
    struct Case {
        const char *name;
        float exposure;
        float temperature;
        std::optional<double> seconds;
        std::optional<double> celsius;
    };
    // Fields are judged one by one: an exposure of -1 is dropped while the -40 degrees beside it
    // are kept.
    const Case cases[] = {
        // The float's shortest text, not 0.05000000074505806.
        {"a short exposure", 0.05f, -70.5f, 0.05, -70.5},
        {"long", 120, 25, 120, 25},
        {"never filled in", 0, 0, std::nullopt, std::nullopt},
        {"a negative exposure", -1, -40, std::nullopt, -40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AcquisitionModel model =
            Header().floatAt(kExposureOffset, c.exposure).floatAt(kCcdTemperatureOffset, c.temperature).model();
        EXPECT_EQ(model.exposure, c.seconds);
        EXPECT_EQ(model.sensorTemperature, c.celsius);
    }
    // A field the file holds only in part is not recorded.
    const Header whole = Header().floatAt(kExposureOffset, 0.5f);
    // The second argument is how many header bytes the file holds. The float takes 4, so with 3 of
    // them it is unset, although the buffer here has them all.
    EXPECT_EQ(headerModel(whole.bytes.data(), kExposureOffset + 4).exposure, 0.5);
    EXPECT_EQ(headerModel(whole.bytes.data(), kExposureOffset + 3).exposure, std::nullopt);
}

TEST(FooterModel, ExposureInSecondsFromMillisecondsAndTheTemperature)
{
    struct Case {
        const char *name;
        QString exposureTime;
        QString setPoint;
        std::optional<double> seconds;
        std::optional<double> celsius;
    };
    // The footer's exposure text is in milliseconds, so "100.5" becomes 0.1005 s; the temperature
    // is taken as it stands.
    const Case cases[] = {
        {"50 ms", QStringLiteral("50"), QStringLiteral("-75"), 0.05, -75},
        {"a fraction of a ms", QStringLiteral("100.5"), QStringLiteral("-70.25"), 0.1005, -70.25},
        {"not numbers", QStringLiteral("long"), QStringLiteral("cold"), std::nullopt, std::nullopt},
        {"none", {}, {}, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Footer footer;
        footer.acquisition.exposureTime = c.exposureTime;
        footer.acquisition.sensorTemperature = c.setPoint;
        const AcquisitionModel model = footerModel(footer);
        EXPECT_EQ(model.exposure, c.seconds);
        EXPECT_EQ(model.sensorTemperature, c.celsius);
        // The texts as the footer has them.
        EXPECT_EQ(model.raw.exposureTime, c.exposureTime);
        EXPECT_EQ(model.raw.sensorTemperature, c.setPoint);

        // Where the footer gives none, the header's.
        const AcquisitionModel header =
            Header().floatAt(kExposureOffset, 0.25f).floatAt(kCcdTemperatureOffset, -20).model();
        const AcquisitionModel both = footerModel(footer, &header);
        // Each fact falls back by itself. For "50" the footer's 0.05 wins over the header's 0.25;
        // for "long", which is no number, 0.25 is used.
        EXPECT_EQ(both.exposure, c.seconds ? c.seconds : 0.25);
        EXPECT_EQ(both.sensorTemperature, c.celsius ? c.celsius : -20);
    }
}

TEST(FooterModel, CameraSoftwareAndMoment)
{
    Footer footer;
    // The name "model" comes twice, and the first entry is the one that counts.
    footer.acquisition.camera = {{QStringLiteral("model"), QStringLiteral("PIXIS")},
                                 {QStringLiteral("serialNumber"), QStringLiteral("0815")},
                                 {QStringLiteral("model"), QStringLiteral("second")}};
    footer.acquisition.origin = {{QStringLiteral("softwareName"), QStringLiteral("LightField")},
                                 {QStringLiteral("softwareVersion"), QStringLiteral("6.1")},
                                 {QStringLiteral("created"), QStringLiteral("2024-05-02T10:15:00.5+02:00")}};
    const AcquisitionModel model = footerModel(footer);
    EXPECT_EQ(model.cameraModel, QStringLiteral("PIXIS"));
    EXPECT_EQ(model.serialNumber, QStringLiteral("0815"));
    EXPECT_EQ(model.softwareName, QStringLiteral("LightField"));
    EXPECT_EQ(model.softwareVersion, QStringLiteral("6.1"));
    // The local time drops the offset and keeps the fraction; UTC takes the two hours off, 10:15
    // becoming 08:15.
    EXPECT_EQ(model.localDateTime, QStringLiteral("2024-05-02T10:15:00.5"));
    EXPECT_EQ(model.utcDateTime, QStringLiteral("2024-05-02T08:15:00.5Z"));
    // A 2.x header's facts are not a footer's.
    EXPECT_FALSE(model.laserLine);
    EXPECT_TRUE(model.places.empty());
}

}  // namespace
