#!/bin/sh
# Reports one case of a program's one run under Wine (gtest_batch.py wrote
# its output into a file named after its result): prints the output, exits
# 0, 1 or 77 (skipped).  A shell, not Python: ctest starts it once a case.
#   gtest_case.sh RESULTS_FOLDER FILE_NAME CASE PROGRAM
for result in passed failed skipped; do
    if [ -f "$1/$2.$result" ]; then
        cat "$1/$2.$result"
        case $result in
            passed) exit 0 ;;
            skipped) exit 77 ;;
            *) exit 1 ;;
        esac
    fi
done
echo "no result for $3: the run of $4 (ctest test $4) left none"
exit 1
