#include "spe/spefile.h"

#include "writers/convert.h"

SpeFile::SpeFile(const QString &path)
{
    input = SpeInput::open(path, &opening);
    session = std::make_unique<OutputSession>(path, input ? input->id() : FileId());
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

Status SpeFile::convert(RegionWriter write)
{
    return convertInput(*input, write, style, sidecar, *session);
}

Status SpeFile::writeMetadata()
{
    return convertInput(*input, nullptr, style, true, *session);
}
