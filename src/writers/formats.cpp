/*
 * Scans the format table for a typed word.
 */
#include "writers/formats.h"

#include <QString>

const OutputFormat *formatFor(const char *keyword)
{
    // Only the input is lowered, so the table's own words must be lowercase.
    const QString word = QString::fromLatin1(keyword).toLower();
    for (const OutputFormat &format : kFormats) {
        if (word == QLatin1String(format.keyword) || (format.alias && word == QLatin1String(format.alias)))
            return &format;
    }
    return nullptr;
}
