"""Append-only JSON-lines logs that tests read: one object per line."""

import json
import threading
import time


class EventLog:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._seq = 0
        # Created empty at start, so a reader finds the file as soon as the
        # stand-in is ready.
        open(path, "w", encoding="utf-8").close()

    def write(self, event):
        with self._lock:
            self._seq += 1
            record = {"seq": self._seq, "time": time.time()}
            record.update(event)
            with open(self._path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
