#!/bin/sh
# Stands in for whisper-cli. FAKE_WHISPER: the text to print, "fail" to fail
# with FAKE_WHISPER_ERR on stderr, "hang" to never finish.
printf 'whisper %s\n' "$*" >> "${FAKE_SPEECH_LOG:-/dev/null}"
case "$FAKE_WHISPER" in
  fail) printf '%s' "$FAKE_WHISPER_ERR" >&2; exit 1 ;;
  hang) exec sleep 600 ;;
esac
printf '%s\n' "$FAKE_WHISPER"
