#pragma once

// The wavelength axis of a region: the wavelength in nm that each of its
// stored columns saw, and the Raman shift derived from it. A 3.0 file
// gives it in its footer, a 2.x file as a polynomial in its header. No
// axis is better than a wrong one, so anything that does not fit exactly
// gives none, with the reason. Where the 2.x polynomial lies: spe/format.h.

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include "spe/footer.h"
#include "spe/format.h"

// The axis of footer.frame.regions[region] (region must index one), from
// the WavelengthMapping that the region or its frame names. A list as long
// as the region is wide is taken as it stands; a list as long as the
// sensor is wide is read from the region's SensorMapping x on, each stored
// column taking the mean of the xBinning sensor columns it covers.
// Anything else gives no axis. Columns at and below 0 nm, as near zero
// order, are kept as the footer gives them, while one column lies above.
std::optional<std::vector<double>> footerWavelengths(const Footer &footer, std::size_t region,
                                                     QString *reason);

// The laser line in nm of the WavelengthMapping that applies to the
// region, which must exist.
std::optional<double> footerLaserLine(const Footer &footer, std::size_t region);

// The axis of `columns` columns from a 2.x header's polynomial. `header`
// points to the 4100 bytes of the header.
std::optional<std::vector<double>> headerWavelengths(const unsigned char *header, quint32 columns,
                                                     QString *reason);

// The Raman shift in cm^-1 of each wavelength in nm, for a laser line in
// nm: 1e7 / laser - 1e7 / wavelength. No shifts when the laser line, or
// a wavelength, is not above 0 nm.
std::optional<std::vector<double>> ramanShifts(const std::vector<double> &wavelengths, double laser,
                                               QString *reason);
