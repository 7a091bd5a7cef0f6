#!/bin/sh
# Stands in for a sound player (there is no sound device here): keeps a copy
# of what it was asked to play, then plays for FAKE_PLAY_SECONDS.
log="${FAKE_SPEECH_LOG:-/dev/null}"
for last; do :; done
n=$(ls "$FAKE_PLAYED_DIR" 2>/dev/null | wc -l)
# The log line and a whole copy exist before the copy shows in the folder,
# since tests wait on the folder and then read both.
printf 'play %s\n' "$last" >> "$log"
cp "$last" "$FAKE_PLAYED_DIR/../.played-$$.tmp"
mv "$FAKE_PLAYED_DIR/../.played-$$.tmp" "$FAKE_PLAYED_DIR/played-$n.wav"
sleep "${FAKE_PLAY_SECONDS:-0}"
