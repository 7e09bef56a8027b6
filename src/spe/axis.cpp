/*
 * Gives the regions of an SpeFile their wavelength or Raman axis. A file with a footer is read by
 * its footer alone, without falling back on the header. setAxis() gathers the axes of all regions
 * and stores them only when each one succeeded, so a failure leaves none.
 */
#include "spe/spefile.h"

#include "spe/calibration.h"

std::optional<std::vector<double>> SpeFile::wavelengths(std::size_t r, QString *reason) const
{
    if (footer)
        return footerWavelengths(*footer, r, reason);
    return headerWavelengths(reinterpret_cast<const unsigned char *>(headerBytes.constData()),
                             layout.regions[r].width, reason);
}

bool SpeFile::setAxis(Axis axis)
{
    axes.clear();
    if (axis == Axis::None)
        return true;
    std::vector<std::vector<double>> found;
    for (std::size_t r = 0; r < layout.regions.size(); ++r) {
        selectRegion(r);
        QString reason;
        std::optional<std::vector<double>> values = wavelengths(r, &reason);
        if (!values)
            return fail(QStringLiteral("%1 holds no wavelength calibration: %2").arg(inName, reason));
        if (axis == Axis::Raman) {
            // givenLaser goes before the footer's own line; a file without a footer has no other
            // source.
            std::optional<double> laser = givenLaser;
            if (!laser && footer)
                laser = footerLaserLine(*footer, r);
            if (!laser) {
                return fail(QStringLiteral("%1 holds no laser line for the Raman shift; "
                                           "--laser=NM gives it")
                                .arg(regionName()));
            }
            values = ramanShifts(*values, *laser, &reason);
            if (!values)
                return fail(QStringLiteral("Cannot convert %1: %2").arg(regionName(), reason));
        }
        found.push_back(std::move(*values));
    }
    axes = std::move(found);
    // Undoes the selection that the loop left on the last region.
    selectRegion(0);
    return true;
}
