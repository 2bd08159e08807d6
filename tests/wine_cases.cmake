# The Windows builds' cases that do not run in the program's one run.
#
# ARCEXE_ALONE_<program>: cases that need a process of their own.
#
# ARCEXE_ROUTE_SKIP_<program>: cases that 32-bit Wine under qemu-i386
# cannot run, each "CASE|CONTROL|REASON".  The control does only the step
# that fails; where it fails too the case is skipped with its result, where
# it passes (64-bit Wine, a real 32-bit kernel) the case runs alone.
add_subdirectory(controls)

# Under qemu-i386, Wine sees a read from an unmapped address as an illegal
# instruction (C000001D) where Windows raises an access violation
# (C0000005); 64-bit Wine raises C0000005.
set(read_fault "control_read_fault|a faulting read raises C000001D under qemu-i386, not C0000005")

set(ARCEXE_ROUTE_SKIP_platform_test
    "Crash.EachFaultReachesTheCatchPatternAndIsReported|${read_fault}")
set(ARCEXE_ROUTE_SKIP_gthread_test
    "GThreadTest.AFaultInTheBodyIsTranslatedReportedAndEndsTheRun|${read_fault}")
