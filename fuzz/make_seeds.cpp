// Writes the seed corpus of fuzz_convert: small SPE files, valid ones of
// every data type and the edge cases the header reading must survive, 3.0
// files with footers, and footers that break each rule the layout checks,
// so that the fuzzer starts from inputs that reach every writer and every
// way of falling back to the header; some choose frames and regions. With
// a second directory, also that of fuzz_cli: trees of such files, links
// among them, and runs that compress, choose or describe.
//
//   fuzz_seeds DIR [CLI_DIR]

#include "tools/builder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Seed = SpeBuilder;

// chooser and deflate: bytes 1 and 2 of the header, fuzz_convert's choice
// of frames and regions and of deflating h5 (1) and tif (2).
bool save(const std::string &dir, const char *name, const Seed &seed, unsigned char chooser = 0,
          unsigned char deflate = 0)
{
    const std::string path = dir + '/' + name;
    QByteArray bytes = seed.bytes();
    if (bytes.size() > 1 && chooser)
        bytes[1] = char(chooser);
    if (bytes.size() > 2 && deflate)
        bytes[2] = char(deflate);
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
std::string structured(const std::vector<unsigned char> &fields)
{
    return "SPEF" + std::string(fields.begin(), fields.end());
}

bool saveStructured(const std::string &dir, const char *name, const std::vector<unsigned char> &fields)
{
    const std::string path = dir + '/' + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("SPEF", 4);
    out.write(reinterpret_cast<const char *>(fields.data()), std::streamsize(fields.size()));
    out.close();
    return bool(out);
}

// A tree of fuzz_cli, as it reads its input: the format, its options,
// then each file's flags, name, length in 16 bytes and contents.
struct CliFile {
    unsigned char flags;  // depth, letter case, suffix, link (see fuzz_cli)
    unsigned char name;
    std::string bytes;
};

bool saveCli(const std::string &dir, const char *name, const std::vector<unsigned char> &options,
             const std::vector<CliFile> &files)
{
    std::string input(options.begin(), options.end());
    input += char(files.size() - 1);
    for (const CliFile &file : files) {
        const std::size_t units = (file.bytes.size() + 15) / 16;
        input += char(file.flags);
        input += char(file.name);
        input += char(units >> 4);
        input += char(units & 15);
        input += file.bytes + std::string(units * 16 - file.bytes.size(), '\0');
    }
    std::ofstream out(dir + '/' + name, std::ios::binary | std::ios::trunc);
    out.write(input.data(), std::streamsize(input.size()));
    out.close();
    return bool(out);
}

// fuzz_cli's seeds; the bytes of each option are laid out in fuzz_cli.
bool saveCliSeeds(const std::string &dir)
{
    // Three frames of two regions, with a frame's metadata and a
    // calibration; a spectrum of five frames.
    const std::string regions = structured({3, 1, 3, 1, 2, 0, 0, 5, 2, 0, 0, 0, 0, 'r', 0, 1, 2, 3});
    const std::string spectrum = structured({5, 0, 7, 0, 1, 1, 1, 1, 0, 0, 0, 's', 0, 9, 8});
    // Formats: 10 h5, 11 hdf5, 12 H5, 4 tif. Options: 2 -o, 1 -j; extra:
    // 1 --compress, 2 -q, 12 --info, 16 with =json, frames from bit 5;
    // choice: regions in bits 0-2, 8 -o through a link, 16 a linked
    // subdirectory, 32 relative links.
    const unsigned char spe = 0;      // depth 0, ".spe"
    const unsigned char deep = 1;     // one directory down
    const unsigned char link = 0x80;  // a link to the file before, ".spe.spe"
    bool ok = true;
    ok &= saveCli(dir, "h5_regions", {10, 0, 0, 0, 2}, {{spe, 0, regions}});
    ok &= saveCli(dir, "h5_compress_frames", {10, 2, 0, 1 | 3 << 5, 0}, {{spe, 0, regions}, {deep, 4, spectrum}});
    ok &= saveCli(dir, "tif_compress_region", {4, 3, 1, 1 | 2, 3 | 8}, {{spe, 2, regions}, {spe, 0, spectrum}});
    ok &= saveCli(dir, "info", {0, 0, 0, 12, 0}, {{spe, 0, regions}, {deep, 5, spectrum}});
    ok &= saveCli(dir, "info_json_frames", {0, 0, 0, 12 | 16 | 2 << 5, 1}, {{spe, 0, spectrum}, {spe, 4, regions}});
    ok &= saveCli(dir, "linked_tree", {11, 2, 0, 0, 16 | 32}, {{deep, 0, spectrum}, {link, 4, {}}, {spe, 5, regions}});
    ok &= saveCli(dir, "metadata_frames", {12, 4 | 2, 0, 2 | 4 << 5, 0}, {{spe, 0, spectrum}});
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR [CLI_DIR]\n");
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
    // fields, calibration, laser, binning, the choice of frames and
    // regions (see fuzz_convert's kLists: frames in bits 0-2, regions in
    // 3-5), deflating, then text and values.
    ok &= saveStructured(dir, "structured_spectrum.spe", {3, 0, 9, 0, 0, 7, 1, 1, 0, 0, 0, 'x', 0, 1, 2, 3, 4, 5, 6});
    ok &= saveStructured(dir, "structured_regions.spe", {2, 2, 4, 1, 3, 0, 5, 2, 1, 63, 2, 1, 1, 0, 3, 'n', 0, 9, 8, 7});
    ok &= saveStructured(dir, "structured_pairs.spe", {1, 1, 6, 0, 2, 2, 2, 24, 3, 0, 0, 0, 0, 1, 0, 200, 100, 50});
    // Frames 2- of regions 3 and 1; frames 1 and 3- of a spectrum.
    ok &= saveStructured(dir, "structured_choose_regions.spe", {4, 2, 4, 1, 3, 0, 5, 2, 0, 5, 2, 1, 0, 3 | 6 << 3, 1, 'c', 0, 4, 5});
    ok &= saveStructured(dir, "structured_choose_frames.spe", {5, 0, 11, 0, 1, 63, 1, 1, 0, 4, 2, 'f', 0, 7});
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
    // Frame 2 of three; frames 1-2 and 2-3, overlapping; a frame past the end.
    ok &= save(dir, "choose_frame.spe", Seed().frames(3).xdim(3).ydim(2).dataType(kTypeInt16).values(ramp(18, -9, 1)), 2, 3);
    ok &= save(dir, "choose_overlap.spe", Seed().frames(3).xdim(2).ydim(1).dataType(kTypeFloat32).values(ramp(6, 1, 2)), 5);
    // Deflated: a float64 ramp into h5, many frames into tif.
    ok &= save(dir, "deflate_float64.spe", Seed().frames(2).xdim(4).ydim(2).doubles({0.5, -1, 2, 1e300, 0, -0.0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 0, 1);
    ok &= save(dir, "deflate_many_frames.spe", Seed().frameCount32(300).xdim(3).ydim(1).dataType(kTypeUInt16).values(ramp(900, 0, 5)), 0, 3);
    ok &= save(dir, "choose_past_end.spe", Seed().frames(2).xdim(2).ydim(1).dataType(kTypeUInt16).values({1, 2, 3, 4}), 7);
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
    ok &= save(dir, "footer_metadata_deflated.spe",
               lightField(3, kTypeUInt32, one, 24, footerXml(3, kTypeUInt32, one, 24)).xdim(4).ydim(3), 0, 3);
    ok &= save(dir, "footer_two_regions.spe", twoRegions(good));
    // Region 2 alone, of frames 2-; region 3 of two, which the file lacks.
    ok &= save(dir, "footer_choose_region.spe", twoRegions(good), 3 | 2 << 3, 3);
    ok &= save(dir, "footer_choose_missing_region.spe", twoRegions(good), 5 << 3);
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
    if (argc == 3)
        ok &= saveCliSeeds(argv[2]);
    return ok ? 0 : 1;
}
