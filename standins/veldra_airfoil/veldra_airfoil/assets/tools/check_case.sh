#!/bin/bash
# Lists the files of this case, relative to the case directory.
cd "$(dirname "$0")/.." || exit 1
find . -type f | sed 's|^\./||' | sort
