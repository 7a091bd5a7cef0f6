#!/bin/sh
# A piper that records its arguments, one per line, leaves a partial output
# file and fails.
printf '%s\n' "$@" > "${FAKE_SPEECH_LOG:-/dev/null}"
for last; do :; done
printf 'partial' > "$last"
exit 1
