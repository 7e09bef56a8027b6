#pragma once

// The converter object: one input and the outputs of one conversion of
// it. The file's layout is written down in spe/format.h; the input read
// once (spe/input.h), the region views (spe/view.h), the output session
// (sys/outputsession.h) and the writers (src/writers/) each have a unit of
// their own, which SpeFile puts together; its writer operations are kept
// beside the writers they call, one source for each. It prints nothing:
// what it has to tell comes back to the front end, which prints it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "spe/input.h"
#include "sys/outputsession.h"
#include "sys/runoutputs.h"
#include "sys/status.h"
#include "spe/conversion.h"

struct FrameTable;

enum NewlineStyle { Unix = 0, Dos = 1, Mac = 2 };

class SpeFile {
public:
    // Opens the input and reads its header; check isOpen() afterwards,
    // and status() for why not. On an input that could not be opened,
    // every operation gives that failure and does nothing else.
    explicit SpeFile(const QString &path);
    // Opens the input and reads its header, its footer and the layout of
    // its values; the constructor's work. Its result is status()'s.
    Status readHeader();
    ~SpeFile();
    SpeFile(const SpeFile &) = delete;
    SpeFile &operator=(const SpeFile &) = delete;

    bool isOpen() const { return input != nullptr; }
    const Status &status() const { return opening; }
    // What reading the header has to tell, the information blocks among
    // it, for the front end to print.
    const std::vector<Notice> &printInfo() const;

    void setNewline(int style);
    // Whether the formats that can compress do.
    void setCompress(bool on) { style.compress = on; }
    // Whether txt and csv open with a line that names their columns.
    void setHeader(bool on) { style.header = on; }
    // Whether pgm maps its values linearly onto gray levels readers take.
    void setScale(bool on) { style.scale = on; }
    const QByteArray &newlineText() const { return style.newline; }

    // outName() = the output base (the input unless set to a path
    // elsewhere) with every ".spe" of its file name, in any letter case,
    // replaced by the suffix; the first region's for a file of several.
    void setOutputName(const QString &suffix);
    const QString &outName() const { return name; }
    void setOutputBase(const QString &path) { session->setBase(path); }
    // The outputs of the whole run, so that an output that another input
    // of the run has written is refused.
    void setRunOutputs(RunOutputs *outputs) { session->setRunOutputs(outputs); }

    // The laser line in nm, for the Raman shift and the metadata, in place
    // of the footer's.
    Status setLaserLine(std::optional<double> nm);
    // Computes every region's axis for the lines of txt, csv and asc; see
    // SpeInput::setAxis.
    Status setAxis(Axis axis);
    // Whether every writer also writes NAME.json (see spe/metadata.h),
    // put in place together with its outputs.
    void setMetadata(bool on) { sidecar = on; }

    // Only these frames and regions are converted.
    void choose(const Choice &chosen) { choice = chosen; }

    // Converts every region chosen with write, one output set for each
    // (or one file for all with an input writer), and puts them all in
    // place, or none of them on a failure.
    Status convert(const Writer &write);
    Status writeTxt();
    Status writeCsv();
    Status writeAsc();
    Status writePgm();
    Status writeTiff();
    Status writeFits();
    // NAME.json alone.
    Status writeMetadata();
    // The warnings of the conversion, for the front end to print.
    const QStringList &warnings() const { return session->warnings(); }

    // The first region's frames, as the text tables read them (see
    // writers/band.h, where these are kept).
    Status allocFrames(FrameTable &table) const;
    Status allocFrames(FrameTable &table, quint64 budget) const;
    Status readFrames(FrameTable &table, quint64 first) const;
    void freeFrames(FrameTable &table) const;

    // Reads nothing more of the input.
    Status closeFiles();

    // The input; null when it could not be opened.
    const SpeInput *data() const { return input.get(); }
    // Its layout; one of no frames and no regions when it could not be
    // opened.
    const Layout &dataLayout() const;

private:
    QString inName;
    std::unique_ptr<SpeInput> input;
    Status opening;
    std::unique_ptr<OutputSession> session;
    TextStyle style;
    QString name;
    Choice choice;
    bool sidecar = false;
};
