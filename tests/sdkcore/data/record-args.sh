#!/bin/sh
# Stands in for an event command: appends the number of its arguments (after the output file)
# and each argument between angle brackets to the output file.
out="$1"
shift
{
    printf '%s\n' "$#"
    for argument in "$@"; do
        printf '<%s>\n' "$argument"
    done
} >>"$out"
