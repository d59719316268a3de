"""The scenario that steers the stand-in, read from a JSON file that tests rewrite.

The file is re-read whenever its modification time or size changes; a change
also restarts every answer queue. See SCENARIOS.md for the keys.
"""

import json
import os
import threading


class Scenario:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._stamp = None
        self._data = {}
        self._queues = {}
        self._counters = {}
        self._parsed = {}

    def _reload_locked(self):
        try:
            st = os.stat(self._path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self._stamp:
            return
        self._stamp = stamp
        self._queues = {}
        self._counters = {}
        self._parsed = {}
        if stamp is None:
            self._data = {}
            return
        try:
            with open(self._path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            # A half-written file is not applied; the writer renames a complete
            # file over it, which changes the stamp again.
            self._stamp = None
            return
        self._data = data if isinstance(data, dict) else {}

    def get(self, key=None, default=None):
        """The whole scenario (a dict), or the value of one key."""
        with self._lock:
            self._reload_locked()
            if key is None:
                return dict(self._data)
            return self._data.get(key, default)

    def parsed(self, parse):
        """parse(scenario) for the scenario in force, worked out once for each
        version of the file; parse must not change what it is given."""
        with self._lock:
            self._reload_locked()
            if parse not in self._parsed:
                self._parsed[parse] = parse(self._data)
            return self._parsed[parse]

    def next_answer(self, queue_name, answers):
        """Pops the next element of a queue that starts as `answers` (a list).

        Returns None when the queue is used up. Queues are keyed by name and
        restart when the scenario file changes.
        """
        with self._lock:
            self._reload_locked()
            if queue_name not in self._queues:
                self._queues[queue_name] = list(answers or [])
            queue = self._queues[queue_name]
            return queue.pop(0) if queue else None

    def peek(self, counter_name):
        """The value of a counter without counting (0 before its first count)."""
        with self._lock:
            self._reload_locked()
            return self._counters.get(counter_name, 0)

    def count(self, counter_name):
        """Increments and returns a counter that restarts when the file changes."""
        with self._lock:
            self._reload_locked()
            value = self._counters.get(counter_name, 0) + 1
            self._counters[counter_name] = value
            return value
