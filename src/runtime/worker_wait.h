#pragma once
// The wait policy of the speech library's CPU workers, which libgomp reads once, when it is loaded.

namespace quorvel::runtime {

// libgomp's spins before a waiting worker sleeps (GOMP_SPINCOUNT; libgomp reckons about 100 a microsecond).
inline constexpr const char * kWorkerSpinCount = "10000";

// Called first thing in main with main's argv. Unless the user's environment names a policy
// (OMP_WAIT_POLICY), runs the program again with passive waiting after a short spin (GOMP_SPINCOUNT,
// unless the user set it); returns when nothing needs changing or when running it again failed (the
// default policy then stays).
void ensure_passive_worker_wait(char ** argv);

}  // namespace quorvel::runtime
