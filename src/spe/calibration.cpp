/*
 * Finds the wavelength of each stored column and turns wavelengths into Raman shifts.
 * footerWavelengths() and footerLaserLine() share one lookup, so axis and laser line come from the
 * same mapping; headerWavelengths() evaluates a polynomial instead. An axis passes a final check
 * before it is returned, strict for the header and looser for the footer; a refusal sets *reason
 * and returns nothing. ramanShifts() takes such an axis and refuses the columns at or below 0 nm
 * that the looser check lets pass.
 */
#include "spe/calibration.h"

#include <QtEndian>

#include <cmath>

namespace {

// The ids that the region names come first, then those of its frame. The caller must pass a region
// that exists, as the index is not checked.
std::vector<QString> idsOf(const Footer &footer, std::size_t region)
{
    std::vector<QString> ids = footer.frame.regions[region].calibrations;
    ids.insert(ids.end(), footer.frame.calibrations.begin(), footer.frame.calibrations.end());
    return ids;
}

const FooterWavelengthMapping *wavelengthMapping(const Footer &footer, std::size_t region)
{
    return findCalibration(footer.calibrations.wavelengthMappings, idsOf(footer, region), true);
}

// Wavelengths of nothing, or of a dark corner of the list, are no
// calibration: a column that looks like nm and is not is worse than none.
bool allPositive(const std::vector<double> &axis, QString *reason)
{
    // An empty axis passes; the first bad column is named, counted from 1.
    for (std::size_t i = 0; i < axis.size(); ++i) {
        if (!(axis[i] > 0 && std::isfinite(axis[i]))) {
            *reason = QStringLiteral("the wavelength of column %1 is %2, not a wavelength")
                          .arg(i + 1)
                          .arg(axis[i]);
            return false;
        }
    }
    return true;
}

std::optional<std::vector<double>> checked(std::vector<double> axis, QString *reason)
{
    if (!allPositive(axis, reason))
        return std::nullopt;
    return axis;
}

// A spectrometer set near zero order calibrates columns at and below 0 nm,
// and the file holds them as the camera wrote them; but a list without a
// single wavelength, or with numbers that are none, is no calibration.
std::optional<std::vector<double>> footerChecked(std::vector<double> axis, QString *reason)
{
    bool anyAbove = false;
    for (std::size_t i = 0; i < axis.size(); ++i) {
        // Tested before the sign, or an infinite value would count as a wavelength above 0.
        if (!std::isfinite(axis[i])) {
            *reason = QStringLiteral("the wavelength of column %1 is %2, not a wavelength").arg(i + 1).arg(axis[i]);
            return std::nullopt;
        }
        anyAbove = anyAbove || axis[i] > 0;
    }
    if (!axis.empty() && !anyAbove) {
        *reason = QStringLiteral("none of its %1 wavelengths lies above 0 nm").arg(axis.size());
        return std::nullopt;
    }
    return axis;
}

}  // namespace

std::optional<std::vector<double>> footerWavelengths(const Footer &footer, std::size_t region,
                                                     QString *reason)
{
    const FooterWavelengthMapping *mapping = wavelengthMapping(footer, region);
    if (!mapping) {
        *reason = QStringLiteral("the footer has no wavelength mapping for region %1").arg(region + 1);
        return std::nullopt;
    }
    // The parser empties a list it cannot read, so without this the reason would speak of a list
    // of 0 values.
    if (!mapping->error.isEmpty()) {
        *reason = mapping->error;
        return std::nullopt;
    }
    const std::vector<double> &list = mapping->wavelengths;
    const FooterRegion &stored = footer.frame.regions[region];
    // The region's width is tried first: when region and sensor are equally wide, the list is used
    // directly and no sensor mapping is needed.
    if (list.size() == stored.width)
        return footerChecked(list, reason);

    const std::vector<QString> ids = idsOf(footer, region);
    const FooterSensorInformation *sensor = findCalibration(footer.calibrations.sensors, ids, true);
    if (!sensor || !sensor->width || list.size() != *sensor->width) {
        *reason = QStringLiteral("the wavelength list holds %1 values, but region %2 is %3 wide")
                      .arg(list.size())
                      .arg(region + 1)
                      .arg(stored.width);
        if (sensor && sensor->width)
            *reason += QStringLiteral(" on a sensor %1 wide").arg(*sensor->width);
        return std::nullopt;
    }
    // Looked up from the region's own ids, without the frame's, and the last argument is true only
    // when the footer has a single region.
    const FooterSensorMapping *place = findCalibration(footer.calibrations.sensorMappings,
                                                       stored.calibrations,
                                                       footer.frame.regions.size() == 1);
    if (!place) {
        *reason = QStringLiteral("the wavelength list is as wide as the sensor, but region %1 "
                                 "has no sensor mapping")
                      .arg(region + 1);
        return std::nullopt;
    }
    if (!place->error.isEmpty()) {
        *reason = place->error;
        return std::nullopt;
    }
    // Not 0 here: the parser sets place->error for a binning of 0, and that has returned above.
    const quint64 binning = place->xBinning;
    // The mapping's numbers are below 2^32 each, so these are exact.
    if (place->width / binning != stored.width || place->x + stored.width * binning > list.size()) {
        *reason = QStringLiteral("region %1 is %2 wide, but its sensor mapping covers %3 "
                                 "columns from %4 in bins of %5, on a sensor %6 wide")
                      .arg(region + 1)
                      .arg(stored.width)
                      .arg(place->width)
                      .arg(place->x)
                      .arg(binning)
                      .arg(list.size());
        return std::nullopt;
    }
    std::vector<double> axis(stored.width);
    const double *column = list.data() + place->x;
    // Each stored column takes the next `binning` values. With x 100, width 200 and xBinning 2, a
    // region 100 wide ends at 300, which a list of 1024 holds; its first column is the mean of
    // list[100] and list[101].
    for (double &w : axis) {
        double sum = 0;
        for (quint64 k = 0; k < binning; ++k)
            sum += column[k];
        w = sum / double(binning);
        column += binning;
    }
    return footerChecked(std::move(axis), reason);
}

// A mapping whose list could not be read still gives its laser line, as mapping->error is not
// looked at.
std::optional<double> footerLaserLine(const Footer &footer, std::size_t region)
{
    const FooterWavelengthMapping *mapping = wavelengthMapping(footer, region);
    if (!mapping)
        return std::nullopt;
    return mapping->laserLine;
}

std::optional<std::vector<double>> headerWavelengths(const unsigned char *header, quint32 columns,
                                                     QString *reason)
{
    if (header[kCalibValidOffset] == 0) {
        *reason = QStringLiteral("the header's wavelength calibration is not marked valid");
        return std::nullopt;
    }
    if (header[kPolynomUnitOffset] == kPolynomUnitPixels) {
        *reason = QStringLiteral("the header's calibration gives pixels, not wavelengths");
        return std::nullopt;
    }
    // One byte, so never negative; the bound keeps the loop below inside coefficients, which has
    // room for the orders 0 to kMaxPolynomOrder.
    const int order = header[kPolynomOrderOffset];
    if (order > kMaxPolynomOrder) {
        *reason = QStringLiteral("the header's calibration polynomial has order %1, above %2")
                      .arg(order)
                      .arg(kMaxPolynomOrder);
        return std::nullopt;
    }
    double coefficients[kMaxPolynomOrder + 1];
    for (int k = 0; k <= order; ++k)
        coefficients[k] = qFromLittleEndian<double>(header + kPolynomCoeffOffset + 8 * k);
    std::vector<double> axis(columns);
    for (quint32 i = 0; i < columns; ++i) {
        // The polynomial counts columns from 1 and is evaluated from the highest coefficient down:
        // with 500, 0.5 and 0, column 1 gives 0, then 0 * 1 + 0.5, then 0.5 * 1 + 500 = 500.5.
        const double x = double(i) + 1;
        double w = coefficients[order];
        for (int k = order - 1; k >= 0; --k)
            w = w * x + coefficients[k];
        axis[i] = w;
    }
    return checked(std::move(axis), reason);
}

std::optional<std::vector<double>> ramanShifts(const std::vector<double> &wavelengths, double laser,
                                               QString *reason)
{
    if (!(laser > 0 && std::isfinite(laser))) {
        *reason = QStringLiteral("the laser line %1 nm is not a wavelength").arg(laser);
        return std::nullopt;
    }
    for (std::size_t i = 0; i < wavelengths.size(); ++i) {
        // An axis that is accepted in nm can still fail here; the negated comparison refuses NaN
        // as well.
        if (!(wavelengths[i] > 0)) {
            *reason = QStringLiteral("the wavelength of column %1 is %2 nm, at or below 0, where no Raman "
                                     "shift is defined")
                          .arg(i + 1)
                          .arg(wavelengths[i]);
            return std::nullopt;
        }
    }
    std::vector<double> shifts(wavelengths.size());
    // One cm is 1e7 nm. With a laser at 532 nm, 550 nm gives 18797.0 - 18181.8 = 615.2 cm^-1;
    // wavelengths shorter than the laser's give negative shifts.
    const double laserWavenumber = 1e7 / laser;
    for (std::size_t i = 0; i < wavelengths.size(); ++i)
        shifts[i] = laserWavenumber - 1e7 / wavelengths[i];
    return shifts;
}
