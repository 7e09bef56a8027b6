#include "writers/convert.h"

namespace {

Status writeAll(const SpeInput &input, RegionWriter write, const TextStyle &style, bool sidecar,
                OutputSession &session)
{
    for (std::size_t r = 0; write && r < input.regionCount(); ++r) {
        if (Status s = write(input.view(r), style, session); !s.ok())
            return s;
    }
    // The sidecar is no region's output.
    return sidecar ? writeSidecar(input, style, session) : Status();
}

}  // namespace

Status convertInput(SpeInput &input, RegionWriter write, const TextStyle &style, bool sidecar,
                    OutputSession &session)
{
    const Status written = writeAll(input, write, style, sidecar, session);
    input.close();
    if (!written.ok()) {
        session.discard();
        return written;
    }
    return session.commit();
}
