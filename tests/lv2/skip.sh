#!/bin/sh
# A check that cannot run here: says why and exits with ctest's skip code.
echo "skipped: $*"
exit 77
