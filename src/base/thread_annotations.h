#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety, on in
// the clang builds). A field says which lock guards it, a function which locks it needs or
// takes; clang then refuses a read or write without the lock. Under g++ the macros are
// empty, so the rules are checked by the clang builds alone.
//
// std::mutex is not annotated in libstdc++: guarded state uses ha::Mutex and ha::MutexLock
// (base/mutex.h), which are.
#if defined(__clang__)
#define HA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or a scoped hold of one.
#define CAPABILITY(x) HA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HA_THREAD_ANNOTATION(scoped_lockable)

// Fields: read and written only with the lock held (GUARDED_BY), or what they point to
// (PT_GUARDED_BY).
#define GUARDED_BY(x) HA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HA_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between locks. clang (-Wthread-safety-beta) refuses a lock taken while one
// that must come after it is held, where one function takes both (a scoped hold, then
// another); a lock its caller holds (REQUIRES) is not compared, nor one taken in a callee.
// The order is per declaration: two instances of one member are not ordered.
#define ACQUIRED_BEFORE(...) HA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: the caller holds the lock (REQUIRES), must not hold it (EXCLUDES); the
// function takes it and returns holding it (ACQUIRE), or lets go of one held (RELEASE).
#define REQUIRES(...) HA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) HA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) HA_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis cannot follow (a lock handed between functions): say why.
#define NO_THREAD_SAFETY_ANALYSIS HA_THREAD_ANNOTATION(no_thread_safety_analysis)
