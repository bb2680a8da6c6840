# Sourced, not run: the settings under which the sanitizer build's programs
# run in CI: leaks reported (less the known ones of the system's libraries),
# the first undefined behaviour fatal, Qt without a display, UTF-8 texts.
# Expects the repository's top as the current folder.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
