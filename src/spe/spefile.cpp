/*
 * Opens the input once, in the constructor, and keeps the result in `opening`, which the
 * operations that return a Status give back when there is no input. The getters fall back on empty
 * static values then. The session carries the names and warnings, and style the settings for the
 * text formats.
 */
#include "spe/spefile.h"


SpeFile::SpeFile(const QString &path) : inName(path)
{
    (void)readHeader();
}

Status SpeFile::readHeader()
{
    input = SpeInput::open(inName, &opening);
    // Made even when the open failed, with a default FileId, because setOutputName and the
    // header's inline methods use session without a check.
    session = std::make_unique<OutputSession>(inName, input ? input->id() : FileId());
    return opening;
}

SpeFile::~SpeFile() = default;

const std::vector<Notice> &SpeFile::printInfo() const
{
    static const std::vector<Notice> none;
    return input ? input->notices() : none;
}

void SpeFile::setNewline(int newline)
{
    switch (newline) {
    case Dos:
        style.newline = "\r\n";
        break;
    case Mac:
        style.newline = "\r";
        break;
    default:
        style.newline = "\n";
        break;
    }
}

void SpeFile::setOutputName(const QString &suffix)
{
    name = session->nameFor(suffix, 0, input ? input->regionCount() : 1);
}

const Layout &SpeFile::dataLayout() const
{
    static const Layout none;
    return input ? input->layout() : none;
}

Status SpeFile::setLaserLine(std::optional<double> nm)
{
    if (!input)
        return opening;
    input->setLaserLine(nm);
    return {};
}

Status SpeFile::closeFiles()
{
    if (!input)
        return opening;
    input->close();
    return {};
}

Status SpeFile::setAxis(Axis axis)
{
    if (!input)
        return opening;
    QString warning;
    const Status status = input->setAxis(axis, &warning);
    if (!warning.isEmpty())
        session->warn(warning);
    // A refused axis leaves the earlier one in the style; the warning is passed on either way.
    if (status.ok())
        style.axis = axis;
    return status;
}

