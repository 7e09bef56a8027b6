#pragma once

// The hidden files that a run's outputs have in their directories, and
// how another run tells those of a live run from those that SIGKILL or a
// power cut left behind.
//
// A process id proves nothing: a run in another PID namespace (a
// container that shares the output directory) or on another machine (an
// NFS share) has ids that mean nothing here, or name an unrelated
// process. A hidden file is live while a lock on it is held instead, as
// locks end with the process that holds them wherever it runs:
//
// - while this run holds the file open, by flock() on its own descriptor,
//   taken before the file gets its name;
// - once it has closed it (a finished output given a name to free its
//   descriptor, or a file system that makes no nameless files), by
//   flock() on the run's lock file in that directory,
//   ".ravelcam-RUN.lock", taken before the file is closed or created and
//   kept while any such file of the run is there.
//
// A hidden file is removed only when neither lock is held. The lock files
// go with the last hidden file of their directory, and like the hidden
// files, when a signal ends the process.

#include <QByteArray>
#include <QString>

#include <cstddef>

#include "sys/status.h"

namespace Leftovers {

// A fresh hidden name for a temporary, ".ravelcam-RUN-COUNT.tmp": RUN
// tells this run from every other, wherever it runs. It is short and does
// not grow with the output's name.
QByteArray hiddenName();

// Takes the lock that marks a hidden file live while fd is open on it;
// before the file gets its name. A file system without locks keeps its
// hidden files, which then cannot be told from leftovers.
void lockOpenFile(int fd);

// Marks this run live in dir (with its slash, or empty for the working
// directory) until release(): before a hidden file there is closed or
// created. Gives the hold's slot, or fails as the creation of `output`
// there, whose file needs it.
Status hold(const QByteArray &dir, const QString &output, std::size_t *slot);
void release(std::size_t slot);

// Removes from dir what runs that are gone left there, the first time this
// process asks for that directory: hidden files whose run holds no lock on
// them, and lock files that no run holds. Regular files of the names above
// only; a directory that cannot be read is left alone.
void clear(const QByteArray &dir);

}  // namespace Leftovers
