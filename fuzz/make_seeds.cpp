// Writes the seed corpus of fuzz_convert: small SPE files, valid ones of
// every data type and the edge cases the header reading must survive, 3.0
// files with footers, and footers that break each rule the layout checks,
// so that the fuzzer starts from inputs that reach every writer and every
// way of falling back to the header.
//
//   fuzz_seeds DIR

#include "tools/builder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Seed = SpeBuilder;

bool save(const std::string &dir, const char *name, const Seed &seed)
{
    const std::string path = dir + '/' + name;
    const QByteArray bytes = seed.bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), std::streamsize(bytes.size()));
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

// Inputs of fuzz/structured.h: the magic, then the fields, then the
// footer's extra text and the values' bytes.
bool saveStructured(const std::string &dir, const char *name, const std::vector<unsigned char> &fields)
{
    const std::string path = dir + '/' + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("SPEF", 4);
    out.write(reinterpret_cast<const char *>(fields.data()), std::streamsize(fields.size()));
    out.close();
    return bool(out);
}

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
    // frames, regions, width and height of each, pixel format, metadata
    // fields, calibration, laser, binning, then text and values.
    ok &= saveStructured(dir, "structured_spectrum.spe", {3, 0, 9, 0, 0, 7, 1, 1, 0, 'x', 0, 1, 2, 3, 4, 5, 6});
    ok &= saveStructured(dir, "structured_regions.spe", {2, 2, 4, 1, 3, 0, 5, 2, 1, 63, 2, 1, 1, 'n', 0, 9, 8, 7});
    ok &= saveStructured(dir, "structured_pairs.spe", {1, 1, 6, 0, 2, 2, 2, 24, 3, 0, 0, 0, 200, 100, 50});
    ok &= save(dir, "uint16.spe", Seed().frames(2).xdim(3).ydim(2).dataType(kTypeUInt16)
                                      .values({0, 1, 9, 10, 65535, 12345, 7, 8, 9, 100, 1000, 40000}));
    ok &= save(dir, "int16.spe", Seed().frames(1).xdim(4).ydim(1).dataType(kTypeInt16)
                                     .values({-32768, -1, 0, 32767}));
    ok &= save(dir, "int32.spe", Seed().frames(2).xdim(3).ydim(1).dataType(kTypeInt32)
                                     .values({INT32_MIN, -999999, 1000000, INT32_MAX, 0, 65536}));
    ok &= save(dir, "uint32.spe", Seed().frames(1).xdim(2).ydim(2).dataType(kTypeUInt32)
                                      .values({0xffffffffLL, 999999, 1000000, 4294967040LL}));
    ok &= save(dir, "float32.spe", Seed().frames(1).xdim(4).ydim(2).floats(
                                       {nan, inf, -inf, -0.0f, 1e-45f, 3.4028235e38f, 0.5f, -2.5f}));
    ok &= save(dir, "unknown_type.spe", Seed().frames(1).xdim(2).ydim(1).dataType(4).values({1, -2}));
    ok &= save(dir, "float64.spe", Seed().frames(2).xdim(3).ydim(1).doubles(
                                       {0.1, -2.5, 1e300, double(nan), double(-inf), 5e-324}));
    ok &= save(dir, "uint8.spe", Seed().frames(2).xdim(2).ydim(1).dataType(kTypeUInt8).values({0, 1, 128, 255}));
    ok &= save(dir, "count32.spe", Seed().frameCount32(3).xdim(2).ydim(1).dataType(kTypeUInt16)
                                       .values(ramp(6, 1, 11111)));
    ok &= save(dir, "count32_zero.spe", Seed().frameCount32(0).xdim(2).ydim(1).dataType(kTypeInt16)
                                            .values({5, -5}));
    ok &= save(dir, "count32_negative.spe", Seed().frameCount32(-7).xdim(1).ydim(2).dataType(kTypeUInt16)
                                                .values({3, 4}));
    // The 32-bit count lies beyond the end of the file.
    ok &= save(dir, "count32_cut.spe", Seed().frameCount32(9).xdim(2).ydim(2).truncateTo(1448));
    ok &= save(dir, "zero_frames.spe", Seed().frames(0).xdim(3).ydim(2).dataType(kTypeUInt16));
    ok &= save(dir, "xdim0.spe", Seed().frames(2).xdim(0).ydim(5).dataType(kTypeUInt16).values({1, 2}));
    ok &= save(dir, "ydim0.spe", Seed().frames(3).xdim(5).ydim(0).dataType(kTypeInt32));
    // Ten values announced, three held.
    ok &= save(dir, "truncated.spe", Seed().frames(2).xdim(5).ydim(1).dataType(kTypeInt32)
                                         .values({10, 20, 30}));
    // A value cut in half.
    ok &= save(dir, "half_value.spe", Seed().frames(1).xdim(2).ydim(1).dataType(kTypeUInt32)
                                          .values({77, 0x01020304}).truncateTo(std::size_t(kHeaderSize) + 6));
    ok &= save(dir, "header_only.spe", Seed().frames(4).xdim(8).ydim(8).dataType(kTypeUInt16));
    // Ends before the data type word.
    ok &= save(dir, "short_header.spe", Seed().frames(1).xdim(2).ydim(1).truncateTo(50));
    ok &= save(dir, "one_byte.spe", Seed().truncateTo(1));
    ok &= save(dir, "empty.spe", Seed().truncateTo(0));
    ok &= save(dir, "pgm_lines.spe", Seed().frames(2).xdim(150).ydim(1).dataType(kTypeInt32).values(mixed));
    // More values than a chunk holds, most of them beyond the file's end.
    ok &= save(dir, "two_chunks.spe", Seed().frames(1).xdim(200).ydim(200).dataType(kTypeUInt16)
                                          .values(ramp(4000, 0, 17)));
    // Many frames of one pixel: long lines in txt and csv, many asc files.
    ok &= save(dir, "many_frames.spe", Seed().frameCount32(3000).xdim(1).ydim(1).dataType(kTypeUInt16)
                                           .values(ramp(3000, 0, 21)));
    // Announces far more than fuzz_convert converts: only its header is read.
    ok &= save(dir, "huge.spe", Seed().frameCount32(INT32_MAX).xdim(65535).ydim(65535).dataType(kTypeInt32));

    // 3.0 files, described by their footers.
    const auto lightField = [](quint32 frames, quint16 type, const std::vector<FooterRegionShape> &regions,
                               quint64 metaBytes, const QByteArray &xml) {
        quint64 perFrame = 0;
        for (const FooterRegionShape &r : regions)
            perFrame += quint64(r.width) * r.height;
        return Seed().frameCount32(qint32(frames)).dataType(type)
            .values(ramp(int(perFrame * frames), 3, 7))
            .metadata(perFrame, metaBytes)
            .footer(xml);
    };
    const std::vector<FooterRegionShape> one = {{4, 3}};
    const std::vector<FooterRegionShape> two = {{5, 2}, {3, 3}};
    const QByteArray good = footerXml(3, kTypeUInt16, two, 16);
    // Replaces the first occurrence of `what` in the good footer.
    const auto broken = [&](const char *what, const char *with) {
        QByteArray xml = good;
        return xml.replace(xml.indexOf(what), qsizetype(std::strlen(what)), with);
    };
    const auto twoRegions = [&](const QByteArray &xml) { return lightField(3, kTypeUInt16, two, 16, xml); };
    ok &= save(dir, "footer_one_region.spe",
               lightField(2, kTypeUInt16, one, 0, footerXml(2, kTypeUInt16, one)).xdim(4).ydim(3));
    ok &= save(dir, "footer_metadata.spe",
               lightField(3, kTypeUInt32, one, 24, footerXml(3, kTypeUInt32, one, 24)).xdim(4).ydim(3));
    ok &= save(dir, "footer_two_regions.spe", twoRegions(good));
    // Wavelength calibrations: a list as wide as the region with a laser
    // line, and a sensor-wide list read in bins of two.
    const auto calibrated = [](QByteArray xml, const QByteArray &calibrations) {
        return xml.replace("</SpeFormat>", "<Calibrations>" + calibrations + "</Calibrations></SpeFormat>");
    };
    ok &= save(dir, "footer_wavelength.spe",
               lightField(3, kTypeUInt32, one, 24,
                          calibrated(footerXml(3, kTypeUInt32, one, 24),
                                     "<WavelengthMapping id=\"w\" laserLine=\"785\"><Wavelength>"
                                     "500.5,501,501.5,502</Wavelength></WavelengthMapping>")));
    ok &= save(dir, "footer_wavelength_sensor.spe",
               lightField(2, kTypeUInt16, one, 0,
                          calibrated(footerXml(2, kTypeUInt16, one),
                                     "<WavelengthMapping id=\"w\"><WavelengthError>1 0,2 0,3 0,4 0,5 0,6 0,"
                                     "7 0,8 0,9 0,10 0</WavelengthError></WavelengthMapping>"
                                     "<SensorInformation id=\"s\" width=\"10\" height=\"3\"/>"
                                     "<SensorMapping id=\"m\" x=\"1\" y=\"0\" width=\"8\" "
                                     "height=\"3\" xBinning=\"2\"/>")));
    ok &= save(dir, "footer_float.spe", lightField(2, kTypeFloat32, two, 0, footerXml(2, kTypeFloat32, two)));
    ok &= save(dir, "footer_glued.spe",
               lightField(2, kTypeUInt16, {{40, 1}}, 0, footerXml(2, kTypeUInt16, {{40, 1}})).xdim(8).ydim(1));
    ok &= save(dir, "footer_truncated_xml.spe", twoRegions(good.left(good.size() / 2)));
    ok &= save(dir, "footer_not_xml.spe", twoRegions("not XML <<"));
    ok &= save(dir, "footer_region_size.spe", twoRegions(broken("size=\"20\" stride=\"20\"", "size=\"22\" stride=\"22\"")));
    ok &= save(dir, "footer_sizes_sum.spe", twoRegions(broken("size=\"38\"", "size=\"36\"")));
    ok &= save(dir, "footer_stride_below_size.spe", twoRegions(broken("stride=\"54\"", "stride=\"30\"")));
    ok &= save(dir, "footer_region_stride.spe", twoRegions(broken("size=\"20\" stride=\"20\"", "size=\"20\" stride=\"50\"")));
    ok &= save(dir, "footer_pixel_format.spe", twoRegions(broken("MonochromeUnsigned16", "MonochromeSigned8")));
    ok &= save(dir, "footer_no_region.spe",
               twoRegions(broken("<DataBlock type=\"Region\"", "<Other type=\"Region\"")));
    ok &= save(dir, "footer_no_frame.spe", twoRegions(broken("type=\"Frame\"", "type=\"Framed\"")));
    ok &= save(dir, "footer_count_past_offset.spe", twoRegions(broken("count=\"3\"", "count=\"4\"")));
    ok &= save(dir, "footer_huge_count.spe", twoRegions(broken("count=\"3\"", "count=\"18446744073709551615\"")));
    ok &= save(dir, "footer_offset_past_end.spe", twoRegions(good).footerOffset(1u << 20));
    ok &= save(dir, "footer_offset_in_header.spe", twoRegions(good).footerOffset(2000));
    ok &= save(dir, "footer_no_offset.spe", twoRegions({}).version(3.0f));
    ok &= save(dir, "footer_old_version.spe", twoRegions(good).version(2.5f));
    ok &= save(dir, "footer_cut.spe", twoRegions(good).truncateTo(4100 + 3 * 54 + 40));
    return ok ? 0 : 1;
}
