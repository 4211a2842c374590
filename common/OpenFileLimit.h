#pragma once

namespace kora {

// Raises this process's soft limit on open files to its hard limit. A site is read with a
// handful of descriptors per device in flight, but Debian's default soft limit of 1,024 is
// small next to the hard one and costs nothing to lift. Returns the soft limit in force
// afterwards (-1 when it cannot be read; unlimited reads as LONG_MAX).
long RaiseOpenFileLimit();

}  // namespace kora
