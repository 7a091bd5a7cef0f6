#!/bin/sh
# Stands in for a sound player (there is no sound device here): keeps a copy
# of what it was asked to play, then plays for FAKE_PLAY_SECONDS.
log="${FAKE_SPEECH_LOG:-/dev/null}"
for last; do :; done
n=$(ls "$FAKE_PLAYED_DIR" 2>/dev/null | wc -l)
cp "$last" "$FAKE_PLAYED_DIR/played-$n.wav"
printf 'play %s\n' "$last" >> "$log"
sleep "${FAKE_PLAY_SECONDS:-0}"
