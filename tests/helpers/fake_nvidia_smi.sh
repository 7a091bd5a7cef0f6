#!/bin/sh
# Stands in for nvidia-smi in the hardware probe tests: prints
# $FAKE_SMI_OUTPUT (with \n escapes), sleeps $FAKE_SMI_SLEEP seconds first
# when set, and exits with $FAKE_SMI_EXIT (0 by default).
PATH=/usr/bin:/bin
[ -n "$FAKE_SMI_SLEEP" ] && sleep "$FAKE_SMI_SLEEP"
printf "$FAKE_SMI_OUTPUT"
exit "${FAKE_SMI_EXIT:-0}"
