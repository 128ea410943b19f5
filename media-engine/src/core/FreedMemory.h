// Gives the memory that released media graphs freed back to the system.
//
// The C library's allocator keeps freed memory for reuse in one arena per
// thread that allocated it, and gives back only what lies at an arena's
// end. A media graph allocates its pictures on its own streaming threads, so
// once it is torn down most of what it held stays in the process, scattered
// over arenas no thread may use again for a while; a show that adds and
// removes inputs, recordings and scenes would grow steadily by it.
#pragma once

namespace tolvan {

// Makes every block of 1 MiB or more (pictures from 720p up, encoder
// buffers) a mapping of its own, given back to the system the moment it is
// freed. The allocator otherwise raises that threshold to the largest block
// freed so far, up to 32 MiB, and from then on places pictures in its arenas
// between small long-lived objects, where their pages stay the process's
// after they are freed. Called once, at the start. Platform code.
void giveLargeBlocksBackAtOnce();

// Asks for the freed memory to be given back a moment from now, once what
// the release set going (streaming threads ending, buffers in flight) has
// been freed too. Requests until then make one. Callable from any thread;
// the return runs on the main loop.
void returnFreedMemorySoon();

// Gives back now every whole page the allocator holds free, in every arena.
// Any thread. Platform code.
void returnFreedMemory();

}  // namespace tolvan
