/* Loaded first into every process of the address sanitizer's test run.
 *
 * Mesa's llvmpipe hands the unwind tables of each shader it compiles to
 * libgcc (__register_frame). libgcc sorts such tables lazily, inside
 * _Unwind_Find_FDE, holding its object lock, and the sort calls malloc. The
 * sanitizer's malloc takes a whole stack with libgcc's unwinder, which asks
 * for that lock again, and the GL thread hangs for good.
 *
 * These two do nothing, so shaders' code has no unwind tables: nothing
 * unwinds through it (shaders throw nothing and call no malloc), and the
 * lock is never taken with a table left to sort. */

void __register_frame(void* begin) { (void)begin; }

void __deregister_frame(void* begin) { (void)begin; }
