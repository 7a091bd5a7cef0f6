#!/bin/sh
# Stands in for pw-record: writes a short 16 kHz WAV to the last argument and
# keeps "recording" until interrupted.
for last; do :; done
printf 'record %s\n' "$*" >> "${FAKE_SPEECH_LOG:-/dev/null}"
sox -n -r 16000 -c 1 -b 16 "$last" synth 0.5 sine 300
trap 'exit 0' INT
while :; do sleep 0.1; done
