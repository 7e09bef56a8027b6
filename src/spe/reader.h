#pragma once

// Reads the values of one region of a file, frame after frame, as if the
// region were a file of its own. The layout alone knows where they lie.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

#include "spe/layout.h"
#include "spe/view.h"

// Reads up to n bytes at offset into out, until they are in or the file
// ends; *got tells how many came. Fails, for the file at path, when a read
// does.
Status readAt(int fd, const QString &path, quint64 offset, std::size_t n, unsigned char *out,
              std::size_t *got);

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

    Status readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out,
                   const QString &path) const override;
    Status readFrameMeta(quint64 frame, QByteArray *bytes, const QString &path) const override;
    // Frames that lie close together are read several at a time, straight
    // into out, and their values moved together there.
    Status readAcross(quint64 frame, quint64 p, std::size_t n, quint64 frameValues, std::size_t width,
                      unsigned char *out, const QString &path) const override;
    quint64 spanStride() const override;
    Status readSpan(quint64 frame, quint64 count, unsigned char *out, const QString &path) const override;
    // Frames that lie close together are read a window of them at a time,
    // through the gaps between them that are as narrow.
    Status readFrameMetaRuns(const FrameRun *runs, std::size_t n, quint64 size, QByteArray *bytes, quint64 *whole,
                             const QString &path) const override;

private:
    int fd = -1;
    const Layout *layout = nullptr;
    std::size_t region = 0;
    std::optional<FrameMetaPlace> meta;
};
