#pragma once

// How a failure travels: built where it happens, with the path it concerns,
// the whole line that tells the user why and the errno where there is one,
// then returned upwards unchanged and printed once, by the front end.

#include <QString>

#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

// The words the system has for an errno, as messages give them.
inline QString errnoText(int errnum)
{
    return QString::fromLocal8Bit(std::strerror(errnum));
}

class [[nodiscard]] Status {
public:
    // Success.
    Status() = default;

    // A failure whose line is message, which names the path.
    static Status failure(QString path, QString message, int errnum = 0)
    {
        Status s;
        s.failed = true;
        s.file = std::move(path);
        s.text = std::move(message);
        s.number = errnum;
        return s;
    }
    // "Cannot VERB PATH: REASON".
    static Status cannot(const char *verb, const QString &path, const QString &reason, int errnum = 0)
    {
        return failure(path,
                       QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(verb), path, reason),
                       errnum);
    }

    bool ok() const { return !failed; }
    const QString &path() const { return file; }
    const QString &message() const { return text; }
    int errnum() const { return number; }

private:
    bool failed = false;
    QString file;
    QString text;
    int number = 0;
};

// A line for the user that reports no failure: an information block on
// stdout, or a warning on stderr. The front end prints it, with its line end.
struct Notice {
    enum Stream { Out, Err };
    Stream stream = Err;
    QString text;
    // The region (from 0) it tells of, for a notice that is about one.
    std::optional<std::size_t> region = std::nullopt;
};
