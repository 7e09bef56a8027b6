#pragma once

// The limit on open descriptors. A batch holds a directory per level of
// its walk, an input and some outputs per conversion in flight; the soft
// limit many systems start with is a fraction of what they allow.

// Raises the soft limit on descriptors to the hard one, the first time it
// is called; true when it raised it.
bool raiseDescriptorLimit();
