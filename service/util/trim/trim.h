// The process's one trimmer: what the allocator keeps free goes back to the
// system by one trim (malloc_trim) on a thread of its own, a little after the
// first ask (the other copies of what was let go go with the task that made
// them) and at most once a second, for all the asks meanwhile. A trim takes
// each arena's lock while it walks it, a tenth of a second on a fragmented
// heap, so nobody trims on a thread of their own: they ask here.
//
// Threads: Soon never waits: any thread, the I/O threads too. The trimmer's
// thread starts at the first ask.
#pragma once

namespace service::util::trim {

void Soon();

}  // namespace service::util::trim
