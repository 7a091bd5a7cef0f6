# A browser on its DevTools pipes (commands in on descriptor 3, replies out
# on 4, each message JSON ended by a NUL byte) that starts slowly: its first
# SLOW answers to Target.getTargets come DELAY seconds after the question,
# later ones at once. It has one tab; every command's method is appended to
# LOG as it arrives.
#   slow_cdp_browser.py LOG DELAY SLOW
import json
import os
import sys
import threading
import time

LOG, DELAY, SLOW = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
TARGETS = {"targetInfos": [{"targetId": "TAB1", "type": "page", "title": "", "url": "about:blank",
                            "attached": False, "canAccessOpener": False, "browserContextId": "CTX1"}]}
write_lock = threading.Lock()


def reply(command_id, result, delay=0.0):
    if delay:
        time.sleep(delay)
    with write_lock:
        os.write(4, json.dumps({"id": command_id, "result": result}).encode() + b"\0")


lists_asked = 0
pending = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    pending += chunk
    while b"\0" in pending:
        raw, pending = pending.split(b"\0", 1)
        command = json.loads(raw)
        with open(LOG, "a") as log:
            log.write(command["method"] + "\n")
        if command["method"] == "Target.getTargets":
            lists_asked += 1
            late = DELAY if lists_asked <= SLOW else 0.0
            threading.Thread(target=reply, args=(command["id"], TARGETS, late), daemon=True).start()
        elif command["method"] == "Target.attachToTarget":
            reply(command["id"], {"sessionId": "SESSION1"})
        else:
            reply(command["id"], {})
