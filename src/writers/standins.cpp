// CFITSIO and libhdf5 come from Debian's static archives, which name the
// functions of libraries for what the program never does: files on the
// network (libcurl and OpenSSL, for CFITSIO's http and ftp drivers and
// libhdf5's S3 driver), FITS files compressed with bzip2 (libbz2) and
// HDF5 data compressed with szip (libaec). The program writes local files
// only, through memory files and a file driver of its own, with deflate.
// Linking those libraries would map and relocate some thirty of them at
// the start of every run, whatever its format. These stand in for them:
// the libraries' set-up succeeds, and any such transfer, decompression or
// compression fails at its first step. Hidden, so that no library loaded
// at run time (libtiff, or one that QtCore loads) can bind to them
// instead of the real ones.

#include <cstddef>

#define RAVELCAM_HIDDEN extern "C" __attribute__((visibility("hidden")))

namespace {
// libcurl's CURLE_OK and CURLE_FAILED_INIT, libbz2's BZ_OK and
// BZ_PARAM_ERROR, libaec's SZ_NO_ENCODER_ERROR and SZ_PARAM_ERROR.
constexpr int kCurlOk = 0;
constexpr int kCurlFailed = 2;
constexpr int kBzipOk = 0;
constexpr int kBzipFailed = -2;
constexpr int kSzipNoEncoder = -1;
constexpr int kSzipFailed = -2;
}  // namespace

RAVELCAM_HIDDEN int curl_global_init(long)
{
    return kCurlOk;
}

RAVELCAM_HIDDEN void curl_global_cleanup()
{
}

// No handle: the network drivers give up before any transfer.
RAVELCAM_HIDDEN void *curl_easy_init()
{
    return nullptr;
}

RAVELCAM_HIDDEN int curl_easy_setopt(void *, int, ...)
{
    return kCurlFailed;
}

RAVELCAM_HIDDEN int curl_easy_perform(void *)
{
    return kCurlFailed;
}

RAVELCAM_HIDDEN void curl_easy_cleanup(void *)
{
}

RAVELCAM_HIDDEN void *curl_slist_append(void *, const char *)
{
    return nullptr;
}

RAVELCAM_HIDDEN void curl_slist_free_all(void *)
{
}

// The signing of S3 requests.
RAVELCAM_HIDDEN const void *EVP_sha256()
{
    return nullptr;
}

RAVELCAM_HIDDEN unsigned char *HMAC(const void *, const void *, int, const unsigned char *, std::size_t,
                                    unsigned char *, unsigned int *)
{
    return nullptr;
}

RAVELCAM_HIDDEN unsigned char *SHA256(const unsigned char *, std::size_t, unsigned char *)
{
    return nullptr;
}

RAVELCAM_HIDDEN void *BZ2_bzReadOpen(int *error, void *, int, int, void *, int)
{
    *error = kBzipFailed;
    return nullptr;
}

RAVELCAM_HIDDEN int BZ2_bzRead(int *error, void *, void *, int)
{
    *error = kBzipFailed;
    return 0;
}

RAVELCAM_HIDDEN void BZ2_bzReadClose(int *error, void *)
{
    *error = kBzipOk;
}

// No encoder, which libhdf5 asks when it sets up its filters.
RAVELCAM_HIDDEN int SZ_encoder_enabled()
{
    return 0;
}

RAVELCAM_HIDDEN int SZ_BufftoBuffCompress(void *, std::size_t *, const void *, std::size_t, void *)
{
    return kSzipNoEncoder;
}

RAVELCAM_HIDDEN int SZ_BufftoBuffDecompress(void *, std::size_t *, const void *, std::size_t, void *)
{
    return kSzipFailed;
}

// CFITSIO sets up every driver at its first open in a process; the set-up of
// memory files, disk files and ROOT's network files writes a null into
// each slot of its table of open files, 1.1 MB of zeroed data in all.
// Written page by page, it cost every FITS conversion about a millisecond
// of page faults before its first byte. The tables are in the program's
// zero-filled data, so they are already what that set-up would make of
// them. The linker sends CFITSIO's calls of the three here (--wrap).
RAVELCAM_HIDDEN int __wrap_mem_init()
{
    return 0;
}

RAVELCAM_HIDDEN int __wrap_file_init()
{
    return 0;
}

RAVELCAM_HIDDEN int __wrap_root_init()
{
    return 0;
}
