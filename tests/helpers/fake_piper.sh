#!/bin/sh
# Stands in for piper: records its arguments and input, writes a short WAV.
# Text containing "slow" takes a while, so a later utterance can overtake it.
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --output_file) out="$2"; shift ;;
  esac
  shift
done
text=$(cat)
log="${FAKE_SPEECH_LOG:-/dev/null}"
printf 'piper %s\n' "$text" >> "$log"
case "$text" in *slow*) sleep 1.5 ;; esac
exec sox -n -r 22050 -c 1 -b 16 "$out" synth 0.3 sine 440
