#include "spe/spefile.h"


SpeFile::SpeFile(const QString &path) : inName(path)
{
    opening = readHeader();
}

Status SpeFile::readHeader()
{
    Status status;
    input = SpeInput::open(inName, &status);
    session = std::make_unique<OutputSession>(inName, input ? input->id() : FileId());
    return status;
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

Status SpeFile::setAxis(Axis axis)
{
    QString warning;
    const Status status = input->setAxis(axis, &warning);
    if (!warning.isEmpty())
        session->warn(warning);
    if (status.ok())
        style.axis = axis;
    return status;
}

