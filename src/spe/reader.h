#pragma once

// Reads the values of one region of a file, frame after frame, as if the
// region were a file of its own. The layout alone knows where they lie.

#include <QByteArray>

#include <cstddef>
#include <optional>

#include "spe/layout.h"
#include "spe/view.h"

// Reads up to n bytes at offset into out, until they are in or the file
// ends; *got tells how many came. Returns 0 or the errno of a failed read.
int readAt(int fd, quint64 offset, std::size_t n, unsigned char *out, std::size_t *got);

// Where each frame's metadata lies, past its regions: bytes from the
// frame's start, and how many.
struct FrameMetaPlace {
    quint64 offset = 0;
    quint64 size = 0;
};

class RegionReader : public RegionSource {
public:
    RegionReader() = default;
    // The layout must outlive the reader; fd is read with pread only.
    RegionReader(int fd, const Layout *layout, std::size_t region,
                 std::optional<FrameMetaPlace> meta = std::nullopt);

    int readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out) const override;
    // Frames that lie close together are read a window of them at a time.
    int readFrames(quint64 frame, quint64 count, std::size_t values, std::size_t width,
                   unsigned char *out) const override;
    int readFrameMeta(quint64 frame, QByteArray *bytes) const override;
    // How many of frames [first, first + count), from the first, the file
    // holds the metadata of in full, *whole, and their metadata in *bytes,
    // FrameMetaPlace::size bytes each, one after the other. Frames that lie
    // close together are read a window of them at a time. Returns 0, an
    // errno, or kFileShrank.
    int readFrameMetaRun(quint64 first, quint64 count, QByteArray *bytes, quint64 *whole) const;

private:
    int fd = -1;
    const Layout *layout = nullptr;
    std::size_t region = 0;
    std::optional<FrameMetaPlace> meta;
};
