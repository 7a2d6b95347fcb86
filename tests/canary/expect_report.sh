#!/bin/sh
# expect_report.sh REPORT PROGRAM ARGS...: runs the program, shows what it printed, and passes only
# when it failed (a non-zero exit or a signal) and printed REPORT (a fixed string): the sanitizer
# caught the fault, as opposed to a program that merely crashed or one that ran to the end.
report=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 0 ]; then
  echo "expect_report: '$*' exited 0: the sanitizer did not stop it"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -qF -- "$report"; then
  echo "expect_report: '$*' failed (status $status) without the report '$report'"
  exit 1
fi
echo "expect_report: caught as expected (status $status)"
