#pragma once

// What the line of progress counts: the bytes written to outputs and read
// of inputs so far, by every thread of the process. Counting costs one
// relaxed addition a read or a write, never a value.

#include <QtGlobal>

namespace Progress {

void countWritten(quint64 bytes);
void countRead(quint64 bytes);
quint64 written();
quint64 read();

}  // namespace Progress
