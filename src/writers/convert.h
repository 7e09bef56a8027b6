#pragma once

// One conversion of an input: every region through one writer, the
// metadata sidecar when asked, then every output put in place together,
// or none of them when any part failed.

#include "spe/input.h"
#include "sys/outputsession.h"
#include "sys/status.h"
#include "writers/writers.h"

// Writes NAME.json, given the outputs that the session holds for each
// region; see spe/metadata.h.
Status writeSidecar(const SpeInput &input, const TextStyle &style, OutputSession &session);

// Converts every region of input with write (none: no region is written),
// adds the sidecar when asked, closes the input and commits the session,
// or discards it on a failure.
Status convertInput(SpeInput &input, RegionWriter write, const TextStyle &style, bool sidecar,
                    OutputSession &session);
