#!/bin/sh
# Stands in for an event command: appends the signals it was started with blocked and ignored,
# as the kernel reports them for this process, to the output file.
grep -E '^Sig(Blk|Ign):' "/proc/$$/status" >>"$1"
