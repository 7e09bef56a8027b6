#pragma once

// An SPE file opened for one conversion: its header and its footer are
// read once, the layout of its values is chosen and checked once, and
// each of its regions is then handed out as a view. It prints nothing:
// what opening the file has to tell comes back as notices.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "spe/acquisition.h"
#include "spe/footer.h"
#include "spe/layout.h"
#include "spe/reader.h"
#include "spe/view.h"
#include "sys/paths.h"
#include "sys/status.h"

// What the first value of every txt, csv and asc line gives: nothing, the
// wavelength in nm of the pixel's column, or its Raman shift in cm^-1.
enum class Axis { None, Wavelength, Raman };

class SpeInput {
public:
    // Opens path and reads what describes its values; null, with the
    // failure in *status, when it cannot be opened or read.
    static std::unique_ptr<SpeInput> open(const QString &path, Status *status);
    ~SpeInput();
    SpeInput(const SpeInput &) = delete;
    SpeInput &operator=(const SpeInput &) = delete;

    const QString &path() const { return inName; }
    const FileId &id() const { return inId; }
    const Layout &layout() const { return dataLayout; }
    std::size_t regionCount() const { return dataLayout.regions.size(); }
    // Region r (from 0) of every frame. The input must outlive the view.
    RegionView view(std::size_t r) const;

    // What opening the file tells, in order: the warnings the header and
    // the footer call for, and each region's information block, followed
    // by a warning when the file holds fewer values than it announces;
    // these two name their region.
    const std::vector<Notice> &notices() const { return opened; }

    // The header's bytes as read, zeros where the file ends early.
    const QByteArray &headerBytes() const { return header; }
    float version() const { return fileVersion; }
    // The footer's XML as the file holds it, when it was read; empty else.
    const QByteArray &footerText() const { return footerXml; }
    // The footer the layout comes from; null for a file read by its header.
    const Footer *footer() const { return usedFooter ? &*usedFooter : nullptr; }
    const Acquisition &acquisition() const { return headerAcquisition; }
    // What the file says of its acquisition, from the footer the layout
    // comes from, else from the header.
    const AcquisitionModel &acquisitionModel() const { return model; }

    // Region r's wavelength in nm of each stored column, from the footer
    // of a file read by it, else from the header's polynomial.
    std::optional<std::vector<double>> wavelengths(std::size_t r, QString *reason) const;
    // The laser line in nm that the Raman shift and the metadata take: the
    // one given, else the footer's for region r, else the 2.x header's.
    std::optional<double> laserLine(std::size_t r) const;
    void setLaserLine(std::optional<double> nm) { givenLaser = nm; }
    const std::optional<double> &givenLaserLine() const { return givenLaser; }
    // Computes every region's axis, which the views then carry. A failure
    // when a region has none: its calibration is missing or does not fit,
    // or the Raman shift has no laser line. Then nothing may be written,
    // since pixel numbers in its place would pass for it.
    // An axis that lies in part at or below 0 nm, as near zero order, is
    // taken as the file holds it, and told of in *warning.
    Status setAxis(Axis axis, QString *warning);

    // The metadata bytes of frame f; see RegionSource::readFrameMeta.
    Status readFrameMeta(quint64 frame, QByteArray *bytes) const;
    // The metadata of runs of frames; see RegionSource::readFrameMetaRuns.
    Status readFrameMetaRuns(const FrameRun *runs, std::size_t n, quint64 size, QByteArray *bytes,
                             quint64 *whole) const;

    // Reads nothing more; the views must not read after this.
    void close();

private:
    SpeInput() = default;
    Status readDescription(quint64 fileSize);
    void describe(const SpeHeader &parsed, const QString &fallback);
    QString infoBlock(std::size_t r) const;
    QString regionLabel(std::size_t r) const;

    QString inName;
    int fd = -1;
    FileId inId;
    QByteArray header;
    float fileVersion = 0;
    Acquisition headerAcquisition;
    AcquisitionModel model;
    QByteArray footerXml;
    std::optional<Footer> usedFooter;
    Layout dataLayout;
    QString cameraModel;
    std::vector<SensorPlace> places;  // per region, of a usable footer
    std::vector<RegionReader> readers;
    std::optional<double> givenLaser;
    std::vector<std::vector<double>> axes;  // per region; empty: no axis
    // Per region, whatever axis was asked: its wavelengths, or null.
    std::vector<std::shared_ptr<const std::vector<double>>> calibrations;
    std::vector<Notice> opened;
};
