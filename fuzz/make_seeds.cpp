// Writes the seed corpus of fuzz_convert: small SPE files, valid ones of
// every data type and the edge cases the header reading must survive, so
// that the fuzzer starts from inputs that reach every writer.
//
//   fuzz_seeds DIR

#include "spe/spefile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The same idea as the tests' SpeFixture, which lives with the tests and
// drags in their process helpers.
class Seed {
public:
    Seed &word16(qint64 offset, quint16 v) { return put(offset, v, 2); }
    Seed &frames(quint16 v) { return word16(kFrameCountOffset, v); }
    Seed &frameCount32(qint32 count)
    {
        frames(kFrameCountInLongField);
        return put(kFrameCount32Offset, quint32(count), 4);
    }
    Seed &shape(quint16 x, quint16 y)
    {
        word16(kXdimOffset, x);
        return word16(kYdimOffset, y);
    }
    Seed &dataType(quint16 code) { return word16(kDataTypeOffset, code); }
    // Appended after what is there, two bytes each or four.
    Seed &values(const std::vector<std::int64_t> &v, int width)
    {
        for (std::int64_t x : v) {
            const std::size_t at = bytes.size();
            bytes.resize(at + std::size_t(width));
            for (int i = 0; i < width; ++i)
                bytes[at + std::size_t(i)] = char((std::uint64_t(x) >> (8 * i)) & 0xff);
        }
        return *this;
    }
    Seed &floats(const std::vector<float> &v)
    {
        dataType(kTypeFloat32);
        std::vector<std::int64_t> bits;
        for (float f : v) {
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            bits.push_back(b);
        }
        return values(bits, 4);
    }
    Seed &truncateTo(std::size_t length)
    {
        bytes.resize(length);
        return *this;
    }

    std::string bytes = std::string(std::size_t(kHeaderSize), '\0');

private:
    Seed &put(qint64 offset, std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes[std::size_t(offset + i)] = char((v >> (8 * i)) & 0xff);
        return *this;
    }
};

bool save(const std::string &dir, const char *name, const Seed &seed)
{
    const std::string path = dir + '/' + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), std::streamsize(seed.bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

std::vector<std::int64_t> ramp(int n, std::int64_t from, std::int64_t step)
{
    std::vector<std::int64_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(from + i * step);
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const float inf = __builtin_inff();
    const float nan = __builtin_nanf("");
    // Text lengths from 1 to 10 digits, so pgm's raster lines break at
    // every place a value can end.
    std::vector<std::int64_t> mixed;
    for (int i = 0; i < 300; ++i)
        mixed.push_back(i % 11 == 0 ? -1 : (std::int64_t(1) << (i % 31)) + i);

    bool ok = true;
    ok &= save(dir, "uint16.spe", Seed().frames(2).shape(3, 2).dataType(kTypeUInt16)
                                      .values({0, 1, 9, 10, 65535, 12345, 7, 8, 9, 100, 1000, 40000}, 2));
    ok &= save(dir, "int16.spe", Seed().frames(1).shape(4, 1).dataType(kTypeInt16)
                                     .values({-32768, -1, 0, 32767}, 2));
    ok &= save(dir, "int32.spe", Seed().frames(2).shape(3, 1).dataType(kTypeInt32)
                                     .values({INT32_MIN, -999999, 1000000, INT32_MAX, 0, 65536}, 4));
    ok &= save(dir, "uint32.spe", Seed().frames(1).shape(2, 2).dataType(kTypeUInt32)
                                      .values({0xffffffffLL, 999999, 1000000, 4294967040LL}, 4));
    ok &= save(dir, "float32.spe", Seed().frames(1).shape(4, 2).floats(
                                       {nan, inf, -inf, -0.0f, 1e-45f, 3.4028235e38f, 0.5f, -2.5f}));
    ok &= save(dir, "unknown_type.spe", Seed().frames(1).shape(2, 1).dataType(5).values({1, -2}, 4));
    ok &= save(dir, "count32.spe", Seed().frameCount32(3).shape(2, 1).dataType(kTypeUInt16)
                                       .values(ramp(6, 1, 11111), 2));
    ok &= save(dir, "count32_zero.spe", Seed().frameCount32(0).shape(2, 1).dataType(kTypeInt16)
                                            .values({5, -5}, 2));
    ok &= save(dir, "count32_negative.spe", Seed().frameCount32(-7).shape(1, 2).dataType(kTypeUInt16)
                                                .values({3, 4}, 2));
    // The 32-bit count lies beyond the end of the file.
    ok &= save(dir, "count32_cut.spe", Seed().frameCount32(9).shape(2, 2).truncateTo(1448));
    ok &= save(dir, "zero_frames.spe", Seed().frames(0).shape(3, 2).dataType(kTypeUInt16));
    ok &= save(dir, "xdim0.spe", Seed().frames(2).shape(0, 5).dataType(kTypeUInt16).values({1, 2}, 2));
    ok &= save(dir, "ydim0.spe", Seed().frames(3).shape(5, 0).dataType(kTypeInt32));
    // Ten values announced, three held.
    ok &= save(dir, "truncated.spe", Seed().frames(2).shape(5, 1).dataType(kTypeInt32)
                                         .values({10, 20, 30}, 4));
    // A value cut in half.
    ok &= save(dir, "half_value.spe", Seed().frames(1).shape(2, 1).dataType(kTypeUInt32)
                                          .values({77, 0x01020304}, 4).truncateTo(std::size_t(kHeaderSize) + 6));
    ok &= save(dir, "header_only.spe", Seed().frames(4).shape(8, 8).dataType(kTypeUInt16));
    // Ends before the data type word.
    ok &= save(dir, "short_header.spe", Seed().frames(1).shape(2, 1).truncateTo(50));
    ok &= save(dir, "one_byte.spe", Seed().truncateTo(1));
    ok &= save(dir, "empty.spe", Seed().truncateTo(0));
    ok &= save(dir, "pgm_lines.spe", Seed().frames(2).shape(150, 1).dataType(kTypeInt32).values(mixed, 4));
    // More values than a chunk holds, most of them beyond the file's end.
    ok &= save(dir, "two_chunks.spe", Seed().frames(1).shape(200, 200).dataType(kTypeUInt16)
                                          .values(ramp(4000, 0, 17), 2));
    // Many frames of one pixel: long lines in txt and csv, many asc files.
    ok &= save(dir, "many_frames.spe", Seed().frameCount32(3000).shape(1, 1).dataType(kTypeUInt16)
                                           .values(ramp(3000, 0, 21), 2));
    // Announces far more than fuzz_convert converts: only its header is read.
    ok &= save(dir, "huge.spe", Seed().frameCount32(INT32_MAX).shape(65535, 65535).dataType(kTypeInt32));
    return ok ? 0 : 1;
}
