#pragma once

// The per-frame metadata fields that a 3.0 footer's MetaBlock can name, and
// what each becomes in every output, one row a field: the footer parser
// finds a field by its element, and the sidecar, --info, h5, FITS and OME
// name it from its row. A new field is a MetaField and a row here.

#include <QLatin1StringView>

#include "spe/footer.h"

// How a field's stored value is read.
enum class FrameFieldKind {
    Seconds,  // a time stamp in ticks: ticks / the item's resolution, in s
    Stored,   // the value as stored, Int64 or Double as the footer says
};

struct FrameFieldTraits {
    MetaField field;
    // The footer's element, and the attribute and its value that tell the
    // fields of one element apart (null: the element alone).
    const char *element;
    const char *attribute;
    const char *value;
    FrameFieldKind kind;
    const char *unit;        // of the value as written; null: a count
    const char *words;       // --info's name of it
    const char *sidecarKey;  // its key in the sidecar's frameMetadata entries
    const char *h5Name;      // its dataset in h5's frame_metadata group
    const char *fitsColumn;  // its column in FITS's FRAMES table
    // Its attribute in OME-XML's Plane, or null: the exposure start, as
    // DeltaT, the frame's time from the first tick.
    const char *omeAttribute;
};

inline constexpr FrameFieldTraits kFrameFields[] = {
    {MetaField::ExposureStarted, "TimeStamp", "event", "ExposureStarted", FrameFieldKind::Seconds, "s",
     "exposure started", "exposureStarted", "exposure_started", "EXPSTART", "DeltaT"},
    {MetaField::ExposureEnded, "TimeStamp", "event", "ExposureEnded", FrameFieldKind::Seconds, "s",
     "exposure ended", "exposureEnded", "exposure_ended", "EXPEND", nullptr},
    {MetaField::FrameTrackingNumber, "FrameTrackingNumber", nullptr, nullptr, FrameFieldKind::Stored, nullptr,
     "frame tracking number", "frameTrackingNumber", "frame_tracking_number", "FRAME", nullptr},
    {MetaField::GateDelay, "GateTracking", "component", "Delay", FrameFieldKind::Stored, "ns", "gate delay",
     "gateDelay", "gate_delay", "GATEDEL", nullptr},
    {MetaField::GateWidth, "GateTracking", "component", "Width", FrameFieldKind::Stored, "ns", "gate width",
     "gateWidth", "gate_width", "GATEWID", nullptr},
    {MetaField::ModulationPhase, "ModulationTracking", "component", "Phase", FrameFieldKind::Stored, "degrees",
     "modulation phase", "modulationPhase", "modulation_phase", "MODPHASE", nullptr},
};

// The row of a field; null for MetaField::Other, which has none.
constexpr const FrameFieldTraits *frameFieldOf(MetaField field)
{
    for (const FrameFieldTraits &row : kFrameFields) {
        if (row.field == field)
            return &row;
    }
    return nullptr;
}
