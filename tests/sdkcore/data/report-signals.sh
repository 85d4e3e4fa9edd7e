#!/bin/sh
# Stands in for an event command: appends the signals it was started with blocked and ignored,
# as the kernel reports them for this process, to the output file. Builtins only: while the
# shell forks a child it blocks signals for a moment, and a child reading this status then
# would see that instead of what the shell was started with.
while IFS= read -r line; do
    case "$line" in
    SigBlk:* | SigIgn:*) printf '%s\n' "$line" >>"$1" ;;
    esac
done <"/proc/$$/status"
