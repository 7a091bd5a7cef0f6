#!/bin/sh
# Stands in for the local engine program in the autostart tests: it records
# how it was started (arguments, OLLAMA_HOST, its session and its open
# descriptors) in $FAKE_OLLAMA_MARKER and exits.
[ -n "$FAKE_OLLAMA_MARKER" ] || exit 0
PATH=/usr/bin:/bin
{
    echo "args: $*"
    echo "host: $OLLAMA_HOST"
    echo "stat: $(cat /proc/$$/stat)"
    ls -l /proc/$$/fd/
} > "$FAKE_OLLAMA_MARKER.tmp"
mv "$FAKE_OLLAMA_MARKER.tmp" "$FAKE_OLLAMA_MARKER"
