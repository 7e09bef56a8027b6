#pragma once

// The limit on open descriptors. A batch holds a directory per level of
// its walk, an input and some outputs per conversion in flight; the soft
// limit many systems start with is a fraction of what they allow.

// Raises the soft limit on descriptors to the hard one, the first time it
// is called; true when it raised it.
bool raiseDescriptorLimit();

// The soft limit on descriptors, as it stands since the raise; read once,
// since asking the kernel takes a lock of the process that every thread
// of a batch would queue on. 0 when it cannot be read.
unsigned long long descriptorLimit();
