#pragma once

// What the live modes (--follow, --watch) know of a file that a camera
// may still be writing, and when they take it as complete.
//
// How a camera writes an SPE file:
// - The header comes first, whole. Its frame count is the number of
//   frames requested, not the number written so far.
// - A 3.0 file's footer offset (byte 678) stays 0, and there is no footer,
//   until the acquisition ends; then the footer is appended and the
//   offset set. Until then its layout is the header's: one region of
//   xdim x ydim and no metadata after each frame. Nothing before the
//   footer tells of a wider stride or of several regions, so frames read
//   while it grows are provisional.
// - A 2.x file has no footer: it is complete when it holds every frame
//   its header names and its writer has closed it, or, where no close
//   can be told (polling, a file there before the watch began), when it
//   has not changed for a settle time.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include "app/selection.h"
#include "spe/layout.h"
#include "sys/paths.h"
#include "sys/status.h"

// A 2.x file that holds every frame and has not changed for this long is
// taken as complete, even when no close was seen.
constexpr std::chrono::seconds kSettle{2};

struct LiveLook {
    bool opened = false;
    Status failure;  // why it could not be looked at, when not opened
    quint64 size = 0;
    qint64 modified = 0;  // ns since the epoch
    FileId id;
    // The header is 3.0 or later: complete only once its footer is in.
    bool footerVersion = false;
    // The layout comes from a footer that is in and parses.
    bool footerIn = false;
    // The frames the layout names, and those whose every byte is in.
    quint32 frames = 0;
    quint32 whole = 0;
    Layout layout;

    // Size, time and file, which change whenever it is written.
    bool sameFile(const LiveLook &other) const
    {
        return opened == other.opened && size == other.size && modified == other.modified
               && id.device == other.id.device && id.inode == other.id.inode;
    }
};

LiveLook lookAt(const QString &path);

// Whether the file looked at is complete, its writer having closed it
// since it last changed, or it having been quiet for so long.
bool isComplete(const LiveLook &look, bool closed, std::chrono::steady_clock::duration quiet);

// The frames, from 0, that chosen (all when none) takes of total that lie
// in [first, end), as a list --frames takes; empty when there are none.
QByteArray framesWithin(const std::optional<IndexList> &chosen, quint32 total, quint32 first, quint32 end);
