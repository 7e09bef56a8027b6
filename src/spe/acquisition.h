#pragma once

// What a file says of its acquisition, in one model built once from its
// header or its footer: every output takes its facts from here, so that one
// fact has one value and one unit everywhere. Numbers are in the units
// named beside them, whatever unit the file writes them in; the texts the
// numbers come from are kept under `raw`.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "spe/footer.h"
#include "spe/format.h"
#include "spe/view.h"

struct AcquisitionModel {
    // The start of the acquisition in ISO 8601: local, without a zone
    // ("2024-12-20T14:30:15"), and in UTC, ending in "Z"; empty where the
    // file does not tell it. Fractions of a second stay as a footer writes
    // them.
    QString localDateTime;
    QString utcDateTime;
    QString date;  // 2.x: YYYY-MM-DD, the header's date, even without a time

    std::optional<double> exposure;           // s
    std::optional<double> sensorTemperature;  // degrees Celsius
    std::optional<double> laserLine;          // nm, as the file records it

    // Where each region lies on the sensor and its binning, in unbinned
    // pixels counted from 0, one entry a region where the file tells it: a
    // 3.0 footer per region, a 2.x header of its first region only.
    std::vector<SensorPlace> places;

    QString cameraModel;   // 3.0: the first Camera's "model"
    QString serialNumber;  // and its "serialNumber"
    QString softwareName;  // 3.0: the first Origin's "softwareName"
    QString softwareVersion;
    QStringList notes;  // 2.x: the header's comment lines that hold text

    // The file's own words, unconverted.
    struct Raw {
        // 3.0: every text below GeneralInformation by its path, the first
        // Origin's and the first Camera's attributes.
        FooterTexts generalInformation;
        FooterTexts origin;
        FooterTexts camera;
        QString exposureTime;       // 3.0: the first ExposureTime, in ms
        QString sensorTemperature;  // 3.0: the sensor temperature's SetPoint
        // 2.x: the header's date ("20Dec2024") and times ("143015").
        QString date;
        QString localTime;
        QString utcTime;
    } raw;
};

// A float as the double that its shortest text reads as, so that a 2.x
// header's 2.2 is 2.2 everywhere, not 2.2000000476837158.
double shortestDouble(float f);

// An ISO 8601 moment as a footer writes it, to the second or a fraction
// and with a zone ("Z" or "+hh:mm") or none, as the local text (as
// written, unless in UTC) and the UTC one, ending in "Z", which needs a
// zone; either is left empty when the moment does not give it.
void isoMoment(const QString &text, QString *local, QString *utc);

// What a 2.x header tells, from its 4100 bytes (zeros where the file ends
// early): exp_sec (float32 at 10, s) and DetTemperature (float32 at 36,
// degrees Celsius), each as the double its shortest text reads as, so
// that 0.1 s is 0.1; the date and times; the comment lines; the laser
// line (laser_position, float64 at 3311, nm; 0 is none); and the first
// region of the ROI table, counted from 0.
// A field that the file holds only in part, its first `held` bytes, is not
// recorded, as the header parser reads it.
AcquisitionModel headerModel(const unsigned char *header, qint64 held = kHeaderSize);

// What a 3.0 footer tells: its texts, the moment of the Origin's "created"
// (or else FileInformation's), the exposure (ExposureTime in ms, given in
// s), the sensor temperature's set point, the first region's laser line
// and each region's SensorMapping. Where the footer gives no exposure or
// temperature that reads as a number, those of `header` (the model of the
// file's header) are taken, when it is given.
AcquisitionModel footerModel(const Footer &footer, const AcquisitionModel *header = nullptr);

// Each region's place on the sensor and its binning, one entry a region of
// the footer's frame, from the SensorMapping the region names (or the only
// one, for the only region) where that can be read; left empty where not.
std::vector<SensorPlace> footerPlaces(const Footer &footer);
