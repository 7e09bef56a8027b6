#pragma once

// Reads the values of one region of a file, frame after frame, as if the
// region were a file of its own: value index i is value i % size of the
// region in frame i / size. The layout alone knows where they lie.

#include <QString>

#include <cstddef>

#include "spe/layout.h"

// readRaw's result when the file holds fewer bytes than it did when it
// was opened; every other nonzero result is an errno.
constexpr int kFileShrank = -1;

// The reason that a read result names, for a message.
QString readErrorText(int error);

// Reads up to n bytes at offset into out, until they are in or the file
// ends; *got tells how many came. Returns 0 or the errno of a failed read.
int readAt(int fd, quint64 offset, std::size_t n, unsigned char *out, std::size_t *got);

class RegionReader {
public:
    RegionReader() = default;
    // The layout must outlive the reader; fd is read with pread only.
    RegionReader(int fd, const Layout *layout, std::size_t region);

    quint64 size() const { return values; }

    // Fills out with the bytes of n values from index first on; the bytes
    // of values the file did not hold in full when it was opened are 0.
    // Safe on several threads at once. Returns 0, an errno, or kFileShrank.
    int readRaw(quint64 first, std::size_t n, unsigned char *out) const;
    // The same, decoded; scratch holds 8 * n bytes of the caller's own.
    int readValues(quint64 first, quint64 *out, std::size_t n, unsigned char *scratch) const;

private:
    int fd = -1;
    const Layout *layout = nullptr;
    std::size_t region = 0;
    quint64 values = 0;
};

// Decodes n values of a data type from their bytes into out[0], out[step],
// ...; see ValueKind for what the 64 bits of each hold.
void decodeValues(quint16 dataType, const unsigned char *bytes, std::size_t n, quint64 *out,
                  std::size_t step);

// Decodes `count` positions of `rows` slices that lie `stride` bytes apart,
// position by position: out[i * rows + r] is slice r's value i. Its stores
// run straight on, where decoding slice after slice stores to a new cache
// line each time.
void decodeAcross(quint16 dataType, const unsigned char *bytes, std::size_t stride, std::size_t rows,
                  std::size_t count, quint64 *out);
