#pragma once
// The process's throw hook, kept apart from everything else so that its definition of
// the runtime's throw entry point sees only the runtime's own declaration of it.
// Callers use core/throw_stack.h.

namespace ks::throw_hook {

// From now on every throw records the throwing thread's return addresses.
void Enable();
// Copies the calling thread's recorded addresses (innermost first, the hook's own frame
// included) into `frames`, at most `max` of them, forgets them, and returns how many.
int Take(void** frames, int max);

}  // namespace ks::throw_hook
