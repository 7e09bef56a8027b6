#pragma once

// What one conversion is asked for: which frames and regions, the style
// of the text, and the writer; the writers themselves live in
// src/writers/, which fills these in.

#include <QByteArray>

#include <cstddef>
#include <optional>
#include <vector>

#include "spe/input.h"
#include "spe/view.h"
#include "sys/outputsession.h"
#include "sys/status.h"

// What the text formats end their lines with and put after csv's index;
// whether the formats that can compress (h5, tif) do; and whether txt and
// csv open with a line that names their columns, among them the axis that
// their lines begin with.
struct TextStyle {
    QByteArray newline = "\n";
    char separator = ';';
    bool compress = false;
    bool header = false;
    bool scale = false;  // pgm: values mapped onto 0 to the maxval
    Axis axis = Axis::None;
};

using RegionWriter = Status (*)(const RegionView &view, const TextStyle &style, OutputSession &session);
// A writer of one file for the whole input, the views of its regions in it.
using InputWriter = Status (*)(const SpeInput &input, const std::vector<RegionView> &regions, const TextStyle &style,
                               OutputSession &session);

// The frames and the regions that a conversion takes, by their indices
// from 0, ascending, each once; none: all of them.
struct Choice {
    std::optional<std::vector<FrameRun>> frames;
    std::optional<std::vector<std::size_t>> regions;
};

// What a conversion writes: each region with a region writer, or all of
// them into one file with an input writer; neither: the sidecar alone.
struct Writer {
    RegionWriter region = nullptr;
    InputWriter input = nullptr;
};
