// The collector's allocator settings. The executable is linked with jemalloc (see
// tarn-collector/CMakeLists.txt), which reads this string when it starts: a background thread
// hands memory that stays unused for about a second back to the system, so that the memory a
// burst of large exports needed is returned soon after, not kept for the life of the process.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
