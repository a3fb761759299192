// The process's heap as the operating system sees it.
#pragma once

namespace platform {

// Hands the heap's free pages back to the system. Memory freed on one thread stays with that
// thread's allocation arena, so a large piece of work done on several threads in turn would
// otherwise raise the process's resident size by one piece per thread; call it after such work.
void ReleaseFreeMemory();

}  // namespace platform
