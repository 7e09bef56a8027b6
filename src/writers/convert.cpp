/*
 * Drives a conversion from an opened input to committed outputs. The SpeFile entry points return
 * the stored opening status when there is no input, and otherwise hand their members to
 * convertInput. That has writeAll run the writer's whole-input step, its region step for each
 * chosen view, then the sidecar, stopping at the first failure.
 */
#include "writers/convert.h"

#include "spe/spefile.h"

namespace {

Status writeAll(const SpeInput &input, const Writer &write, const Choice &choice, const TextStyle &style,
                bool sidecar, OutputSession &session)
{
    const std::vector<RegionView> views = chosenViews(input, choice);
    if (write.input) {
        if (Status s = write.input(input, views, style, session); !s.ok())
            return s;
    }
    for (std::size_t k = 0; write.region && k < views.size(); ++k) {
        if (Status s = write.region(views[k], style, session); !s.ok())
            return s;
    }
    // The sidecar is no region's output.
    return sidecar ? writeSidecar(input, choice, style, session) : Status();
}

}  // namespace

std::vector<RegionView> chosenViews(const SpeInput &input, const Choice &choice)
{
    std::vector<RegionView> views;
    const auto add = [&](std::size_t r) {
        const RegionView whole = input.view(r);
        views.push_back(choice.frames ? whole.withFrames(*choice.frames) : whole);
    };
    // Views follow the list's order and repeats: {2, 0} gives region 2, then 0. A list that is
    // present but empty gives none.
    if (choice.regions) {
        for (const std::size_t r : *choice.regions)
            add(r);
    } else {
        for (std::size_t r = 0; r < input.regionCount(); ++r)
            add(r);
    }
    return views;
}

Status convertInput(SpeInput &input, const Writer &write, const Choice &choice, const TextStyle &style,
                    bool sidecar, OutputSession &session)
{
    const Status written = writeAll(input, write, choice, style, sidecar, session);
    // Closed on success and failure alike, but only after writeAll, whose views and sidecar read
    // from it.
    input.close();
    if (!written.ok()) {
        session.discard();
        return written;
    }
    return session.commit();
}

Status SpeFile::convert(const Writer &write)
{
    if (!input)
        return opening;
    return convertInput(*input, write, choice, style, sidecar, *session);
}

Status SpeFile::writeMetadata()
{
    if (!input)
        return opening;
    // With an empty Writer, writeAll skips both writer steps and only the sidecar is written.
    return convertInput(*input, Writer(), choice, style, true, *session);
}
