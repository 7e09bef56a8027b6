/*
 * Carries file names between the system's bytes and QString without losing a byte. decodePath
 * copies well-formed UTF-8 runs and turns each other byte into one lone surrogate; encodePath and
 * encodePathInto reverse this, the latter into a caller's buffer. The path-taking system calls
 * below encode their argument first, and canonicalPath decodes the result again, so names that are
 * not UTF-8 still reach the right file. The helpers that split a path work on the decoded text. No
 * state is kept between calls.
 */
#include "sys/paths.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <unistd.h>

namespace {

// Bytes below 0x80 are always valid UTF-8 by themselves, so escapes only run from U+DC80 to
// U+DCFF.
constexpr char16_t kEscapeBase = 0xDC00;

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
int sequenceLength(const unsigned char *p, const unsigned char *end)
{
    // Reads p[0] unchecked, so the caller must make sure that p < end.
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    // The bounds of the second byte are narrowed for four lead bytes: after E0 and F0 to shut out
    // overlong forms, after ED surrogates, and after F4 anything above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads of p[1] and beyond, since a name may end in the middle of a sequence.
    if (end - p < length)
        return 0;
    if (p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

// A byte-order mark that begins the bytes is part of the name, not a mark
// to drop as QString::fromUtf8 does.
QString fromUtf8(const char *bytes, qsizetype size)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(bytes, size));
}

bool isEscape(char16_t c)
{
    return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF;
}

}  // namespace

QString decodePath(const QByteArray &bytes)
{
    if (QByteArrayView(bytes).isValidUtf8())
        return fromUtf8(bytes.constData(), bytes.size());
    QString path;
    path.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *const end = p + bytes.size();
    while (p < end) {
        const auto *run = p;
        int length = 0;
        // Gathers the longest well-formed run, which may be empty, so that it is decoded in one
        // call.
        while (p < end && (length = sequenceLength(p, end)) > 0)
            p += length;
        path += fromUtf8(reinterpret_cast<const char *>(run), p - run);
        // Only one byte is escaped before the scan resumes: E2 82 41 gives U+DCE2, U+DC82 and then
        // "A".
        if (p < end)
            path += QChar(char16_t(kEscapeBase + *p++));
    }
    return path;
}

QByteArray encodePath(const QString &path)
{
    QByteArray bytes;
    const char16_t *const begin = reinterpret_cast<const char16_t *>(path.utf16());
    const char16_t *const end = begin + path.size();
    const char16_t *run = begin;
    for (const char16_t *c = begin; c < end; ++c) {
        // Only a surrogate that is no pair's second half is an escape.
        if (!isEscape(*c) || (c > begin && QChar::isHighSurrogate(c[-1])))
            continue;
        // The text since the last escape goes out as UTF-8, then the escape as its single byte:
        // U+DCFF becomes FF.
        bytes += QStringView(run, c).toUtf8();
        bytes += char(*c - kEscapeBase);
        run = c + 1;
    }
    // Still at the start only if no escape was found, as each one moves run past itself.
    if (run == begin)
        return path.toUtf8();
    bytes += QStringView(run, end).toUtf8();
    return bytes;
}

std::size_t encodePathInto(const QString &path, char *out, std::size_t capacity) noexcept
{
    const char16_t *const begin = reinterpret_cast<const char16_t *>(path.utf16());
    const char16_t *const end = begin + path.size();
    std::size_t n = 0;
    const auto put = [&](std::initializer_list<unsigned> bytes) {
        // A character is written whole or not at all, so a cut path never ends in part of a
        // sequence. No NUL is added.
        if (n + bytes.size() > capacity)
            return false;
        for (const unsigned b : bytes)
            out[n++] = char(b);
        return true;
    };
    for (const char16_t *c = begin; c < end; ++c) {
        const unsigned u = *c;
        bool fits;
        if (isEscape(*c) && !(c > begin && QChar::isHighSurrogate(c[-1]))) {
            fits = put({u - kEscapeBase});
        } else if (u < 0x80) {
            fits = put({u});
        } else if (u < 0x800) {
            fits = put({0xC0 | (u >> 6), 0x80 | (u & 0x3F)});
        } else if (QChar::isHighSurrogate(*c) && c + 1 < end && QChar::isLowSurrogate(c[1])) {
            // For example, D83D DE00 is U+1F600 and gives F0 9F 98 80.
            const unsigned code = QChar::surrogateToUcs4(*c, c[1]);
            fits = put({0xF0 | (code >> 18), 0x80 | ((code >> 12) & 0x3F), 0x80 | ((code >> 6) & 0x3F),
                        0x80 | (code & 0x3F)});
            // Skips the pair's second half, which would otherwise be written again as U+FFFD.
            ++c;
        } else {
            // A lone surrogate, which UTF-8 cannot hold, goes as U+FFFD.
            const unsigned code = QChar::isSurrogate(*c) ? 0xFFFD : u;
            fits = put({0xE0 | (code >> 12), 0x80 | ((code >> 6) & 0x3F), 0x80 | (code & 0x3F)});
        }
        if (!fits)
            break;
    }
    return n;
}

bool statPath(const QString &path, struct stat *st)
{
    return ::stat(encodePath(path).constData(), st) == 0;
}

bool lstatPath(const QString &path, struct stat *st)
{
    return ::lstat(encodePath(path).constData(), st) == 0;
}

QString canonicalPath(const QString &path)
{
    // Given a null buffer, realpath() allocates the result with malloc, hence the release through
    // free.
    const std::unique_ptr<char, decltype(&std::free)> real(
        ::realpath(encodePath(path).constData(), nullptr), &std::free);
    return real ? decodePath(QByteArray(real.get())) : QString();
}

QString directoryOf(const QString &path)
{
    // "a/b" gives "a", "/b" gives "/" rather than an empty string, and "b" gives ".".
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString fileNameOf(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so the whole path is taken; a path ending in a slash
    // gives an empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isReadablePath(const QString &path)
{
    // access() checks against the real user and group ids, not the effective ones.
    return ::access(encodePath(path).constData(), R_OK) == 0;
}

FileId fileIdOf(int fd)
{
    FileId id;
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.valid = true;
    }
    return id;
}
