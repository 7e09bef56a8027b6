#include "spe/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spe/calibration.h"
#include "spe/metadata.h"
#include "sys/console.h"

namespace {

// Footers of real files take kilobytes to a few megabytes; past this the
// "footer" is surely the data of a file that only claims to be 3.0.
constexpr quint64 kMaxFooterBytes = 64u << 20;

// Why a file of this mode is no input.
QString notRegular(mode_t mode)
{
    const char *what = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : nullptr;
    if (!what)
        return QStringLiteral("it is not a regular file");
    return QStringLiteral("it is %1, not a regular file").arg(QLatin1String(what));
}

}  // namespace

std::unique_ptr<SpeInput> SpeInput::open(const QString &path, Status *status)
{
    std::unique_ptr<SpeInput> input(new SpeInput);
    input->inName = path;
    const QByteArray name = encodePath(path);
    // A FIFO would be waited on until a writer came and then read as a
    // file of no bytes; a device such as /dev/zero read as one of none
    // that never ends. Neither is opened if it can be told first.
    struct stat st;
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *status = Status::cannot("convert", path, notRegular(st.st_mode));
        return nullptr;
    }
    // Opened by its bytes: QFile would open the name decoded as UTF-8. Not
    // waiting, in case it became a FIFO since.
    input->fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (input->fd < 0) {
        const int errnum = errno;
        *status = Status::cannot("open", path, errnoText(errnum), errnum);
        return nullptr;
    }
    // One look at the file gives both what it is and how long it is.
    quint64 size = 0;
    if (::fstat(input->fd, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *status = Status::cannot("convert", path, notRegular(st.st_mode));
            return nullptr;
        }
        input->inId = FileId{st.st_dev, st.st_ino, true};
        size = quint64(std::max<off_t>(st.st_size, 0));
        // A text file, an image or an empty file under an SPE name would read
        // as a header of zeros: a table of nothing, passed off as a
        // conversion. Frames cut short are another matter: a stopped
        // acquisition's data.
        if (size < quint64(kHeaderSize)) {
            *status = Status::cannot("convert", path,
                                     QStringLiteral("it holds %1 bytes, less than the %2 bytes of an SPE header")
                                         .arg(size)
                                         .arg(kHeaderSize));
            return nullptr;
        }
    }
    // Reads wait on the file system as ever: O_NONBLOCK was the one status
    // flag it was opened with.
    ::fcntl(input->fd, F_SETFL, 0);
    *status = input->readDescription(size);
    if (!status->ok())
        return nullptr;
    return input;
}

SpeInput::~SpeInput()
{
    close();
}

// Resetting fd makes a second call do nothing. The destructor calls this again after an explicit
// close, when the same descriptor number may already belong to another file.
void SpeInput::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

Status SpeInput::readDescription(quint64 fileSize)
{
    unsigned char bytes[kHeaderSize] = {};
    std::size_t got = 0;
    if (Status s = readAt(fd, inName, 0, std::size_t(kHeaderSize), bytes, &got); !s.ok())
        return s;
    const SpeHeader parsed = parseHeader(bytes, qint64(got));
    headerAcquisition = parsed.acquisition;
    header = QByteArray(reinterpret_cast<const char *>(bytes), kHeaderSize);
    fileVersion = parsed.version;

    bool footerRead = false;
    if (parsed.announcesFooter() && parsed.footerOffset < fileSize
        && fileSize - parsed.footerOffset <= kMaxFooterBytes) {
        footerXml.resize(qsizetype(fileSize - parsed.footerOffset));
        std::size_t held = 0;
        if (Status s = readAt(fd, inName, parsed.footerOffset, std::size_t(footerXml.size()),
                              reinterpret_cast<unsigned char *>(footerXml.data()), &held);
            !s.ok())
            return s;
        footerXml.truncate(qsizetype(held));
        footerRead = true;
    }
    QString fallback;
    dataLayout = chooseLayout(parsed, fileSize, footerRead ? &footerXml : nullptr, &fallback, &usedFooter);
    describe(parsed, fallback);
    model = headerModel(bytes, qint64(got));
    if (usedFooter)
        model = footerModel(*usedFooter, &model);

    std::optional<FrameMetaPlace> meta;
    if (usedFooter) {
        for (const auto &[name, text] : usedFooter->acquisition.camera) {
            if (name == QLatin1String("model"))
                cameraModel = text;
        }
        places = footerPlaces(*usedFooter);
        QString unused;
        if (const std::optional<FrameMetaLayout> layout = frameMetaLayout(*usedFooter, &unused))
            meta = FrameMetaPlace{layout->offset, layout->size};
    }
    for (std::size_t r = 0; r < dataLayout.regions.size(); ++r) {
        readers.emplace_back(fd, &dataLayout, r, meta);
        QString unused;
        std::optional<std::vector<double>> calibration = wavelengths(r, &unused);
        calibrations.push_back(calibration ? std::make_shared<const std::vector<double>>(std::move(*calibration))
                                           : nullptr);
    }
    return {};
}

void SpeInput::describe(const SpeHeader &parsed, const QString &fallback)
{
    if (!fallback.isEmpty()) {
        opened.push_back({Notice::Err, QStringLiteral("Warning: %1: %2; it is read by its 2.x header instead")
                                           .arg(inName, fallback)});
    }
    if (!isKnownDataType(dataLayout.dataType) || !parsed.typeHeld)
        opened.push_back({Notice::Err, QStringLiteral("Warning: input file seems to be in unsupported format!")});
    for (std::size_t r = 0; r < dataLayout.regions.size(); ++r) {
        opened.push_back({Notice::Out, infoBlock(r), r});
        // A usable footer's frames always lie before it, so only a file
        // read by its header can be short.
        const quint64 announced = quint64(dataLayout.frames) * dataLayout.regions[r].values();
        const quint64 held = dataLayout.heldValues(r);
        if (held < announced) {
            opened.push_back({Notice::Err, QStringLiteral("Warning: %1 holds %2 values, but its header "
                                                          "announces %3; the missing values are written as 0")
                                               .arg(regionLabel(r))
                                               .arg(held)
                                               .arg(announced),
                          r});
        }
    }
}

// Regions are counted from 1 here: index 1 of three reads "(region 2 of 3)". A lone region goes by
// the path alone.
QString SpeInput::regionLabel(std::size_t r) const
{
    if (dataLayout.regions.size() < 2)
        return inName;
    return QStringLiteral("%1 (region %2 of %3)").arg(inName).arg(r + 1).arg(dataLayout.regions.size());
}

QString SpeInput::infoBlock(std::size_t r) const
{
    const RegionLayout &shape = dataLayout.regions[r];
    const QString rule(23, QLatin1Char('-'));
    QString block;
    block.reserve(256);
    block += rule + QLatin1Char('\n');
    // Its lines are the block's own; a line end in the name is not.
    block += QLatin1String("Input: ") + printableText(regionLabel(r)) + QLatin1Char('\n');
    block += QLatin1String("x: ") + QString::number(shape.width) + QLatin1Char('\n');
    block += QLatin1String("y: ") + QString::number(shape.height) + QLatin1Char('\n');
    block += QLatin1String("Size: ") + QString::number(quint32(shape.values())) + QLatin1String(" \n");
    block += QLatin1String("Number of frames: ") + QString::number(dataLayout.frames) + QLatin1Char('\n');
    block += QLatin1String("Data format: ") + QString::number(dataLayout.dataType) + QLatin1Char('\n');
    block += rule;
    return block;
}

RegionView SpeInput::view(std::size_t r) const
{
    const RegionLayout &shape = dataLayout.regions[r];
    RegionView view(&readers[r], valueTypeOf(dataLayout.dataType), shape.width, shape.height,
                    dataLayout.frames);
    view.setPlace(inName, r, dataLayout.regions.size());
    if (r < axes.size())
        view.setAxis(&axes[r]);
    RegionFacts facts;
    facts.acquisition = headerAcquisition;
    facts.cameraModel = cameraModel;
    if (r < places.size())
        facts.place = places[r];
    if (r < calibrations.size())
        facts.wavelengths = calibrations[r];
    facts.footer = footer();
    facts.model = &model;
    view.setFacts(std::move(facts));
    return view;
}

std::optional<std::vector<double>> SpeInput::wavelengths(std::size_t r, QString *reason) const
{
    // A footer without a calibration does not fall back to the header's polynomial; the caller
    // gets the footer's reason instead.
    if (usedFooter)
        return footerWavelengths(*usedFooter, r, reason);
    return headerWavelengths(reinterpret_cast<const unsigned char *>(header.constData()),
                             dataLayout.regions[r].width, reason);
}

std::optional<double> SpeInput::laserLine(std::size_t r) const
{
    if (givenLaser)
        return givenLaser;
    if (usedFooter)
        return footerLaserLine(*usedFooter, r);
    return model.laserLine;
}

Status SpeInput::setAxis(Axis axis, QString *warning)
{
    warning->clear();
    // Cleared up front and filled only at the very end, so a failure in one region leaves no
    // region with an axis.
    axes.clear();
    if (axis == Axis::None)
        return {};
    std::vector<std::vector<double>> found;
    for (std::size_t r = 0; r < dataLayout.regions.size(); ++r) {
        QString reason;
        std::optional<std::vector<double>> values = wavelengths(r, &reason);
        if (!values)
            return Status::failure(inName, QStringLiteral("%1 holds no wavelength calibration: %2").arg(inName, reason));
        if (axis == Axis::Raman) {
            const std::optional<double> laser = laserLine(r);
            if (!laser) {
                return Status::failure(inName, QStringLiteral("%1 holds no laser line for the Raman shift; "
                                                              "--laser=NM gives it")
                                                   .arg(regionLabel(r)));
            }
            values = ramanShifts(*values, *laser, &reason);
            if (!values)
                return Status::cannot("convert", regionLabel(r), reason);
        }
        found.push_back(std::move(*values));
    }
    // Starting from 0, this ends below 0 only if some value is negative: 5, 0 and -3 give -3. Only
    // the warning uses it.
    double lowest = 0;
    for (const std::vector<double> &region : found) {
        for (const double w : region)
            lowest = std::min(lowest, w);
    }
    // Raman shifts are exempt, as 0 and negative shifts are ordinary there. Writing !(w > 0)
    // instead of w <= 0 also catches NaN.
    if (axis == Axis::Wavelength && found.size() > 0 && std::any_of(found.begin(), found.end(), [](const auto &region) {
            return std::any_of(region.begin(), region.end(), [](double w) { return !(w > 0); });
        })) {
        *warning = QStringLiteral("Warning: %1: part of its wavelength axis lies at 0 nm or below, down to %2 nm; "
                                  "it is written as the file holds it")
                       .arg(inName)
                       .arg(lowest);
    }
    axes = std::move(found);
    return {};
}

Status SpeInput::readFrameMeta(quint64 frame, QByteArray *bytes) const
{
    return readers.front().readFrameMeta(frame, bytes, inName);
}

Status SpeInput::readFrameMetaRuns(const FrameRun *runs, std::size_t n, quint64 size, QByteArray *bytes,
                                   quint64 *whole) const
{
    return readers.front().readFrameMetaRuns(runs, n, size, bytes, whole, inName);
}
