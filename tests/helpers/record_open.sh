#!/bin/sh
# A desktop handler that only records what it was asked to open.
printf '%s\n' "$@" >> "$(dirname "$0")/opened.log"
