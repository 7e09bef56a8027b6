#pragma once

// How a failure travels: built where it happens, with the path it concerns,
// the whole line that tells the user why and the errno where there is one,
// then returned upwards unchanged and printed once, by the front end.

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "sys/mutex.h"

// The words the system has for an errno, as messages give them.
inline QString errnoText(int errnum)
{
    return QString::fromLocal8Bit(std::strerror(errnum));
}

class [[nodiscard]] Status {
public:
    // Success: a null pointer, so that the reads that return one per frame
    // cost no more than an int did (that ok() and the destructor test the
    // same pointer lets the compiler drop the second test).
    Status() noexcept = default;
    Status(const Status &other) : detail(other.detail ? std::make_unique<Detail>(*other.detail) : nullptr) {}
    Status &operator=(const Status &other)
    {
        if (this != &other)
            detail = other.detail ? std::make_unique<Detail>(*other.detail) : nullptr;
        return *this;
    }
    Status(Status &&) noexcept = default;
    Status &operator=(Status &&) noexcept = default;

    // A failure whose line is message, which names the path.
    static Status failure(QString path, QString message, int errnum = 0)
    {
        Status s;
        s.detail = std::make_unique<Detail>(Detail{std::move(path), std::move(message), errnum});
        return s;
    }
    // "Cannot VERB PATH: REASON".
    static Status cannot(const char *verb, const QString &path, const QString &reason, int errnum = 0)
    {
        return failure(path,
                       QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(verb), path, reason),
                       errnum);
    }

    bool ok() const { return !detail; }
    const QString &path() const { return detail ? detail->path : none(); }
    const QString &message() const { return detail ? detail->message : none(); }
    int errnum() const { return detail ? detail->errnum : 0; }

private:
    struct Detail {
        QString path;
        QString message;
        int errnum = 0;
    };
    static const QString &none()
    {
        static const QString empty;
        return empty;
    }

    std::unique_ptr<Detail> detail;
};

// The first failure of several threads' (the first to be kept, not the
// first in the data), for the thread that reports it once they are done.
class FirstFailure {
public:
    // Keeps s when it is a failure and none was kept before; whether s is
    // a success.
    bool keep(Status s) EXCLUDES(mutex)
    {
        if (s.ok())
            return true;
        MutexLock lock(mutex);
        if (first.ok()) {
            first = std::move(s);
            any.store(true, std::memory_order_release);
        }
        return false;
    }
    // Whether a failure was kept, without the lock.
    bool failed() const { return any.load(std::memory_order_acquire); }
    // The failure kept, or success.
    Status status() const EXCLUDES(mutex)
    {
        MutexLock lock(mutex);
        return first;
    }

private:
    mutable Mutex mutex;
    Status first GUARDED_BY(mutex);
    std::atomic<bool> any{false};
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
