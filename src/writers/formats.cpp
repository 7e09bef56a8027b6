#include "writers/formats.h"

#include <QString>

const Format *formatFor(const char *keyword)
{
    const QString word = QString::fromLatin1(keyword).toLower();
    for (const Format &format : kFormats) {
        if (word == QLatin1String(format.keyword) || (format.alias && word == QLatin1String(format.alias)))
            return &format;
    }
    return nullptr;
}
