#pragma once

// A region held in memory, so that a writer can be run on a view of it
// without an SPE file: values in, bytes out.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "spe/view.h"

class MemoryRegion : public RegionSource {
public:
    // Frames of width * height values each, given frame after frame, each
    // value encoded in the type's bytes (floats by their value).
    MemoryRegion(ValueType type, quint32 width, quint32 height, quint32 frames, const std::vector<double> &values)
        : type(type), width(width), height(height), frames(frames)
    {
        const int b = bytesOf(type);
        bytes.resize(values.size() * std::size_t(b));
        for (std::size_t i = 0; i < values.size(); ++i)
            encode(values[i], bytes.data() + i * std::size_t(b));
    }

    // Every read from the frame on fails with this errno.
    void failFrom(quint64 frame, int errnum)
    {
        failingFrame = frame;
        failure = errnum;
    }

    Status readRaw(quint64 frame, quint64 p, std::size_t n, unsigned char *out, const QString &path) const override
    {
        if (failure && frame >= failingFrame)
            return Status::cannot("read", path, errnoText(failure), failure);
        const std::size_t b = std::size_t(bytesOf(type));
        const std::size_t at = std::size_t(frame * width * height + p) * b;
        std::memset(out, 0, n * b);
        if (at < bytes.size())
            std::memcpy(out, bytes.data() + at, std::min(n * b, bytes.size() - at));
        return {};
    }

    RegionView view(const QString &path = QStringLiteral("/in/run1.spe")) const
    {
        RegionView v(this, type, width, height, frames);
        v.setPlace(path, 0, 1);
        return v;
    }

private:
    void encode(double v, unsigned char *p) const
    {
        const ValueTraits &traits = traitsOf(type);
        if (traits.kind == ValueKind::Float && traits.bytes == 4) {
            const float f = float(v);
            std::memcpy(p, &f, 4);
        } else if (traits.kind == ValueKind::Float) {
            std::memcpy(p, &v, 8);
        } else {
            putWord(p, quint64(std::int64_t(v)), traits.bytes);
        }
    }

    ValueType type;
    quint32 width;
    quint32 height;
    quint32 frames;
    std::vector<unsigned char> bytes;
    quint64 failingFrame = 0;
    int failure = 0;
};
